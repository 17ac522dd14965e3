// The demo host against the simulated controller with both arms posed away
// from 0, as a robot's arms stand: it must start from where they stand, go
// no further than its amplitude from there, and bring them back. Run as a
// user runs it, a separate process on port 8088, where the kit looks.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KoSimController.h"
#include "KoSimDeviceModel.h"
#include "KoSimTrajectoryFollower.h"
#include "KoTestWatchdog.h"

namespace
{

const double c_dRadToDeg = 57.29578049044297;
const int c_nJoints = 7;
const int c_nPointsRegister = 201;
const int c_nPositionRegister = 2;
const int c_nSpeedRegister = 4;
// Floats in degrees on the wire, doubles in radians at the demo.
const double c_dToleranceDeg = 1e-3;

// Arm 1 leans one way and arm 2 the other, each joint by its own angle.
double PoseDeg(int nArm, int nJoint)
{
    return (nArm == 1 ? 1.0 : -1.0) * (10.0 + 5.0 * nJoint);
}

struct SPoint
{
    uint64_t nValue = 0;
    float fPosition[c_nJoints] = {};
    float fVelocity[c_nJoints] = {};
};

// The points commands an arm received, in order.
std::vector<SPoint> PointsOf(CKoSimController& sim, int nArm)
{
    std::vector<SPoint> vetPoints;
    for (const SKoSimReceived& sReceived : sim.Frames(SKoSimMatch::Request(1, c_nPointsRegister, nArm, 255)))
    {
        const std::vector<uint8_t>& byPayload = sReceived.sFrame.vecPayload;
        uint32_t nCount = 0;
        if (byPayload.size() >= 16)
            std::memcpy(&nCount, byPayload.data() + 12, 4);
        EXPECT_EQ(nCount, static_cast<uint32_t>(c_nJoints));
        EXPECT_EQ(byPayload.size(), 16u + 12u * c_nJoints);
        if (nCount != c_nJoints || byPayload.size() != 16u + 12u * c_nJoints)
            continue;
        SPoint sPoint;
        std::memcpy(&sPoint.nValue, byPayload.data(), 8);
        for (int j = 0; j < c_nJoints; ++j)
        {
            std::memcpy(&sPoint.fPosition[j], byPayload.data() + 16 + 12 * j, 4);
            std::memcpy(&sPoint.fVelocity[j], byPayload.data() + 16 + 12 * j + 4, 4);
        }
        vetPoints.push_back(sPoint);
    }
    return vetPoints;
}

class DemoPose : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // As the standalone simulated controller (version code 1: seven
        // joints an arm), with both arms posed and standing still.
        m_pModel.reset(new CKoSimDeviceModel(m_sim));
        m_pFollower.reset(new CKoSimTrajectoryFollower(m_sim));
        ASSERT_TRUE(m_pFollower->IsActive());
        for (int nArm = 1; nArm <= 2; ++nArm)
        {
            for (int nJoint = 1; nJoint <= c_nJoints; ++nJoint)
            {
                ASSERT_TRUE(m_sim.SetRegisterValue<double>(nArm, nJoint, c_nPositionRegister, PoseDeg(nArm, nJoint)));
                ASSERT_TRUE(m_sim.SetRegisterValue<double>(nArm, nJoint, c_nSpeedRegister, 0.0));
            }
        }
        ASSERT_TRUE(m_sim.Start(CKoSimController::c_nDefaultPort)) << "port 8088 is taken";
    }

    void TearDown() override
    {
        m_pFollower.reset();
        m_pModel.reset();
        m_sim.Stop();
    }

    // Runs the demo to its end; its exit status, its output in szOutput.
    int RunDemo(const std::string& szArguments, std::string& szOutput)
    {
        int nStatus = -1;
        KoRunGuarded("the demo", [&] {
            FILE* pPipe = popen((std::string("'") + KO_DEMO_PROGRAM + "' " + szArguments + " 2>&1").c_str(), "r");
            ASSERT_NE(pPipe, nullptr);
            char szBuffer[4096];
            size_t nRead = 0;
            while ((nRead = std::fread(szBuffer, 1, sizeof(szBuffer), pPipe)) > 0)
                szOutput.append(szBuffer, nRead);
            nStatus = pclose(pPipe);
        }, std::chrono::seconds(120));
        return nStatus;
    }

    CKoSimController m_sim;
    std::unique_ptr<CKoSimDeviceModel> m_pModel;
    std::unique_ptr<CKoSimTrajectoryFollower> m_pFollower;
};

TEST_F(DemoPose, SwingsEveryArmJointWithinItsAmplitudeOfWhereItStandsAndBringsItBack)
{
    const double dAmplitude = 0.2;
    std::string szOutput;
    const int nStatus = RunDemo("--seconds 1 --rate 100 --amplitude 0.2 --timeout 30000", szOutput);
    ASSERT_TRUE(WIFEXITED(nStatus)) << szOutput;
    ASSERT_EQ(WEXITSTATUS(nStatus), 0) << szOutput;

    const double dAmplitudeDeg = dAmplitude * c_dRadToDeg;
    for (int nArm = 1; nArm <= 2; ++nArm)
    {
        SCOPED_TRACE(testing::Message() << "arm " << nArm);
        const std::vector<SPoint> vetPoints = PointsOf(m_sim, nArm);
        ASSERT_EQ(vetPoints.size(), 100u);
        double dFarthestDeg = 0.0;
        for (int j = 0; j < c_nJoints; ++j)
        {
            double dJointFarthestDeg = 0.0;
            size_t nAt = 0;
            for (size_t i = 0; i < vetPoints.size(); ++i)
            {
                const double dOffDeg = std::fabs(vetPoints[i].fPosition[j] - PoseDeg(nArm, j + 1));
                if (dOffDeg > dJointFarthestDeg)
                {
                    dJointFarthestDeg = dOffDeg;
                    nAt = i;
                }
            }
            EXPECT_LE(dJointFarthestDeg, dAmplitudeDeg + c_dToleranceDeg) << "joint " << j + 1 << ", point " << nAt;
            dFarthestDeg = std::max(dFarthestDeg, dJointFarthestDeg);
        }
        // It did swing: a stream that stood still would pass the bound.
        EXPECT_GT(dFarthestDeg, dAmplitudeDeg / 2);
        for (size_t i = 0; i < vetPoints.size(); ++i)
            EXPECT_EQ(vetPoints[i].nValue, i);

        // The first point and the last are where the arm stood, at rest.
        for (const SPoint* pPoint : {&vetPoints.front(), &vetPoints.back()})
        {
            for (int j = 0; j < c_nJoints; ++j)
            {
                EXPECT_NEAR(pPoint->fPosition[j], PoseDeg(nArm, j + 1), c_dToleranceDeg) << "joint " << j + 1;
                EXPECT_NEAR(pPoint->fVelocity[j], 0.0, c_dToleranceDeg) << "joint " << j + 1;
            }
        }

        // And the simulated arm stands there again.
        for (int nJoint = 1; nJoint <= c_nJoints; ++nJoint)
        {
            double dPosition = 0.0;
            ASSERT_TRUE(m_sim.WrittenRegisterValue(nArm, nJoint, c_nPositionRegister, dPosition));
            EXPECT_NEAR(dPosition, PoseDeg(nArm, nJoint), c_dToleranceDeg) << "joint " << nJoint;
        }
    }

    // The demo says so itself, after reading where the arms stood.
    EXPECT_NE(szOutput.find("arm 1 (7 joints), rad: +0.262 +0.349 +0.436 +0.524 +0.611 +0.698 +0.785\n"),
              std::string::npos)
        << szOutput;
    EXPECT_NE(szOutput.find("arm 2 (7 joints), rad: -0.262 -0.349 -0.436 -0.524 -0.611 -0.698 -0.785  (off where "
                            "it stood by 0.0000 rad)"),
              std::string::npos)
        << szOutput;
}

}  // namespace
