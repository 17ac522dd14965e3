/*
 * Tests the machine runner that sits between a host's trajectory points and one limb. Each test
 * builds the runner on a fake limb of five slots, drives one runner call, and reads back what the
 * fake recorded or returned. SetUp gives the runner a limb whose joints answer fixed positions and
 * speeds. TearDown deletes the runner before releasing the fixture's limb reference, so reference
 * counts can be checked in between. The expected numbers pin the unit rules: rotary joints convert
 * between radians and degrees, linear joints between metres and millimetres, and a joint of
 * unknown type passes as given.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "KoQMRobotMachineRunner.h"

// The runner against a limb of our own: joints of chosen motor types and
// readings, and a record of what the limb was asked to send.

namespace
{

using EKoMotorType = IKoRobotMovementMotorDevice::EKoRobotMovementMotorType;
// The three motor types the runner tells apart; c_eNone is also what an empty slot reports.
const EKoMotorType c_eRotary = IKoRobotMovementMotorDevice::EKoRobotMovementMotorType_Rotary;
const EKoMotorType c_eLinear = IKoRobotMovementMotorDevice::EKoRobotMovementMotorType_Linear;
const EKoMotorType c_eNone = IKoRobotMovementMotorDevice::EKoRobotMovementMotorType_None;

// A joint with a fixed motor type, position and speed; the other calls do nothing and answer 0 or
// a fixed value.
class CFakeJoint : public IKoRobotMovementJoint
{
public:
    CFakeJoint(EKoMotorType eType, double dPosition, double dSpeed)
        : m_eType(eType), m_dPosition(dPosition), m_dSpeed(dSpeed)
    {
    }
    // Exposes the inherited reference count, so a test can check the runner gives back the joint
    // references it took.
    uint32_t Count() const { return m_nRefCount.load(); }
    // Both GetAbsolutePosition and GetSpeed bump this, so one full read of a joint adds 2.
    int m_nReads = 0;

    void GetVersion(char*) override {}
    void UpdateDevInfo() override {}
    int GetStatus(int*) override { return 0; }
    SKoRobotMovementMotorProperties GetProperties() override
    {
        // Only the motor type is filled in; every other property stays value-initialised.
        SKoRobotMovementMotorProperties sProps{};
        sProps.eMotorType = m_eType;
        return sProps;
    }
    void QueryMotorDebugInterface(IKoRobotMovementMotorDebugInterface** pp) override { *pp = nullptr; }
    int Enable(bool) override { return 0; }
    bool IsEnable(int*) override { return true; }
    int SetRelativePosition(double) override { return 0; }
    int SetAbsolutePosition(double) override { return 0; }
    // The reading is in the limb's units, degrees or millimetres, which GetCurPV is expected to
    // convert.
    double GetAbsolutePosition(int*) override
    {
        ++m_nReads;
        return m_dPosition;
    }
    int SetSpeed(double) override { return 0; }
    double GetSpeed(int*) override
    {
        ++m_nReads;
        return m_dSpeed;
    }
    int GoHome() override { return 0; }
    int SetAccelerate(double) override { return 0; }
    double GetAccelerate(int*) override { return 0; }
    int SetDecelerate(double) override { return 0; }
    double GetDecelerate(int*) override { return 0; }
    int EmergencyStop() override { return 0; }
    unsigned char GetRobotJointType() override { return 0; }
    IKoRobotMovementLimbs* GetParent() override { return nullptr; }
    void GetName(char*) override {}
    int ClearErrorStatus() override { return 0; }
    int EnableCalibZero(bool) override { return 0; }
    int SetOpenLoopControl(float) override { return 0; }
    float GetOpenLoopControl(int*) override { return 0; }
    int EnableBrake(bool) override { return 0; }
    bool IsEnableBrake(int*) override { return false; }

private:
    EKoMotorType m_eType;
    double m_dPosition;
    double m_dSpeed;
};

// Joints given as nullptr are slots the limb cannot hand out.
class CFakeLimbs : public IKoRobotMovementLimbs
{
public:
    explicit CFakeLimbs(std::vector<CFakeJoint*> vetJoints) : m_vetJoints(std::move(vetJoints)) {}
    // Gives back one reference per entry, the one handed over at construction.
    ~CFakeLimbs() override
    {
        for (CFakeJoint* pJoint : m_vetJoints)
            KoRefRelease(&pJoint);
    }
    uint32_t Count() const { return m_nRefCount.load(); }

    unsigned char GetLimbsType() override { return 1; }
    void RegisterListener(IKoRobotMovementLimbsDataListener*) override {}
    void UnRegisterListener(IKoRobotMovementLimbsDataListener*) override {}
    // Records each requested state and answers m_nEnableResult, so a test can script the limb's
    // code.
    int Enable(bool bEnable) override
    {
        m_vetEnable.push_back(bEnable);
        return m_nEnableResult;
    }
    bool IsEnable(int*) override { return true; }
    int GetJointCount() override { return static_cast<int>(m_vetJoints.size()); }
    // Indices are 1-based. Index 0, an index past the end, or a null slot gives -22 with *ppJoint
    // null; here GetJoint(5) fails because slot 5 is null. A found joint gets an extra reference,
    // and the caller must release it.
    int GetJoint(unsigned char byIndex, IKoRobotMovementJoint** ppJoint) override
    {
        *ppJoint = nullptr;
        if (byIndex == 0 || byIndex > m_vetJoints.size() || m_vetJoints[byIndex - 1] == nullptr)
            return -22;
        *ppJoint = m_vetJoints[byIndex - 1];
        (*ppJoint)->AddRef();
        return 0;
    }
    int SetPositionType(bool) override { return 0; }
    // A plain flag. EndSendPVData records its value at call time, which is how the EndPV test sees
    // what the runner set just before ending.
    void EnableWaitPVTEndSignal(bool bEnable) override { m_bWait = bEnable; }
    bool IsEnableWaitPVTEndSignal() override { return m_bWait; }
    // m_nSendResult is shared by all three send steps, so one setting makes each of them fail.
    int BeginSendPVData(int nCount) override
    {
        m_nBegin = nCount;
        return m_nSendResult;
    }
    // Keeps only the last batch. m_nSends counts calls, so the refusal tests can show that nothing
    // went out.
    int SendPVData(unsigned long long nValue, SKoRobotMovementPVA* pPoints, unsigned int nCount) override
    {
        ++m_nSends;
        m_nValue = nValue;
        m_vetSent.assign(pPoints, pPoints + nCount);
        return m_nSendResult;
    }
    int EndSendPVData() override
    {
        m_vetEndWait.push_back(m_bWait);
        return m_nSendResult;
    }
    int EmergencyStop() override { return 0; }

    std::vector<CFakeJoint*> m_vetJoints;
    bool m_bWait = true;
    // -1 means BeginSendPVData was never called.
    int m_nBegin = -1;
    int m_nSends = 0;
    int m_nSendResult = 0;
    int m_nEnableResult = 0;
    unsigned long long m_nValue = 0;
    std::vector<SKoRobotMovementPVA> m_vetSent;
    std::vector<bool> m_vetEndWait;
    std::vector<bool> m_vetEnable;
};

// A limb like the waist: two rotary joints, one linear, plus a joint whose
// motor type was never learnt and a slot without a joint.
class MachineRunner : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Slot 4 is of unknown type, and slot 5 is null, so GetJoint refuses it.
        m_pLimbs = new CFakeLimbs({new CFakeJoint(c_eRotary, 90.0, 180.0), new CFakeJoint(c_eRotary, -45.0, 0.0),
                                   new CFakeJoint(c_eLinear, 250.0, 50.0), new CFakeJoint(c_eNone, 7.0, 8.0),
                                   nullptr});
        ASSERT_TRUE(CKoQMRobotMachineRunner::CreateInstance(m_pLimbs, &m_pRunner));
    }
    // The runner goes first and drops its limb reference; only then is the fixture's own reference
    // released.
    void TearDown() override
    {
        KoPtrDelete(&m_pRunner);
        KoRefRelease(&m_pLimbs);
    }

    CFakeLimbs* m_pLimbs = nullptr;
    CKoQMRobotMachineRunner* m_pRunner = nullptr;
};

SKoQMRobotJointTrajectoryPoint Point(double dPosition, double dVelocity, double dAcceleration)
{
    // dReserved is fixed at 12345 so tests can see that the runner leaves it alone.
    return SKoQMRobotJointTrajectoryPoint{dPosition, dVelocity, dAcceleration, 12345.0};
}

}  // namespace

TEST_F(MachineRunner, LearnsMotorTypesOnceAndHoldsTheLimb)
{
    ASSERT_EQ(m_pRunner->GetMotorTypeCount(), 5u);
    EXPECT_EQ(m_pRunner->GetMotorType(0), c_eRotary);
    EXPECT_EQ(m_pRunner->GetMotorType(2), c_eLinear);
    EXPECT_EQ(m_pRunner->GetMotorType(3), c_eNone);
    EXPECT_EQ(m_pRunner->GetMotorType(4), c_eNone);  // no joint handed out
    // One reference is the fixture's and one is the runner's; it drops to 1 once the runner is
    // deleted.
    EXPECT_EQ(m_pLimbs->Count(), 2u);
    for (CFakeJoint* pJoint : m_pLimbs->m_vetJoints)
    {
        if (pJoint != nullptr)
        {
            EXPECT_EQ(pJoint->Count(), 1u) << "joint references taken at creation are given back";
        }
    }
    KoPtrDelete(&m_pRunner);
    EXPECT_EQ(m_pLimbs->Count(), 1u);
}

TEST(MachineRunnerCreate, FailsWithoutALimb)
{
    // A non-null sentinel, so the test can see CreateInstance clear the out pointer on failure.
    CKoQMRobotMachineRunner* pRunner = reinterpret_cast<CKoQMRobotMachineRunner*>(1);
    EXPECT_FALSE(CKoQMRobotMachineRunner::CreateInstance(nullptr, &pRunner));
    EXPECT_EQ(pRunner, nullptr);
}

TEST_F(MachineRunner, PushPVScalesEachJointByItsMotorTypeUnlessRaw)
{
    const double dHalfPi = 1.5707963267948966;
    std::vector<SKoQMRobotJointTrajectoryPoint> vetPoints = {Point(dHalfPi, 1.0, 0.5), Point(-dHalfPi, 0, 0),
                                                             Point(0.25, 0.1, 0.002), Point(3.0, 4.0, 5.0)};

    // Four points fill joints 1 to 4; the 64-bit value must reach the limb unchanged.
    ASSERT_EQ(m_pRunner->PushPV(0x1122334455667788ULL, vetPoints.data(), 4, false), 0);
    EXPECT_EQ(m_pLimbs->m_nValue, 0x1122334455667788ULL);
    ASSERT_EQ(m_pLimbs->m_vetSent.size(), 4u);
    // The expected values use the same factor and float cast as the runner, so exact comparison
    // works. Trace joint 3 (linear): 0.25 m, 0.1 and 0.002 become 250, 100 and 2.
    struct
    {
        float fPosition, fVelocity, fAcceleration;
    } const sScaled[] = {
        {static_cast<float>(dHalfPi * 57.29578049044297), static_cast<float>(57.29578049044297),
         static_cast<float>(0.5 * 57.29578049044297)},
        {static_cast<float>(-dHalfPi * 57.29578049044297), 0.0f, 0.0f},
        {250.0f, 100.0f, 2.0f},
        {3.0f, 4.0f, 5.0f},  // unknown motor type: sent as given
    };
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(m_pLimbs->m_vetSent[i].fPosition, sScaled[i].fPosition) << "joint " << i + 1;
        EXPECT_EQ(m_pLimbs->m_vetSent[i].fVelocity, sScaled[i].fVelocity) << "joint " << i + 1;
        EXPECT_EQ(m_pLimbs->m_vetSent[i].fAcceleration, sScaled[i].fAcceleration) << "joint " << i + 1;
    }
    // The same results shown as readable numbers: pi/2 rad becomes 90 degrees, 1 becomes 57.29578
    // and 0.5 becomes 28.64789.
    EXPECT_FLOAT_EQ(m_pLimbs->m_vetSent[0].fPosition, 90.0f);
    EXPECT_FLOAT_EQ(m_pLimbs->m_vetSent[0].fVelocity, 57.29578f);
    EXPECT_FLOAT_EQ(m_pLimbs->m_vetSent[0].fAcceleration, 28.64789f);

    // With raw set, points are only narrowed to float; pi/2 arrives as 1.5707964f.
    ASSERT_EQ(m_pRunner->PushPV(7, vetPoints.data(), 3, true), 0);
    ASSERT_EQ(m_pLimbs->m_vetSent.size(), 3u);
    EXPECT_EQ(m_pLimbs->m_vetSent[0].fPosition, 1.5707964f);
    EXPECT_EQ(m_pLimbs->m_vetSent[0].fVelocity, 1.0f);
    EXPECT_EQ(m_pLimbs->m_vetSent[0].fAcceleration, 0.5f);
    EXPECT_EQ(m_pLimbs->m_vetSent[2].fPosition, 0.25f);
}

TEST_F(MachineRunner, PushPVRefusesBadCountsAndNullPointsWithoutSending)
{
    std::vector<SKoQMRobotJointTrajectoryPoint> vetPoints(6, Point(0, 0, 0));
    // Zero points, six points for five slots, and a null array are each refused before anything is
    // sent.
    EXPECT_EQ(m_pRunner->PushPV(0, vetPoints.data(), 0, false), -2);
    EXPECT_EQ(m_pRunner->PushPV(0, vetPoints.data(), 6, false), -2);  // one more than the joints
    EXPECT_EQ(m_pRunner->PushPV(0, nullptr, 2, false), -17);
    EXPECT_EQ(m_pLimbs->m_nSends, 0);

    m_pLimbs->m_nSendResult = -7;
    // Five points equal the slot count, so they pass even though slot 5 has no joint; the limb's
    // own failure code comes back unchanged.
    EXPECT_EQ(m_pRunner->PushPV(0, vetPoints.data(), 5, false), -7) << "the limb's code passes through";
}

TEST_F(MachineRunner, EndPVSendsTheCallersWaitChoiceAndKeepsTheLimbsSetting)
{
    // All four pairs of limb setting and caller choice. EndSendPVData must see the caller's
    // choice, and the limb's flag must read as before afterwards.
    for (bool bSetting : {true, false})
    {
        for (bool bWait : {true, false})
        {
            m_pLimbs->m_bWait = bSetting;
            m_pLimbs->m_vetEndWait.clear();
            EXPECT_EQ(m_pRunner->EndPV(bWait), 0);
            ASSERT_EQ(m_pLimbs->m_vetEndWait.size(), 1u);
            EXPECT_EQ(m_pLimbs->m_vetEndWait[0], bWait);
            EXPECT_EQ(m_pLimbs->m_bWait, bSetting);
        }
    }
    // The point count goes to the limb as given.
    EXPECT_EQ(m_pRunner->BeginPV(42), 0);
    EXPECT_EQ(m_pLimbs->m_nBegin, 42);
}

TEST_F(MachineRunner, GetCurPVConvertsWhatItReadsAndReportsTheJointCount)
{
    std::vector<SKoQMRobotJointTrajectoryPoint> vetPoints(6, Point(-1, -2, -3));
    unsigned int nCount = 6;
    // Six entries for a five-slot limb: nCount comes back as 5. Joint 1's 90 degrees becomes 90
    // times the degree factor in radians, and joint 3's 250 mm becomes 0.25 m.
    ASSERT_EQ(m_pRunner->GetCurPV(vetPoints.data(), nCount), 0);
    EXPECT_EQ(nCount, 5u);
    EXPECT_DOUBLE_EQ(vetPoints[0].dPosition, 90.0 * 0.0174532922222222);
    EXPECT_DOUBLE_EQ(vetPoints[0].dVelocity, 180.0 * 0.0174532922222222);
    EXPECT_DOUBLE_EQ(vetPoints[1].dPosition, -45.0 * 0.0174532922222222);
    EXPECT_DOUBLE_EQ(vetPoints[2].dPosition, 0.25);
    EXPECT_DOUBLE_EQ(vetPoints[2].dVelocity, 0.05);
    for (size_t i : {0u, 1u, 2u})
    {
        EXPECT_EQ(vetPoints[i].dAcceleration, -3) << "acceleration is not read";
        EXPECT_EQ(vetPoints[i].dReserved, 12345.0);
    }
    // Unknown motor type, missing joint and entries past the limb stay as given.
    for (size_t i : {3u, 4u, 5u})
        EXPECT_EQ(vetPoints[i].dPosition, -1) << "entry " << i;

    // Two entries: only joints 1 and 2 are read, so joint 3's read counter stays put, yet nCount
    // still reports all five joints.
    std::vector<SKoQMRobotJointTrajectoryPoint> vetSmall(2, Point(-1, -2, -3));
    nCount = 2;
    const int nReadsBefore = m_pLimbs->m_vetJoints[2]->m_nReads;
    ASSERT_EQ(m_pRunner->GetCurPV(vetSmall.data(), nCount), 0);
    EXPECT_EQ(nCount, 5u) << "a small array learns the limb's size";
    EXPECT_EQ(m_pLimbs->m_vetJoints[2]->m_nReads, nReadsBefore) << "only the entries that fit are read";
    EXPECT_NE(vetSmall[1].dPosition, -1);

    nCount = 3;
    EXPECT_EQ(m_pRunner->GetCurPV(nullptr, nCount), -17);
}

TEST_F(MachineRunner, ConvertUnitChangesReportRecordsInPlaceUpToTheKnownJoints)
{
    // Records are converted in place by slot type: rotary records are multiplied by the degree
    // factor, and the linear one by 0.001. Record 4 (unknown type) and record 6 (past the five
    // slots) keep their values.
    std::vector<SKoRobotMovementPV> vetReport = {{90.0f, 9.0f}, {-180.0f, 0.0f}, {250.0f, 10.0f},
                                                 {7.0f, 8.0f},  {5.0f, 6.0f},    {1.0f, 2.0f}};
    m_pRunner->ConvertUnit(vetReport.data(), static_cast<unsigned int>(vetReport.size()));
    EXPECT_EQ(vetReport[0].fPosition, static_cast<float>(90.0 * 0.0174532922222222));
    EXPECT_EQ(vetReport[0].fVelocity, static_cast<float>(9.0f * 0.0174532922222222));
    EXPECT_EQ(vetReport[1].fPosition, static_cast<float>(-180.0 * 0.0174532922222222));
    EXPECT_EQ(vetReport[2].fPosition, static_cast<float>(250.0 * 0.001));
    EXPECT_EQ(vetReport[2].fVelocity, static_cast<float>(10.0 * 0.001));
    EXPECT_EQ(vetReport[3].fPosition, 7.0f);
    EXPECT_EQ(vetReport[5].fPosition, 1.0f) << "records past the limb's joints are left alone";

    std::vector<SKoRobotMovementPV> vetShort = {{90.0f, 0.0f}};
    m_pRunner->ConvertUnit(vetShort.data(), 1);
    EXPECT_FLOAT_EQ(vetShort[0].fPosition, 1.5707964f);
    // A null report with a nonzero count must simply return.
    m_pRunner->ConvertUnit(nullptr, 3);
}

TEST_F(MachineRunner, RestoreEnablesTheLimbAndPassesItsCode)
{
    // Restore calls Enable(true) once and returns the limb's code, here -20.
    m_pLimbs->m_nEnableResult = -20;
    EXPECT_EQ(m_pRunner->Restore(), -20);
    ASSERT_EQ(m_pLimbs->m_vetEnable.size(), 1u);
    EXPECT_TRUE(m_pLimbs->m_vetEnable[0]);
}
