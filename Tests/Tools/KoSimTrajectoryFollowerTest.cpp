// The simulated controller's trajectory follower seen from a raw client:
// streamed points move the joints' registers and come back in the pushed
// joint-position report, sliced as the controller's version code says.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KoSimController.h"
#include "KoSimDeviceModel.h"
#include "KoSimRawClient.h"
#include "KoSimTrajectoryFollower.h"
#include "KoTestWatchdog.h"

namespace
{

using Bytes = std::vector<uint8_t>;
// Upper bound for each wait on the controller or on a report.
constexpr std::chrono::seconds c_tBound(20);
// Handed to the follower when SetUp builds it.
constexpr uint32_t c_nReportMs = 2;

// One streamed point: three floats, 12 bytes, copied straight into the payload.
struct SPoint
{
    float fPosition;
    float fVelocity;
    float fAcceleration;
};

// Points payload: caller value, 0, count, then the points.
Bytes PointsPayload(uint64_t nValue, const std::vector<SPoint>& vecPoints, uint32_t nClaimed)
{
    // Layout: caller value in bytes 0–7, zeros in 8–11, the claimed count in 12–15, then 12 bytes
    // per point; three points make 16 + 36 = 52 bytes. nClaimed may differ from the points that
    // follow.
    Bytes by(16 + 12 * vecPoints.size(), 0);
    std::memcpy(by.data(), &nValue, 8);
    std::memcpy(by.data() + 12, &nClaimed, 4);
    if (!vecPoints.empty())
        std::memcpy(by.data() + 16, vecPoints.data(), 12 * vecPoints.size());
    return by;
}

Bytes PointsPayload(uint64_t nValue, const std::vector<SPoint>& vecPoints)
{
    // Claims exactly the number of points supplied.
    return PointsPayload(nValue, vecPoints, static_cast<uint32_t>(vecPoints.size()));
}

// Distinct points per limb and round: position limb x 100 + joint + round / 8.
std::vector<SPoint> LimbPoints(uint8_t nLimb, size_t nCount, int nRound)
{
    // Example: limb 2, joint 1, round 3 gives position 201.375, velocity -100.6875, acceleration
    // 1; dividing by 8 keeps the values exact in float.
    std::vector<SPoint> vecPoints;
    for (size_t j = 1; j <= nCount; ++j)
    {
        const float fPosition = static_cast<float>(nLimb * 100 + j) + static_cast<float>(nRound) / 8.0f;
        vecPoints.push_back({fPosition, -fPosition / 2.0f, 1.0f});
    }
    return vecPoints;
}

float FloatAt(const Bytes& by, size_t nOffset)
{
    // memcpy reads the float without needing the offset to be aligned.
    float f = 0.0f;
    std::memcpy(&f, by.data() + nOffset, 4);
    return f;
}

double JointRegister(CKoSimController& sim, uint8_t nLimb, uint8_t nJoint, uint16_t nRegister)
{
    double d = 0.0;
    // A register never written fails the test and reads back as 0.
    EXPECT_TRUE(sim.WrittenRegisterValue<double>(nLimb, nJoint, nRegister, d))
        << "limb " << int(nLimb) << " joint " << int(nJoint) << " register " << nRegister;
    return d;
}

bool JointWritten(CKoSimController& sim, uint8_t nLimb, uint8_t nJoint, uint16_t nRegister)
{
    Bytes by;
    // True when any value has been written to that joint register.
    return sim.WrittenRegister(nLimb, nJoint, nRegister, by);
}

// Report slices by limb type: without and with a version code.
const size_t c_nOffset[2][7] = {{0, 0, 6, 12, 18, 24, 30}, {0, 0, 7, 14, 21, 28, 35}};
// Rows are without and with a version code; columns are limb 1 to 6, with column 0 unused. An
// offset is the first eight-byte record (position, velocity) of the limb after the four-byte head.
// Row 0 ends at 30 + 0 = 30 records and has no limbs 5 and 6; row 1 ends at 35 + 4 = 39 records.
const size_t c_nCount[2][7] = {{0, 6, 6, 2, 2, 0, 0}, {0, 7, 7, 2, 3, 4, 4}};

class TrajectoryFollower : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sim.Start());
        // The follower is built on m_sim after it starts and before the client connects.
        m_pFollower.reset(new CKoSimTrajectoryFollower(m_sim, c_nReportMs));
        ASSERT_TRUE(m_pFollower->IsActive());
        ASSERT_EQ(0, m_client.Connect(m_sim.Port()));
        // Waits until the controller counts the client's connection as open.
        ASSERT_TRUE(m_sim.WaitForOpen(1, c_tBound));
    }

    void TearDown() override
    {
        // The follower, built on m_sim, goes before the controller stops.
        m_pFollower.reset();
        m_sim.Stop();
    }

    // Next frame that is not a joint-position report.
    bool ReadSkippingReports(CKoRawClient& client, SKoSimFrame& sOut)
    {
        // The bound is only checked between reads, so one blocking read can outlast it.
        const auto tEnd = std::chrono::steady_clock::now() + c_tBound;
        while (std::chrono::steady_clock::now() < tEnd)
        {
            if (client.ReadFrame(sOut) != EKoRawRead::Frame)
                return false;
            // Joint-position reports are pushes of command 4, sub-command 3; they arrive between
            // answers and are passed over here.
            if (!(sOut.nOpera == EKoSimOperaPush && sOut.nCmd == 4 && sOut.nSubCmd == 3))
                return true;
        }
        return false;
    }

    // One register write and its answer's result code.
    int32_t Write(CKoRawClient& client, uint16_t nRegister, uint8_t nGroup, uint8_t nMotor, const Bytes& byPayload)
    {
        const uint32_t nSeq = m_nSeq++;
        EXPECT_TRUE(client.Request(1, nRegister, nGroup, nMotor, nSeq, byPayload));
        SKoSimFrame sAnswer;
        if (!ReadSkippingReports(client, sAnswer))
        {
            ADD_FAILURE() << "no answer to register " << nRegister;
            // -1000 marks a missing or short answer so the caller's result check fails.
            return -1000;
        }
        EXPECT_EQ(EKoSimOperaAnswer, sAnswer.nOpera);
        EXPECT_EQ(nRegister, sAnswer.nSubCmd);
        EXPECT_EQ(nSeq, sAnswer.nSeqID);
        EXPECT_GE(sAnswer.vecPayload.size(), 4u);
        // Guards the read of the result code when the payload is shorter than four bytes.
        return sAnswer.vecPayload.size() >= 4 ? KoSimFrame::GetI32(sAnswer.vecPayload.data()) : -1000;
    }

    int32_t Write(uint16_t nRegister, uint8_t nGroup, uint8_t nMotor, const Bytes& byPayload)
    {
        return Write(m_client, nRegister, nGroup, nMotor, byPayload);
    }

    // Until a pushed joint-position report satisfies the predicate.
    bool WaitForReport(CKoRawClient& client, const std::function<bool(const Bytes&)>& fnMatch, Bytes* pOut = nullptr)
    {
        const auto tEnd = std::chrono::steady_clock::now() + c_tBound;
        while (std::chrono::steady_clock::now() < tEnd)
        {
            SKoSimFrame sFrame;
            if (client.ReadFrame(sFrame) != EKoRawRead::Frame)
                return false;
            // Anything but a joint-position report is passed over, including answers.
            if (sFrame.nOpera != EKoSimOperaPush || sFrame.nCmd != 4 || sFrame.nSubCmd != 3)
                continue;
            if (fnMatch(sFrame.vecPayload))
            {
                if (pOut != nullptr)
                    *pOut = sFrame.vecPayload;
                return true;
            }
        }
        return false;
    }

    CKoSimController m_sim;
    std::unique_ptr<CKoSimTrajectoryFollower> m_pFollower;
    CKoRawClient m_client;
    // Sequence ids for Write start at 1.
    uint32_t m_nSeq = 1;
};

TEST_F(TrajectoryFollower, StreamedPointsMoveEveryJointOfTheLimbAndNothingBeyond)
{
    for (uint16_t nRegister : {201, 202})
    {
        for (uint8_t nLimb = 1; nLimb <= 6; ++nLimb)
        {
            SCOPED_TRACE("register " + std::to_string(nRegister) + " limb " + std::to_string(nLimb));
            // Motor 255 addresses the limb as a whole; its joints are motors 1 to nJoints.
            const uint8_t nJoints = CKoSimTrajectoryFollower::c_nJointCount[nLimb];
            // One point more than the limb has joints: it has no motor to move.
            const std::vector<SPoint> vecPoints = LimbPoints(nLimb, nJoints + 1u, nRegister);
            const Bytes byPayload = PointsPayload(0x1122334455667788ull, vecPoints);
            ASSERT_EQ(0, Write(nRegister, nLimb, 255, byPayload));

            Bytes byStored;
            ASSERT_TRUE(m_sim.WrittenRegister(nLimb, 255, nRegister, byStored));
            // The follower leaves the payload in the store exactly as sent.
            EXPECT_EQ(byPayload, byStored);
            for (uint8_t j = 1; j <= nJoints; ++j)
            {
                EXPECT_EQ(vecPoints[j - 1].fPosition, JointRegister(m_sim, nLimb, j, 2)) << "joint " << int(j);
                // Register 2 of a joint gets the point's position and register 4 its velocity.
                EXPECT_EQ(vecPoints[j - 1].fVelocity, JointRegister(m_sim, nLimb, j, 4)) << "joint " << int(j);
            }
            // The extra point moves no motor beyond the limb's last joint.
            EXPECT_FALSE(JointWritten(m_sim, nLimb, static_cast<uint8_t>(nJoints + 1), 2));
        }
    }
}

TEST_F(TrajectoryFollower, FewerPointsThanJointsMoveOnlyTheFirstJoints)
{
    ASSERT_EQ(0, Write(201, 1, 255, PointsPayload(1, LimbPoints(1, 7, 0))));
    const std::vector<SPoint> vecTwo = LimbPoints(1, 2, 5);
    ASSERT_EQ(0, Write(201, 1, 255, PointsPayload(2, vecTwo)));
    // Two points move joints 1 and 2 only; joint 3 keeps its value from the first write.
    EXPECT_EQ(vecTwo[1].fPosition, JointRegister(m_sim, 1, 2, 2));
    EXPECT_EQ(LimbPoints(1, 7, 0)[2].fPosition, JointRegister(m_sim, 1, 3, 2));
}

TEST_F(TrajectoryFollower, MalformedPointsAreStoredAndAnsweredButMoveNothing)
{
    struct SCase
    {
        const char* szWhat;
        uint8_t nGroup;
        uint8_t nMotor;
        Bytes byPayload;
    };
    const std::vector<SPoint> vecPoints = LimbPoints(1, 3, 0);
    const Bytes byGood = PointsPayload(7, vecPoints);
    const std::vector<SCase> vecCases = {
        {"payload shorter than its header", 1, 255, Bytes(byGood.begin(), byGood.begin() + 15)},
        {"count claims more points than came", 1, 255, PointsPayload(7, vecPoints, 4)},
        {"count near the 32-bit limit", 1, 255, PointsPayload(7, vecPoints, 0xFFFFFFFFu)},
        {"a joint motor instead of the limb", 1, 1, byGood},
        {"the control device's group", 0, 255, byGood},
        {"a group that is no limb", 7, 255, byGood},
    };
    for (const SCase& sCase : vecCases)
    {
        SCOPED_TRACE(sCase.szWhat);
        // Each malformed write is still answered with 0 and stored.
        EXPECT_EQ(0, Write(201, sCase.nGroup, sCase.nMotor, sCase.byPayload));
        Bytes byStored;
        ASSERT_TRUE(m_sim.WrittenRegister(sCase.nGroup, sCase.nMotor, 201, byStored));
        EXPECT_EQ(sCase.byPayload, byStored);
        // No joint of groups 0, 1 or 7 may have been moved.
        for (uint8_t nGroup : {0, 1, 7})
        {
            for (uint8_t nJoint = 1; nJoint <= 3; ++nJoint)
                EXPECT_FALSE(JointWritten(m_sim, nGroup, nJoint, 2)) << int(nGroup) << "/" << int(nJoint);
        }
    }
}

TEST_F(TrajectoryFollower, ReportCarriesEveryLimbInTheLayoutOfTheVersionCode)
{
    struct SCase
    {
        const char* szWhat;
        int32_t nCode;
        bool bWithCode;
        int nLayout;
    };
    // Code 0 or no code in the answer selects layout row 0; codes 1, 2 and -1 select row 1.
    const SCase c_cases[] = {
        {"code 0", 0, true, 0},
        {"no code in the version answer", 5, false, 0},
        {"code 1", 1, true, 1},
        {"code 2", 2, true, 1},
        {"negative code", -1, true, 1},
    };
    int nRound = 0;
    for (const SCase& sCase : c_cases)
    {
        SCOPED_TRACE(sCase.szWhat);
        // A new round for each case, so reports from the previous case cannot match.
        ++nRound;
        ASSERT_TRUE(m_sim.Registers().SetVersion("KoSim follower test", sCase.nCode, sCase.bWithCode));
        for (uint8_t nLimb = 1; nLimb <= 6; ++nLimb)
        {
            ASSERT_EQ(0, Write(201, nLimb, 255,
                               PointsPayload(0, LimbPoints(nLimb, CKoSimTrajectoryFollower::c_nJointCount[nLimb],
                                                           nRound))));
        }
        // Records in the layout: 30 for row 0, 39 for row 1.
        const size_t nRecords = c_nOffset[sCase.nLayout][6] + c_nCount[sCase.nLayout][6];
        Bytes byReport;
        // Reports built before the last write still carry older points; the
        // limbs are written in order, so one that carries the new point of
        // the last limb in the layout carries every limb's.
        const uint8_t nLastLimb = c_nCount[sCase.nLayout][6] != 0 ? 6 : 4;
        ASSERT_TRUE(WaitForReport(
            m_client,
            [&](const Bytes& by) {
                return by.size() == 4 + 8 * nRecords &&
                       FloatAt(by, 4 + 8 * c_nOffset[sCase.nLayout][2]) == LimbPoints(2, 1, nRound)[0].fPosition &&
                       FloatAt(by, 4 + 8 * c_nOffset[sCase.nLayout][nLastLimb]) ==
                           LimbPoints(nLastLimb, 1, nRound)[0].fPosition;
            },
            &byReport));
        // The report's first four bytes are zero in every case.
        EXPECT_EQ(Bytes(4, 0), Bytes(byReport.begin(), byReport.begin() + 4));
        for (uint8_t nLimb = 1; nLimb <= 6; ++nLimb)
        {
            const std::vector<SPoint> vecPoints = LimbPoints(nLimb, c_nCount[sCase.nLayout][nLimb], nRound);
            for (size_t i = 0; i < vecPoints.size(); ++i)
            {
                const size_t nAt = 4 + 8 * (c_nOffset[sCase.nLayout][nLimb] + i);
                EXPECT_EQ(vecPoints[i].fPosition, FloatAt(byReport, nAt)) << "limb " << int(nLimb) << " joint " << i + 1;
                EXPECT_EQ(vecPoints[i].fVelocity, FloatAt(byReport, nAt + 4)) << "limb " << int(nLimb) << " joint " << i + 1;
            }
        }
        // With no later writes, the follower's current report equals the one received.
        EXPECT_EQ(m_pFollower->Report(), byReport);
    }
}

TEST_F(TrajectoryFollower, ChainsWithTheDeviceModelAndHandsThePointsBackWhenDestroyed)
{
    // The device model is added after the follower, which stays in front of it for register 201.
    CKoSimDeviceModel model(m_sim);
    // Begin and end stay with the device model, which stores them.
    const Bytes byBegin = {10, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, Write(204, 2, 255, byBegin));
    const std::vector<SPoint> vecPoints = LimbPoints(2, 7, 1);
    EXPECT_EQ(0, Write(201, 2, 255, PointsPayload(3, vecPoints)));
    EXPECT_EQ(0, Write(205, 2, 255, {1, 0, 0, 0}));
    Bytes byStored;
    ASSERT_TRUE(m_sim.WrittenRegister(2, 255, 204, byStored));
    EXPECT_EQ(byBegin, byStored);
    // Limb 2's seventh point reached joint 7.
    EXPECT_EQ(vecPoints[6].fPosition, JointRegister(m_sim, 2, 7, 2));

    // A relative move through the device model shows in the report too.
    const double dStep = 0.25;
    Bytes byStep(8);
    std::memcpy(byStep.data(), &dStep, 8);
    // Command 3 to motor 1 of limb 2 moves it by 0.25 through the device model.
    EXPECT_EQ(0, Write(3, 2, 1, byStep));
    const float fMoved = static_cast<float>(vecPoints[0].fPosition + dStep);
    // Limb 2 starts at record 7 in layout row 1, which the default version code 1 selects, so
    // joint 1's position sits at 4 + 8 × 7.
    EXPECT_TRUE(WaitForReport(m_client, [&](const Bytes& by) { return FloatAt(by, 4 + 8 * 7) == fMoved; }));

    m_pFollower.reset();
    const std::vector<SPoint> vecLater = LimbPoints(2, 7, 2);
    const Bytes byLater = PointsPayload(4, vecLater);
    // Without the follower the write is stored, but joint 7 keeps the earlier position.
    EXPECT_EQ(0, Write(201, 2, 255, byLater));
    ASSERT_TRUE(m_sim.WrittenRegister(2, 255, 201, byStored));
    EXPECT_EQ(byLater, byStored);
    EXPECT_EQ(vecPoints[6].fPosition, JointRegister(m_sim, 2, 7, 2));
}

TEST_F(TrajectoryFollower, ReportsReachEveryClientAndEndWithTheFollower)
{
    CKoRawClient second;
    ASSERT_EQ(0, second.Connect(m_sim.Port()));
    // Both connections must be open before the report is awaited on each.
    ASSERT_TRUE(m_sim.WaitForOpen(2, c_tBound));
    const std::vector<SPoint> vecPoints = LimbPoints(3, 2, 9);
    ASSERT_EQ(0, Write(201, 3, 255, PointsPayload(0, vecPoints)));
    const auto fnHead = [&](const Bytes& by) {
        // 39 records is layout row 1; record 15 is limb 3's second joint, since limb 3 starts at
        // record 14.
        return by.size() == 4 + 8 * 39 && FloatAt(by, 4 + 8 * 15) == vecPoints[1].fPosition;
    };
    EXPECT_TRUE(WaitForReport(m_client, fnHead));
    EXPECT_TRUE(WaitForReport(second, fnHead));
    // The follower counts a report once its push has returned, so a client
    // can hold the report a moment before the count shows it.
    const auto tCounted = std::chrono::steady_clock::now() + c_tBound;
    while (m_pFollower->ReportsSent() == 0 && std::chrono::steady_clock::now() < tCounted)
        std::this_thread::yield();
    EXPECT_GT(m_pFollower->ReportsSent(), 0u);

    // Once the follower is gone, a marker pushed afterwards is followed by
    // no further report: the next frame is the answer to a request.
    m_pFollower.reset();
    // Pushes a status report of command 4, sub-command 1 as a marker behind any report already
    // sent.
    ASSERT_TRUE(m_sim.Push(4, 1, 0, 0, CKoSimDeviceModel::StatusReport(77)));
    SKoSimFrame sFrame;
    do
    {
        ASSERT_EQ(EKoRawRead::Frame, m_client.ReadFrame(sFrame));
    } while (!(sFrame.nCmd == 4 && sFrame.nSubCmd == 1));
    const uint32_t nSeq = m_nSeq++;
    // The very next frame after the marker must answer this read; a report arriving here fails the
    // test.
    ASSERT_TRUE(m_client.Request(2, 1003, 0, 0, nSeq));
    ASSERT_EQ(EKoRawRead::Frame, m_client.ReadFrame(sFrame));
    EXPECT_EQ(EKoSimOperaAnswer, sFrame.nOpera);
    EXPECT_EQ(nSeq, sFrame.nSeqID);
}

TEST_F(TrajectoryFollower, SeveralClientsStreamWhileReportsFlowAndTheFollowerGoes)
{
    constexpr int c_nFrames = 200;
    std::vector<std::thread> vecThreads;
    std::vector<std::unique_ptr<CKoRawClient>> vecClients;
    for (uint8_t nLimb = 1; nLimb <= 3; ++nLimb)
    {
        vecClients.emplace_back(new CKoRawClient());
        ASSERT_EQ(0, vecClients.back()->Connect(m_sim.Port()));
    }
    // The three streaming clients and m_client make four open connections.
    ASSERT_TRUE(m_sim.WaitForOpen(4, c_tBound));
    KoRunGuarded("streaming clients", [&] {
        for (uint8_t nLimb = 1; nLimb <= 3; ++nLimb)
        {
            CKoRawClient& client = *vecClients[nLimb - 1];
            // Each thread streams its own limb on its own client; sequence ids run from 0 on every
            // client.
            vecThreads.emplace_back([this, &client, nLimb] {
                for (int nFrame = 0; nFrame < c_nFrames; ++nFrame)
                {
                    const std::vector<SPoint> vecPoints =
                        LimbPoints(nLimb, CKoSimTrajectoryFollower::c_nJointCount[nLimb], nFrame);
                    const uint32_t nSeq = static_cast<uint32_t>(nFrame);
                    // A failed send or read ends the thread early; the joint checks after the join
                    // then fail.
                    if (!client.Request(1, 201, nLimb, 255, nSeq, PointsPayload(nSeq, vecPoints)))
                        return;
                    SKoSimFrame sAnswer;
                    do
                    {
                        if (client.ReadFrame(sAnswer) != EKoRawRead::Frame)
                            return;
                    } while (sAnswer.nOpera != EKoSimOperaAnswer);
                }
            });
        }
        for (std::thread& thread : vecThreads)
            thread.join();
    });
    for (uint8_t nLimb = 1; nLimb <= 3; ++nLimb)
    {
        const uint8_t nJoints = CKoSimTrajectoryFollower::c_nJointCount[nLimb];
        // After every thread is done, each joint holds the position from round c_nFrames − 1 =
        // 199.
        const std::vector<SPoint> vecLast = LimbPoints(nLimb, nJoints, c_nFrames - 1);
        for (uint8_t j = 1; j <= nJoints; ++j)
            EXPECT_EQ(vecLast[j - 1].fPosition, JointRegister(m_sim, nLimb, j, 2));
    }
    // The follower goes while its reports still flow to four clients.
    KoRunGuarded("follower goes", [&] { m_pFollower.reset(); });
}

}  // namespace
