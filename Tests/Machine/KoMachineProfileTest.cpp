// What Profile.ini's motor list does to a started application, against the
// simulated controller: which sections are read, what Start needs listed,
// and what a stream needs besides. The profile is read from the working
// directory at every Start and lives in the movement library's globals, so
// this suite has its own executable and every test works in a folder of
// its own with a profile of its own.

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <limits.h>
#include <unistd.h>

#include "KoMachineTestSupport.h"
#include "KoRobotMovement.h"
#include "KoTestTempDir.h"

namespace
{

using namespace KoMachineTest;

typedef std::pair<int, int> Motor;

// Every joint, then both hands, then the six limbs' motor 255: all a
// started application addresses.
std::vector<Motor> EveryMotor()
{
    std::vector<Motor> vetMotors = EveryJoint();
    vetMotors.emplace_back(EKoRobotMovementHandType_Right, c_byHandMotor);
    vetMotors.emplace_back(EKoRobotMovementHandType_Left, c_byHandMotor);
    for (int nType = 1; nType <= 6; ++nType)
        vetMotors.emplace_back(nType, c_byLimbsMotor);
    return vetMotors;
}

std::vector<Motor> Without(std::vector<Motor> vetMotors, const Motor& sGone)
{
    vetMotors.erase(std::remove(vetMotors.begin(), vetMotors.end(), sGone), vetMotors.end());
    return vetMotors;
}

// The list switched on, MotorCount the list's size, sections numbered from
// nFirst.
std::string ProfileText(const std::vector<Motor>& vetMotors, int nFirst)
{
    std::string strText = "[Global]\nEnableMotorInfo=1\nMotorCount=" + std::to_string(vetMotors.size()) + "\n";
    for (size_t i = 0; i < vetMotors.size(); ++i)
    {
        strText += "[Motor" + std::to_string(nFirst + static_cast<int>(i)) + "]\nGroupId=" +
                   std::to_string(vetMotors[i].first) + "\nMotorId=" + std::to_string(vetMotors[i].second) + "\n";
    }
    return strText;
}

class MachineProfile : public CMachineFixture
{
protected:
    MachineProfile() : CMachineFixture(1) {}

    void SetUp() override
    {
        char szOld[PATH_MAX];
        ASSERT_NE(getcwd(szOld, sizeof(szOld)), nullptr);
        m_strOldDir = szOld;
        ASSERT_TRUE(m_dir.IsValid());
        ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
        CMachineFixture::SetUp();
    }

    void TearDown() override
    {
        CMachineFixture::TearDown();
        EXPECT_EQ(chdir(m_strOldDir.c_str()), 0);
    }

    void WriteProfile(const std::string& strText) { ASSERT_TRUE(KoTestWriteText("Profile.ini", strText)); }

    int Start()
    {
        int nResult = -1;
        KoRunGuarded("Start", [&] { nResult = m_pApp->Start(20000); });
        return nResult;
    }

    // BeginPV, one point of the limb's joints and EndPV; the first code
    // that is not 0.
    int Stream(unsigned char byType)
    {
        SKoQMRobotJointTrajectoryPoint sPoints[7] = {};
        int nResult = m_pApp->BeginPV(byType, 1);
        if (nResult == 0)
            nResult = m_pApp->PushPV(byType, 0, sPoints, static_cast<unsigned int>(c_nLimbJoints[byType]), false);
        if (nResult == 0)
            nResult = m_pApp->EndPV(byType, false);
        return nResult;
    }

    std::string m_strOldDir;
    CKoTestTempDir m_dir;
};

}  // namespace

// The sections read are Motor0 to Motor{MotorCount-1}: a list numbered from
// 1 reads no Motor0 (group 0, motor 0 then: the control device, which is
// always allowed) and drops its last section, here limb 6's motor 255, so
// Start passes and only limb 6's streams and stop are refused.
TEST_F(MachineProfile, SectionsAreReadFromMotor0ToMotorCountLessOne)
{
    struct SCase
    {
        const char* szWhat;
        int nFirst;
        int nStreamOfLimb6;
    };
    const SCase c_cases[] = {{"numbered from 0", 0, 0}, {"numbered from 1", 1, -20}};
    for (const SCase& c : c_cases)
    {
        SCOPED_TRACE(c.szWhat);
        WriteProfile(ProfileText(EveryMotor(), c.nFirst));
        m_sim.ClearFrames();
        ASSERT_EQ(Start(), 0);
        EXPECT_EQ(EnablesSeen(m_sim), ExpectedEnables());
        for (unsigned char byType = 1; byType <= 5; ++byType)
            EXPECT_EQ(Stream(byType), 0) << "limb " << int(byType);
        EXPECT_EQ(Stream(6), c.nStreamOfLimb6);
        // The limb's stop addresses motor 255 too.
        IKoRobotMovementFactory* pFactory = nullptr;
        ASSERT_TRUE(KoCreateRobotMovementFactory(&pFactory));
        IKoRobotMovementLimbs* pLimb6 = nullptr;
        EXPECT_TRUE(pFactory->QueryMovementLimbs(6, &pLimb6));
        if (pLimb6 != nullptr)
        {
            EXPECT_EQ(pLimb6->EmergencyStop(), c.nStreamOfLimb6);
        }
        KoRefRelease(&pLimb6);
        KoRefRelease(&pFactory);
        if (c.nStreamOfLimb6 != 0)
        {
            EXPECT_TRUE(m_sim.Frames(SKoSimMatch::Request(c_nKoSimAny, c_nKoSimAny, 6, c_byLimbsMotor)).empty())
                << "a refused request is not sent";
        }
        SKoQMRobotJointTrajectoryPoint sPoints[7] = {};
        for (unsigned char byType = 1; byType <= 6; ++byType)
        {
            unsigned int nCount = 7;
            EXPECT_EQ(m_pApp->GetCurPV(byType, sPoints, nCount), 0) << "limb " << int(byType);
        }
        double dFingers[7] = {};
        EXPECT_EQ(m_pApp->SetFingerPos(false, dFingers, true), 0);
        EXPECT_EQ(m_pApp->GetFingerPos(true, dFingers), 0);
        EXPECT_EQ(m_pApp->Stop(), 0);
    }
}

// Start enables every joint and both hands and answers the first failure of
// its set-up. A limb's enable answers for its last joint: a list without a
// hand or without a limb's last joint fails Start with -20, after every
// other motor was enabled, and the kit is shut down as by Stop; a list
// without another joint lets Start answer 0 with that joint not enabled and
// its limb not readable, while the limb's streams (to motor 255) go out.
TEST_F(MachineProfile, StartFailsOnlyForAHandOrALimbsLastJointLeftOut)
{
    struct SCase
    {
        Motor sLeftOut;
        int nStart;
    };
    const SCase c_cases[] = {
        {{2, c_byHandMotor}, -20}, {{1, c_byHandMotor}, -20}, {{1, 7}, -20}, {{3, 2}, -20}, {{4, 3}, -20},
        {{5, 4}, -20},            {{1, 1}, 0},              {{4, 2}, 0},   {{6, 1}, 0},
    };
    for (const SCase& c : c_cases)
    {
        SCOPED_TRACE(testing::Message() << "group " << c.sLeftOut.first << ", motor " << c.sLeftOut.second
                                        << " left out");
        WriteProfile(ProfileText(Without(EveryMotor(), c.sLeftOut), 0));
        m_sim.ClearFrames();
        ASSERT_EQ(Start(), c.nStart);
        EXPECT_EQ(EnablesSeen(m_sim), Without(ExpectedEnables(), c.sLeftOut)) << "every other motor is enabled";

        SKoQMRobotJointTrajectoryPoint sPoints[7] = {};
        unsigned int nCount = 7;
        const unsigned char byLimb = static_cast<unsigned char>(c.sLeftOut.first);
        if (c.nStart != 0)
        {
            EXPECT_EQ(m_pApp->GetCurPV(1, sPoints, nCount), -16) << "the kit is shut down";
        }
        else
        {
            EXPECT_EQ(m_pApp->GetCurPV(byLimb, sPoints, nCount), -20);
            EXPECT_EQ(Stream(byLimb), 0);
        }
        EXPECT_EQ(m_pApp->Stop(), 0);
    }
}

// The profile is read at every Start that builds the movement library; a
// Start that finds no file keeps the list the process read last. A file
// that switches the list off lifts it.
TEST_F(MachineProfile, AStartWithoutTheFileKeepsTheListReadLast)
{
    WriteProfile(ProfileText(Without(EveryMotor(), {1, c_byLimbsMotor}), 0));
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(Stream(1), -20);
    EXPECT_EQ(m_pApp->Stop(), 0);

    ASSERT_EQ(std::remove("Profile.ini"), 0);
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(Stream(1), -20) << "the list of the last file still holds";
    EXPECT_EQ(m_pApp->Stop(), 0);

    WriteProfile("[Global]\nEnableMotorInfo=0\n");
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(Stream(1), 0);
}
