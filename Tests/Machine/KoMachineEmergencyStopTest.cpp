// Stopping motion beside a running machine application, as README shows a
// host doing it: the application has no stop call, so the host takes the
// limb, a joint or a hand from the movement library and calls its
// EmergencyStop while the application streams. The limb is stopped by the
// README's own stop code (KoRobotStopLimb.cpp, built into this test). The
// simulated controller stands in for the robot, with its joints following
// the streamed points.

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "KoMachineTestSupport.h"
#include "KoRobotMovement.h"
#include "KoSimDeviceModel.h"
#include "KoSimTrajectoryFollower.h"

// The README's stop code.
bool StopLimb(unsigned char byLimb, int& nResult);

namespace
{

using namespace KoMachineTest;

const unsigned char c_byArm = 1;
const unsigned int c_nArmJoints = 7;
const int c_nLimbStop = 203;
const int c_nMotorStop = 9;

// As the standalone simulated controller: joints, hands and fingers answer
// as the robot's would, and limbs follow the streamed points.
class MachineEmergencyStop : public CMachineFixture
{
protected:
    MachineEmergencyStop() : CMachineFixture(1) {}

    void SetUp() override
    {
        m_pModel.reset(new CKoSimDeviceModel(m_sim));
        m_pFollower.reset(new CKoSimTrajectoryFollower(m_sim));
        ASSERT_TRUE(m_pFollower->IsActive());
        CMachineFixture::SetUp();
        if (HasFatalFailure())
            return;
        StartApp();
    }

    void TearDown() override
    {
        CMachineFixture::TearDown();
        m_pFollower.reset();
        m_pModel.reset();
    }

    // The one request with this register, group and motor since the record
    // was cleared, waited for; it must carry no data.
    void ExpectOneStopFrame(int nRegister, int nGroup, int nMotor)
    {
        SCOPED_TRACE(testing::Message() << "register " << nRegister << ", group " << nGroup << ", motor " << nMotor);
        ASSERT_TRUE(m_sim.WaitForFrames(Write(nRegister, nGroup, nMotor), 1, c_tBound));
        const std::vector<SKoSimReceived> vetFrames = m_sim.Frames(Write(nRegister, nGroup, nMotor));
        ASSERT_EQ(vetFrames.size(), 1u);
        EXPECT_EQ(vetFrames[0].sFrame.nOpera, EKoSimOperaRequest);
        EXPECT_TRUE(vetFrames[0].sFrame.vecPayload.empty());
    }

    std::unique_ptr<CKoSimDeviceModel> m_pModel;
    std::unique_ptr<CKoSimTrajectoryFollower> m_pFollower;
};

TEST_F(MachineEmergencyStop, StopsALimbThroughTheMovementLibraryWhileTheApplicationStreams)
{
    SKoQMRobotJointTrajectoryPoint sPose[c_nArmJoints] = {};
    unsigned int nCount = c_nArmJoints;
    ASSERT_EQ(m_pApp->GetCurPV(c_byArm, sPose, nCount), 0);
    ASSERT_EQ(nCount, c_nArmJoints);

    // The host's control loop streams the pose over and over on its own
    // thread, as a loop that holds an arm still would.
    ASSERT_EQ(m_pApp->BeginPV(c_byArm, 1000000), 0);
    std::atomic<bool> bStreaming{true};
    std::atomic<unsigned int> nPushed{0};
    std::atomic<int> nFailure{0};
    std::thread streamer([&] {
        for (unsigned long long nIndex = 0; bStreaming.load(); ++nIndex)
        {
            const int nResult = m_pApp->PushPV(c_byArm, nIndex, sPose, c_nArmJoints, false);
            if (nResult != 0)
            {
                nFailure.store(nResult);
                return;
            }
            nPushed.fetch_add(1);
        }
    });
    // Not fatal: a return here would leave the streaming thread running.
    EXPECT_TRUE(KoWaitUntil([&] { return nPushed.load() >= 10 || nFailure.load() != 0; }));

    m_sim.ClearFrames();
    int nStop = -1;
    bool bHave = false;
    KoRunGuarded("the limb's EmergencyStop", [&] { bHave = StopLimb(c_byArm, nStop); });
    EXPECT_TRUE(bHave);
    EXPECT_EQ(nStop, 0);
    ExpectOneStopFrame(c_nLimbStop, c_byArm, c_byLimbsMotor);

    // The kit ends no stream on a stop: the loop's points are still taken,
    // and only the host's own loop stops sending them.
    const unsigned int nBefore = nPushed.load();
    EXPECT_TRUE(KoWaitUntil([&] { return nPushed.load() >= nBefore + 10 || nFailure.load() != 0; }));
    bStreaming.store(false);
    streamer.join();
    EXPECT_EQ(nFailure.load(), 0);
    EXPECT_EQ(m_pApp->EndPV(c_byArm, false), 0);
}

TEST_F(MachineEmergencyStop, StopsAJointAndAHandAndTheApplicationAnswersAfterwards)
{
    m_sim.ClearFrames();
    IKoRobotMovementJoint* pJoint = nullptr;
    ASSERT_EQ(m_pApp->QueryMovementJoint(c_byArm, 1, &pJoint), 0);
    ASSERT_NE(pJoint, nullptr);
    EXPECT_EQ(pJoint->EmergencyStop(), 0);
    KoRefRelease(&pJoint);
    ExpectOneStopFrame(c_nMotorStop, c_byArm, 1);

    // Hand 1, the right hand, speaks on group 1 with motor 8.
    IKoRobotMovementHandDevice* pHand = nullptr;
    ASSERT_EQ(m_pApp->QueryHandMovementJoint(EKoRobotMovementHandType_Right, &pHand), 0);
    ASSERT_NE(pHand, nullptr);
    EXPECT_EQ(pHand->EmergencyStop(), 0);
    ExpectOneStopFrame(c_nMotorStop, EKoRobotMovementHandType_Right, c_byHandMotor);

    // The simulated controller keeps no stopped state: a stream after the
    // stops moves the arm, and the fingers take their values.
    SKoQMRobotJointTrajectoryPoint sPoints[c_nArmJoints] = {};
    unsigned int nCount = c_nArmJoints;
    ASSERT_EQ(m_pApp->GetCurPV(c_byArm, sPoints, nCount), 0);
    for (SKoQMRobotJointTrajectoryPoint& sPoint : sPoints)
        sPoint.dPosition += 0.01;
    EXPECT_EQ(m_pApp->BeginPV(c_byArm, 1), 0);
    EXPECT_EQ(m_pApp->PushPV(c_byArm, 0, sPoints, c_nArmJoints, false), 0);
    EXPECT_EQ(m_pApp->EndPV(c_byArm, false), 0);
    SKoQMRobotJointTrajectoryPoint sRead[c_nArmJoints] = {};
    ASSERT_EQ(m_pApp->GetCurPV(c_byArm, sRead, nCount), 0);
    for (unsigned int j = 0; j < c_nArmJoints; ++j)
        EXPECT_NEAR(sRead[j].dPosition, sPoints[j].dPosition, 1e-5) << "joint " << j + 1;

    double dSet[7] = {10, 20, 30, 40, 50, 60, 70};
    double dGot[7] = {};
    EXPECT_EQ(m_pApp->SetFingerPos(false, dSet, true), 0);
    EXPECT_EQ(m_pApp->GetFingerPos(false, dGot), 0);
    for (int i = 0; i < 7; ++i)
        EXPECT_DOUBLE_EQ(dGot[i], dSet[i]) << "finger " << i + 1;
}

}  // namespace
