/*
 * Checks how the six limbs split each report pushed by the simulated controller: joint positions
 * and work data are cut into per-limb slices, alarms report only changed codes, and status reaches
 * every listener. Each test pushes reports, then Settle pushes a marker status and waits until
 * every limb's recorder has heard it, after which Calls drains each recorder. c_nOffset and
 * c_nCount give, per limb type 1 to 6, where that limb's slice starts in a report and how many
 * records it takes, both depending on the c_bJoint7 defined by the including file.
 */
#pragma once

// The limbs' handling of pushed reports, included by one test executable per
// report layout: the seven-joint capability is a process-wide bit that is
// never cleared, so each layout runs in a process of its own. The including
// file defines c_bJoint7 first.

#include <mutex>

#include "KoDeviceTestSupport.h"
#include "KoRobotMovementArm.h"
#include "KoRobotMovementHead.h"
#include "KoRobotMovementInnerUtils.h"
#include "KoRobotMovementLeg.h"
#include "KoRobotMovementLimbs.h"
#include "KoRobotMovementWaist.h"

// Listener that copies every callback into a list under a mutex, since the callbacks may arrive on
// a thread other than the test's; Take hands the list over and empties it, while HasStatus only
// looks.
class CKoLimbsRecorder : public IKoRobotMovementLimbsDataListener
{
public:
    struct SCall
    {
        char cKind = 0;  // 'P' positions, 'S' status, 'W' work data, 'A' alarms
        IKoRobotMovementLimbs* pLimbs = nullptr;
        // Holds the record count for 'P', 'W' and 'A' calls, but the status value itself for 'S'.
        unsigned int nCount = 0;
        std::vector<SKoRobotMovementPV> vecPV;
        std::vector<SKoRobotMotorWorkData> vecWork;
        std::vector<SKoRobotMotorAlarmData> vecAlarm;
    };

    void OnOutputJointPos(IKoRobotMovementLimbs* pLimbs, SKoRobotMovementPV* pData, unsigned int nCount) override
    {
        SCall s;
        s.cKind = 'P';
        s.pLimbs = pLimbs;
        s.nCount = nCount;
        // Copies the nCount records so the test can check them after the callback has returned.
        s.vecPV.assign(pData, pData + nCount);
        _Add(s);
    }
    void OnStatusChange(IKoRobotMovementLimbs* pLimbs, unsigned int nStatus) override
    {
        SCall s;
        s.cKind = 'S';
        s.pLimbs = pLimbs;
        s.nCount = nStatus;
        _Add(s);
    }
    void OnOutputWorkData(IKoRobotMovementLimbs* pLimbs, const SKoRobotMotorWorkData* pData,
                          unsigned int nCount) override
    {
        SCall s;
        s.cKind = 'W';
        s.pLimbs = pLimbs;
        s.nCount = nCount;
        s.vecWork.assign(pData, pData + nCount);
        _Add(s);
    }
    void OnJointAlarm(IKoRobotMovementLimbs* pLimbs, const SKoRobotMotorAlarmData* pData, unsigned int nCount) override
    {
        SCall s;
        s.cKind = 'A';
        s.pLimbs = pLimbs;
        s.nCount = nCount;
        s.vecAlarm.assign(pData, pData + nCount);
        _Add(s);
    }

    std::vector<SCall> Take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<SCall> vec;
        // Swapping leaves m_vecCalls empty, so each Take returns only what arrived since the
        // previous one.
        vec.swap(m_vecCalls);
        return vec;
    }
    // Removes nothing, so a marker found here is still returned by the next Take, where Calls
    // filters it out.
    bool HasStatus(unsigned int nStatus)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const SCall& s : m_vecCalls)
            if (s.cKind == 'S' && s.nCount == nStatus)
                return true;
        return false;
    }

private:
    void _Add(const SCall& s)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecCalls.push_back(s);
    }

    std::mutex m_mutex;
    std::vector<SCall> m_vecCalls;
};

// Slice start per limb type, index 0 unused: slices sit one limb width apart, 7 records with the
// capability and 6 without, so in the seven-joint layout the waist (type 4) starts at record 21.
static const unsigned int c_nOffset[7] = {0, 0, c_bJoint7 ? 7u : 6u, c_bJoint7 ? 14u : 12u, c_bJoint7 ? 21u : 18u,
                                   c_bJoint7 ? 28u : 24u, c_bJoint7 ? 35u : 30u};
// Records per limb: the arms get the full width, the head 2, the waist 3 or 2 and the legs 4 or 0;
// a leg with 0 still gets one positions call with no records, as the first test expects.
static const unsigned int c_nCount[7] = {0, c_bJoint7 ? 7u : 6u, c_bJoint7 ? 7u : 6u, 2, c_bJoint7 ? 3u : 2u,
                                  c_bJoint7 ? 4u : 0u, c_bJoint7 ? 4u : 0u};
// Record count of a full report in the current layout, as the simulator model defines it.
static const uint32_t c_nRecords = c_bJoint7 ? CKoSimDeviceModel::c_nRecordsLayout1 : CKoSimDeviceModel::c_nRecordsLayout0;

class LimbsReport : public CKoDeviceTest
{
protected:
    void SetUp() override
    {
        // The capability bit is set only here and never cleared, so the six-joint executable never
        // calls this; the assertion confirms the bit matches the layout before any limb is built.
        if (c_bJoint7)
            KoRobotMovementInnerUtils::ResetJointCapablity(1);
        ASSERT_EQ(c_bJoint7, KoRobotMovementInnerUtils::IsJoint7());
        CKoDeviceTest::SetUp();
        IKoRobotMovementArm* pArm = nullptr;
        IKoRobotMovementLeg* pLeg = nullptr;
        IKoRobotMovementHead* pHead = nullptr;
        IKoRobotMovementWaist* pWaist = nullptr;
        // Array index equals limb type: arms 1 and 2, head 3, waist 4, legs 5 and 6, matching the
        // tables above.
        ASSERT_TRUE(CKoRobotMovementArm::CreateInstance(1, m_pExecutor, &pArm));
        m_pLimbs[1] = pArm;
        ASSERT_TRUE(CKoRobotMovementArm::CreateInstance(2, m_pExecutor, &pArm));
        m_pLimbs[2] = pArm;
        ASSERT_TRUE(CKoRobotMovementHead::CreateInstance(m_pExecutor, &pHead));
        m_pLimbs[3] = pHead;
        ASSERT_TRUE(CKoRobotMovementWaist::CreateInstance(m_pExecutor, &pWaist));
        m_pLimbs[4] = pWaist;
        ASSERT_TRUE(CKoRobotMovementLeg::CreateInstance(5, m_pExecutor, &pLeg));
        m_pLimbs[5] = pLeg;
        ASSERT_TRUE(CKoRobotMovementLeg::CreateInstance(6, m_pExecutor, &pLeg));
        m_pLimbs[6] = pLeg;
        for (int i = 1; i <= 6; ++i)
        {
            m_pLimbs[i]->RegisterListener(&m_recorder[i]);
            // Discards whatever registering itself delivered, so each test starts from an empty
            // recorder.
            m_recorder[i].Take();
        }
    }

    void TearDown() override
    {
        for (int i = 1; i <= 6; ++i)
        {
            // A SetUp that stopped midway leaves later entries null, so only the limbs actually
            // created are unregistered.
            if (m_pLimbs[i] != nullptr)
                m_pLimbs[i]->UnRegisterListener(&m_recorder[i]);
            KoRefRelease(&m_pLimbs[i]);
        }
        CKoDeviceTest::TearDown();
    }

    // Pushes a status report as a marker and waits until every limb's
    // listener heard it: reports arrive in order, so everything pushed
    // before it has been handled.
    void Settle()
    {
        // Markers start above 1000 and grow, so each Settle waits for a value no earlier marker or
        // test status (such as 42) has used.
        const unsigned int nMarker = ++m_nMarker;
        ASSERT_TRUE(m_sim.Push(4, 1, 0, 0, CKoSimDeviceModel::StatusReport(nMarker)));
        for (int i = 1; i <= 6; ++i)
            ASSERT_TRUE(KoWaitUntil([&, i] { return m_recorder[i].HasStatus(nMarker); }, std::chrono::seconds(10)));
    }

    // The calls of one limb other than the marker status.
    std::vector<CKoLimbsRecorder::SCall> Calls(int nLimb)
    {
        std::vector<CKoLimbsRecorder::SCall> vec;
        for (const CKoLimbsRecorder::SCall& s : m_recorder[nLimb].Take())
            if (s.cKind != 'S')
                vec.push_back(s);
        return vec;
    }

    // Index 0 stays unused in both arrays so they can be indexed by limb type.
    IKoRobotMovementLimbs* m_pLimbs[7] = {};
    CKoLimbsRecorder m_recorder[7];
    unsigned int m_nMarker = 1000;
};

TEST_F(LimbsReport, EachLimbGetsItsSliceOfJointPositions)
{
    // Record k carries position k + 0.5 and velocity 100 + k, as the checks below expect.
    ASSERT_TRUE(m_sim.Push(4, 3, 0, 0, CKoSimDeviceModel::JointPositionReport(c_nRecords)));
    Settle();
    for (int i = 1; i <= 6; ++i)
    {
        std::vector<CKoLimbsRecorder::SCall> vec = Calls(i);
        ASSERT_EQ(1u, vec.size()) << i;
        EXPECT_EQ('P', vec[0].cKind);
        EXPECT_EQ(m_pLimbs[i], vec[0].pLimbs) << "the facade, not the inner limb";
        ASSERT_EQ(c_nCount[i], vec[0].nCount) << i;
        for (unsigned int n = 0; n < vec[0].nCount; ++n)
        {
            // Example: in the seven-joint layout arm 2's first joint is record 7, so it reads
            // position 7.5 and velocity 107.
            EXPECT_FLOAT_EQ(static_cast<float>(c_nOffset[i] + n) + 0.5f, vec[0].vecPV[n].fPosition) << i;
            EXPECT_FLOAT_EQ(100.0f + static_cast<float>(c_nOffset[i] + n), vec[0].vecPV[n].fVelocity) << i;
        }
    }
}

TEST_F(LimbsReport, ShortReportReachesOnlyLimbsItCovers)
{
    // Records up to the head's slice, one short of the waist's end.
    const uint32_t nRecords = c_nOffset[4] + c_nCount[4] - 1;
    // With the capability this is 21 + 3 - 1 = 23 records, without it 18 + 2 - 1 = 19; the waist
    // would need 24 or 20, so the arms and head are covered while the waist and both legs are not.
    ASSERT_TRUE(m_sim.Push(4, 3, 0, 0, CKoSimDeviceModel::JointPositionReport(nRecords)));
    ASSERT_TRUE(m_sim.Push(4, 4, 0, 0, CKoSimDeviceModel::WorkDataReport(std::vector<CKoSimDeviceModel::SWorkRecord>(nRecords))));
    // Less than the four leading bytes, and a status without its value.
    ASSERT_TRUE(m_sim.Push(4, 3, 0, 0, KoBytes{1, 2, 3}));
    ASSERT_TRUE(m_sim.Push(4, 1, 0, 0, KoBytes{0, 0, 0, 0, 9, 9, 9}));
    Settle();
    for (int i = 1; i <= 6; ++i)
    {
        std::vector<CKoLimbsRecorder::SCall> vec = Calls(i);
        // A limb is served only when its whole slice fits: the head ends at 14 + 2 = 16 ≤ 23, the
        // first leg at 28 + 4 = 32 > 23; without the capability a leg ends at 24 + 0 = 24 > 19, so
        // even an empty slice past the end gets nothing.
        const bool bCovered = c_nOffset[i] + c_nCount[i] <= nRecords;
        // Exactly two calls for covered limbs and none for the rest also shows that the two
        // malformed reports added no positions, work or alarm call.
        ASSERT_EQ(bCovered ? 2u : 0u, vec.size()) << i;
        if (bCovered)
        {
            EXPECT_EQ('P', vec[0].cKind);
            EXPECT_EQ('W', vec[1].cKind);
        }
    }
}

TEST_F(LimbsReport, AlarmsReportChangesOfEachJointCode)
{
    const unsigned int nArm = c_nCount[1];
    std::vector<CKoSimDeviceModel::SWorkRecord> vecWork(c_nRecords);
    for (uint32_t i = 0; i < c_nRecords; ++i)
    {
        // Distinct values per record tell which records reached which limb: arm 1 sees 1000 as its
        // first value0 and 2000 + nArm - 1 as its last value1.
        vecWork[i].nValue0 = 1000 + i;
        vecWork[i].nValue1 = 2000 + i;
    }
    auto push = [&] { ASSERT_TRUE(m_sim.Push(4, 4, 0, 0, CKoSimDeviceModel::WorkDataReport(vecWork))); };

    // All codes 0 at first: work data, no alarm.
    push();
    Settle();
    std::vector<CKoLimbsRecorder::SCall> vec = Calls(1);
    ASSERT_EQ(1u, vec.size());
    EXPECT_EQ('W', vec[0].cKind);
    ASSERT_EQ(nArm, vec[0].nCount);
    EXPECT_EQ(1000u, vec[0].vecWork[0].nValue0);
    EXPECT_EQ(2000u + nArm - 1, vec[0].vecWork[nArm - 1].nValue1);
    // Drains the other limbs so their first-round calls do not count later.
    for (int i = 2; i <= 6; ++i)
        Calls(i);

    // Arm 1's third joint and arm 2's first joint raise codes.
    vecWork[2].sAlarmCode = 5;
    // c_nOffset[2] is arm 2's first record, yet arm 2 reports it as index 0: alarm indices count
    // within the limb's slice.
    vecWork[c_nOffset[2]].sAlarmCode = -3;
    push();
    Settle();
    vec = Calls(1);
    ASSERT_EQ(2u, vec.size());
    EXPECT_EQ('W', vec[0].cKind);
    EXPECT_EQ('A', vec[1].cKind);
    // Only the changed joint is reported, not the whole slice.
    ASSERT_EQ(1u, vec[1].nCount);
    EXPECT_EQ(2, vec[1].vecAlarm[0].nIndex);
    EXPECT_EQ(5, vec[1].vecAlarm[0].sAlarmCode);
    vec = Calls(2);
    ASSERT_EQ(2u, vec.size());
    EXPECT_EQ(0, vec[1].vecAlarm[0].nIndex);
    EXPECT_EQ(-3, vec[1].vecAlarm[0].sAlarmCode);

    // The same codes again: no alarm.
    push();
    Settle();
    vec = Calls(1);
    ASSERT_EQ(1u, vec.size());
    EXPECT_EQ('W', vec[0].cKind);

    // A new listener starts from the current codes; registering it twice calls nothing.
    CKoLimbsRecorder late;
    m_pLimbs[1]->RegisterListener(&late);
    std::vector<CKoLimbsRecorder::SCall> vecLate = late.Take();
    // The new listener gets one alarm call covering its limb's whole slice, zero codes included,
    // such as joint 1 here.
    ASSERT_EQ(1u, vecLate.size());
    EXPECT_EQ('A', vecLate[0].cKind);
    ASSERT_EQ(nArm, vecLate[0].nCount);
    EXPECT_EQ(5, vecLate[0].vecAlarm[2].sAlarmCode);
    EXPECT_EQ(0, vecLate[0].vecAlarm[1].sAlarmCode);
    m_pLimbs[1]->RegisterListener(&late);
    EXPECT_TRUE(late.Take().empty());

    // Back to 0 is a change too.
    vecWork[2].sAlarmCode = 0;
    push();
    Settle();
    vec = Calls(1);
    ASSERT_EQ(2u, vec.size());
    EXPECT_EQ(2, vec[1].vecAlarm[0].nIndex);
    EXPECT_EQ(0, vec[1].vecAlarm[0].sAlarmCode);
    vecLate = late.Take();
    // At least the work and alarm calls of this push; the marker status also lands here, since
    // this recorder is drained with Take rather than Calls.
    ASSERT_GE(vecLate.size(), 2u);

    // After unregistering nothing reaches the listener.
    m_pLimbs[1]->UnRegisterListener(&late);
    push();
    Settle();
    EXPECT_TRUE(late.Take().empty());
}

TEST_F(LimbsReport, StatusReachesEveryListenerOfEveryLimb)
{
    // A second listener on the waist shows that status fans out to every listener of a limb, not
    // only the first.
    CKoLimbsRecorder second;
    m_pLimbs[4]->RegisterListener(&second);
    second.Take();
    ASSERT_TRUE(m_sim.Push(4, 1, 0, 0, CKoSimDeviceModel::StatusReport(42)));
    Settle();
    ASSERT_TRUE(second.HasStatus(42));
    for (int i = 1; i <= 6; ++i)
    {
        // Take keeps the status calls; 42 comes first because it was pushed before the marker.
        std::vector<CKoLimbsRecorder::SCall> vec = m_recorder[i].Take();
        ASSERT_FALSE(vec.empty());
        EXPECT_EQ('S', vec[0].cKind);
        EXPECT_EQ(42u, vec[0].nCount);
        EXPECT_EQ(m_pLimbs[i], vec[0].pLimbs);
    }
    m_pLimbs[4]->UnRegisterListener(&second);
    // Other commands and sub-commands pass the limbs by.
    ASSERT_TRUE(m_sim.Push(4, 1000, 0, 0, CKoSimDeviceModel::DebugValues(1, {1})));
    ASSERT_TRUE(m_sim.Push(255, 0, 1, 1, KoBytes{1, 2, 3}));
    // After both pushes only the marker reaches the limbs, which Calls drops.
    Settle();
    for (int i = 1; i <= 6; ++i)
        EXPECT_TRUE(Calls(i).empty());
}
