// The machine application against a simulated controller whose limbs follow
// the streamed points: what a host streams in radians and metres comes back
// through its callback and through GetCurPV, as on the robot.

#include <cmath>
#include <memory>
#include <string>

#include "KoMachineTestSupport.h"
#include "KoSimTrajectoryFollower.h"

namespace
{

using namespace KoMachineTest;

// Float records in degrees or millimetres make the round trip a little
// inexact.
constexpr double c_dTolerance = 1e-4;

// The last positions the host heard per limb type.
class CLatestPositions : public IKoQMRobotMachineAppCB
{
public:
    void OnOutputJointPos(unsigned char byType, SKoRobotMovementPV* pData, unsigned int nCount) override
    {
        if (byType >= 7)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vetLatest[byType].assign(pData, pData + nCount);
        m_cv.notify_all();
    }

    // Until the limb's last report matches the points' positions and velocities.
    bool WaitFor(unsigned char byType, const std::vector<SKoQMRobotJointTrajectoryPoint>& vetPoints,
                 std::vector<SKoRobotMovementPV>& vetOut)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool bMatched = m_cv.wait_for(lock, c_tBound, [&] {
            const std::vector<SKoRobotMovementPV>& vetLatest = m_vetLatest[byType];
            if (vetLatest.size() != vetPoints.size())
                return false;
            for (size_t i = 0; i < vetPoints.size(); ++i)
            {
                if (std::fabs(vetLatest[i].fPosition - vetPoints[i].dPosition) > c_dTolerance ||
                    std::fabs(vetLatest[i].fVelocity - vetPoints[i].dVelocity) > c_dTolerance)
                    return false;
            }
            return true;
        });
        vetOut = m_vetLatest[byType];
        return bMatched;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<SKoRobotMovementPV> m_vetLatest[7];
};

// The simulator's default: a version code, so arms report seven joints.
class MachineFollower : public CMachineFixture
{
protected:
    MachineFollower() : CMachineFixture(1) {}

    void SetUp() override
    {
        CMachineFixture::SetUp();
        if (HasFatalFailure())
            return;
        m_pFollower.reset(new CKoSimTrajectoryFollower(m_sim, 5));
        ASSERT_TRUE(m_pFollower->IsActive());
    }

    void TearDown() override
    {
        // The application stops while reports still flow.
        CMachineFixture::TearDown();
        m_pFollower.reset();
    }

    std::unique_ptr<CKoSimTrajectoryFollower> m_pFollower;
    CLatestPositions m_latest;
};

// Points per limb and round: joint j of limb l at (l + j / 10) x 0.1 x round,
// small enough for metres and radians alike.
std::vector<SKoQMRobotJointTrajectoryPoint> Points(unsigned char byType, unsigned int nJoints, int nRound)
{
    std::vector<SKoQMRobotJointTrajectoryPoint> vetPoints(nJoints);
    for (unsigned int j = 0; j < nJoints; ++j)
    {
        vetPoints[j].dPosition = (byType + (j + 1) / 10.0) * 0.1 * nRound * (j % 2 == 0 ? 1 : -1);
        vetPoints[j].dVelocity = 0.05 * (j + 1);
        vetPoints[j].dAcceleration = 0.0;
    }
    return vetPoints;
}

TEST_F(MachineFollower, StreamedPointsComeBackThroughTheCallbackAndGetCurPV)
{
    StartApp();
    m_pApp->RegisterCB(&m_latest);
    const unsigned int c_nJoints[7] = {0, 7, 7, 2, 3, 4, 4};
    for (int nRound = 1; nRound <= 3; ++nRound)
    {
        for (unsigned char byType = 1; byType <= 6; ++byType)
        {
            SCOPED_TRACE("round " + std::to_string(nRound) + " limb " + std::to_string(byType));
            std::vector<SKoQMRobotJointTrajectoryPoint> vetPoints = Points(byType, c_nJoints[byType], nRound);
            int nResult = -1;
            KoRunGuarded("stream", [&] {
                nResult = m_pApp->BeginPV(byType, 1);
                if (nResult == 0)
                    nResult = m_pApp->PushPV(byType, static_cast<unsigned long long>(nRound), vetPoints.data(),
                                             c_nJoints[byType], false);
                if (nResult == 0)
                    nResult = m_pApp->EndPV(byType, true);
            });
            ASSERT_EQ(0, nResult);

            std::vector<SKoRobotMovementPV> vetHeard;
            EXPECT_TRUE(m_latest.WaitFor(byType, vetPoints, vetHeard));

            std::vector<SKoQMRobotJointTrajectoryPoint> vetCurrent(7);
            unsigned int nCount = 7;
            KoRunGuarded("GetCurPV", [&] { nResult = m_pApp->GetCurPV(byType, vetCurrent.data(), nCount); });
            ASSERT_EQ(0, nResult);
            ASSERT_EQ(c_nJoints[byType], nCount);
            for (unsigned int j = 0; j < nCount; ++j)
            {
                EXPECT_NEAR(vetPoints[j].dPosition, vetCurrent[j].dPosition, c_dTolerance) << "joint " << j + 1;
                EXPECT_NEAR(vetPoints[j].dVelocity, vetCurrent[j].dVelocity, c_dTolerance) << "joint " << j + 1;
            }
        }
    }
    m_pApp->RegisterCB(nullptr);
}

TEST_F(MachineFollower, TheControllerHoldsDegreesAndMillimetres)
{
    StartApp();
    // Waist: two rotary joints, then the linear up-down joint.
    SKoQMRobotJointTrajectoryPoint sPoints[3] = {};
    sPoints[0].dPosition = 0.5;
    sPoints[1].dPosition = -0.25;
    sPoints[2].dPosition = 0.04;
    sPoints[2].dVelocity = 0.01;
    int nResult = -1;
    KoRunGuarded("PushPV", [&] { nResult = m_pApp->PushPV(4, 0, sPoints, 3, false); });
    ASSERT_EQ(0, nResult);
    double dValue = 0.0;
    ASSERT_TRUE(m_sim.WrittenRegisterValue<double>(4, 1, 2, dValue));
    EXPECT_NEAR(0.5 * 57.29578049044297, dValue, 1e-3);
    ASSERT_TRUE(m_sim.WrittenRegisterValue<double>(4, 3, 2, dValue));
    EXPECT_NEAR(40.0, dValue, 1e-3);
    ASSERT_TRUE(m_sim.WrittenRegisterValue<double>(4, 3, 4, dValue));
    EXPECT_NEAR(10.0, dValue, 1e-3);
}

}  // namespace
