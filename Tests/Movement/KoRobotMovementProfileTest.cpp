/*
 * Each test writes Profile.ini into a fresh temporary directory, calls Init, and then checks what
 * was read: the switch g_bEnableMotorInfo, the list g_vetCanUseMotor, and how IsSupportMotor
 * answers for chosen pairs. SetUp and TearDown move the working directory in and out and reset
 * both globals, so no test sees another's file or list. Other tests check that GetServerInfo's
 * address and port do not follow the file, and how _MakeCurDirFileName builds a path.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "KoRobotMovementProfile.h"

// The profile lives in process-wide globals and is read from the working
// directory, so this suite has its own executable and every test works in
// a fresh directory of its own.

using namespace KoRobotMovementProfile;

namespace
{

// Group first, then motor, in the order IsSupportMotor takes them.
typedef std::pair<unsigned int, unsigned int> Motor;

class ProfileTest : public testing::Test
{
protected:
    void SetUp() override
    {
        char szOld[PATH_MAX];
        ASSERT_NE(getcwd(szOld, sizeof(szOld)), nullptr);
        m_szOldDir = szOld;
        const char* szTmp = std::getenv("TMPDIR");
        std::string szTemplate = std::string(szTmp != nullptr && szTmp[0] != '\0' ? szTmp : "/tmp") +
                                 "/KoProfileTest.XXXXXX";
        // mkdtemp rewrites the trailing XXXXXX in its argument, so it needs a writable,
        // NUL-terminated buffer rather than the string's own storage.
        std::vector<char> vName(szTemplate.begin(), szTemplate.end());
        vName.push_back('\0');
        ASSERT_NE(mkdtemp(vName.data()), nullptr);
        m_szDir = vName.data();
        ASSERT_EQ(chdir(m_szDir.c_str()), 0);

        // A test starts with the switch off and an empty list, whatever the test before it left.
        g_bEnableMotorInfo = false;
        g_vetCanUseMotor.clear();
    }

    void TearDown() override
    {
        // rmdir removes only an empty directory, so the profile goes first; the chdir back comes
        // before the rmdir so the directory is no longer the working one.
        std::remove((m_szDir + "/Profile.ini").c_str());
        EXPECT_EQ(chdir(m_szOldDir.c_str()), 0);
        rmdir(m_szDir.c_str());
        g_bEnableMotorInfo = false;
        g_vetCanUseMotor.clear();
    }

    void WriteProfile(const std::string& szText)
    {
        // "wb" truncates the file, so a second call in one test replaces the profile wholly rather
        // than adding to it.
        FILE* pFile = std::fopen("Profile.ini", "wb");
        ASSERT_NE(pFile, nullptr);
        ASSERT_EQ(std::fwrite(szText.data(), 1, szText.size(), pFile), szText.size());
        std::fclose(pFile);
    }

    static void ExpectMotors(const std::vector<Motor>& vAllowed, const std::vector<Motor>& vRefused)
    {
        for (const Motor& m : vAllowed)
            EXPECT_TRUE(IsSupportMotor(m.first, m.second)) << "group " << m.first << " motor " << m.second;
        for (const Motor& m : vRefused)
            EXPECT_FALSE(IsSupportMotor(m.first, m.second)) << "group " << m.first << " motor " << m.second;
    }

    // Where SetUp found the process, restored in TearDown.
    std::string m_szOldDir;
    std::string m_szDir;
};

} // namespace

TEST_F(ProfileTest, WithoutFileEveryMotorMayBeAddressed)
{
    Init();
    EXPECT_FALSE(g_bEnableMotorInfo);
    EXPECT_TRUE(g_vetCanUseMotor.empty());
    // With the switch off, every pair is accepted, up to 255 and 255.
    ExpectMotors({{0, 0}, {1, 3}, {6, 255}, {2, 8}, {255, 255}}, {});
}

TEST_F(ProfileTest, MotorListOnWithCountZeroRefusesAllButGroupZero)
{
    WriteProfile("[Global]\nEnableMotorInfo=1\nMotorCount=0\n");
    Init();
    EXPECT_TRUE(g_bEnableMotorInfo);
    // Group 0 is accepted even with an empty list.
    ExpectMotors({{0, 0}, {0, 7}}, {{1, 3}, {2, 8}, {6, 255}});
}

TEST_F(ProfileTest, TwoMotorListAllowsExactlyTheListedPairs)
{
    WriteProfile("[Global]\nEnableMotorInfo=1\nMotorCount=2\n"
                 "[Motor0]\nGroupId=1\nMotorId=3\n"
                 "[Motor1]\nGroupId=2\nMotorId=255\n");
    Init();
    ASSERT_EQ(g_vetCanUseMotor.size(), 2u);
    EXPECT_EQ(g_vetCanUseMotor[0].nGroup, 1);
    EXPECT_EQ(g_vetCanUseMotor[0].nMotor, 3);
    EXPECT_EQ(g_vetCanUseMotor[1].nGroup, 2);
    EXPECT_EQ(g_vetCanUseMotor[1].nMotor, 255);
    // A pair matches only on both fields: {2, 3} and {1, 255} each share one field with a listed
    // pair and are still refused.
    ExpectMotors({{1, 3}, {2, 255}, {0, 0}}, {{1, 4}, {3, 1}, {2, 3}, {1, 255}});
}

TEST_F(ProfileTest, ListedMotorsAreIgnoredWhileTheSwitchIsOff)
{
    WriteProfile("[Global]\nEnableMotorInfo=0\nMotorCount=1\n[Motor0]\nGroupId=1\nMotorId=3\n");
    Init();
    EXPECT_FALSE(g_bEnableMotorInfo);
    ExpectMotors({{1, 3}, {1, 4}, {5, 2}}, {});
}

TEST_F(ProfileTest, SectionAndKeyNamesIgnoreCase)
{
    WriteProfile("[gLOBAL]\nenablemotorinfo=1\nMOTORCOUNT=2\n"
                 "[motor0]\ngroupid=3\nMOTORID=4\n"
                 "[MOTOR1]\nGroupID=5\nmotorId=6\n");
    Init();
    EXPECT_TRUE(g_bEnableMotorInfo);
    ExpectMotors({{3, 4}, {5, 6}}, {{3, 5}, {1, 1}});
}

TEST_F(ProfileTest, NetWorkSectionDoesNotChangeTheControllerAddress)
{
    char szBefore[KO_PROFILE_SERVER_IP_SIZE];
    unsigned int nPortBefore = 0;
    GetServerInfo(szBefore, nPortBefore);

    // The file names another server and port, yet the values read after Init must equal those from
    // before it.
    WriteProfile("[NetWork]\nServer=10.20.30.40\nPort=9000\n[Global]\nEnableMotorInfo=0\n");
    Init();

    // Four spare bytes preset to 'x' show whether GetServerInfo writes past
    // KO_PROFILE_SERVER_IP_SIZE.
    char szIP[KO_PROFILE_SERVER_IP_SIZE + 4];
    std::memset(szIP, 'x', sizeof(szIP));
    unsigned int nPort = 0;
    GetServerInfo(szIP, nPort);
    EXPECT_EQ(nPort, 8088u);
    EXPECT_EQ(nPortBefore, 8088u);
    EXPECT_STREQ(szIP, szBefore);
    EXPECT_STRNE(szIP, "10.20.30.40");
    // Only the 16 bytes of the address are written.
    for (size_t i = KO_PROFILE_SERVER_IP_SIZE; i < sizeof(szIP); ++i)
        EXPECT_EQ(szIP[i], 'x');
    in_addr sAddr;
    EXPECT_EQ(inet_pton(AF_INET, szIP, &sAddr), 1) << "built-in address '" << szIP << "' is not dotted IPv4";
}

TEST_F(ProfileTest, ReadingAgainReplacesTheMotorList)
{
    WriteProfile("[Global]\nEnableMotorInfo=1\nMotorCount=2\n"
                 "[Motor0]\nGroupId=1\nMotorId=3\n[Motor1]\nGroupId=2\nMotorId=255\n");
    Init();
    // The list still holds two entries, so Init replaces it rather than appending to it.
    Init(); // a second start with the same file lists each motor once
    EXPECT_EQ(g_vetCanUseMotor.size(), 2u);

    WriteProfile("[Global]\nEnableMotorInfo=1\nMotorCount=1\n[Motor0]\nGroupId=4\nMotorId=1\n");
    Init();
    ASSERT_EQ(g_vetCanUseMotor.size(), 1u);
    ExpectMotors({{4, 1}}, {{1, 3}, {2, 255}});
}

TEST_F(ProfileTest, MotorCountIsCappedAndNegativeCountsReadNothing)
{
    struct SCase
    {
        const char* szCount;
        size_t nExpected;
    };
    // "1025" expects the cap while "1024" expects 1024, so these cases only hold with a cap of
    // 1024. Counts past the int range are capped too, and negative counts give an empty list.
    const SCase sCases[] = {
        {"2147483647", static_cast<size_t>(KO_PROFILE_MAX_MOTOR_COUNT)},
        {"99999999999999", static_cast<size_t>(KO_PROFILE_MAX_MOTOR_COUNT)},
        {"1025", static_cast<size_t>(KO_PROFILE_MAX_MOTOR_COUNT)},
        {"1024", 1024},
        {"-5", 0},
        {"-2147483648", 0},
    };
    for (const SCase& sCase : sCases)
    {
        SCOPED_TRACE(sCase.szCount);
        WriteProfile(std::string("[Global]\nEnableMotorInfo=1\nMotorCount=") + sCase.szCount +
                     "\n[Motor0]\nGroupId=1\nMotorId=3\n");
        Init();
        EXPECT_EQ(g_vetCanUseMotor.size(), sCase.nExpected);
        // Sections that are missing read as group 0, motor 0.
        if (sCase.nExpected > 1)
        {
            EXPECT_EQ(g_vetCanUseMotor[0].nGroup, 1);
            EXPECT_EQ(g_vetCanUseMotor[1].nGroup, 0);
            EXPECT_EQ(g_vetCanUseMotor[1].nMotor, 0);
        }
        // Group 0 is accepted for every count, including an empty list; {2, 2} is never listed, so
        // it is refused.
        ExpectMotors({{0, 0}}, {{2, 2}});
    }
}

TEST_F(ProfileTest, ProfileOfAnotherDirectoryIsNotRead)
{
    WriteProfile("[Global]\nEnableMotorInfo=1\nMotorCount=0\n");
    // Another working directory, fresh and without a profile: the one the
    // test started in might hold one.
    const std::string szOther = m_szDir + "/other";
    // This directory is removed before the test ends, because TearDown deletes only Profile.ini
    // and rmdir fails on a directory that is not empty.
    ASSERT_EQ(mkdir(szOther.c_str(), 0700), 0);
    ASSERT_EQ(chdir(szOther.c_str()), 0);
    Init();
    ASSERT_EQ(chdir(m_szDir.c_str()), 0);
    ASSERT_EQ(rmdir(szOther.c_str()), 0);
    EXPECT_FALSE(g_bEnableMotorInfo);
    // Init found no file in the other directory, so the switch stays off and an unlisted pair such
    // as {1, 3} is accepted.
    ExpectMotors({{1, 3}}, {});
}

TEST_F(ProfileTest, MakeCurDirFileNameUsesTheWorkingDirectory)
{
    char szOut[256];
    // The path is the working directory, a slash and the name, with a dot and the extension only
    // when the extension is non-null and non-empty. The result is 0, or -1 when the name is null.
    ASSERT_EQ(_MakeCurDirFileName("Profile", "ini", szOut), 0);
    char szCwd[PATH_MAX];
    ASSERT_NE(getcwd(szCwd, sizeof(szCwd)), nullptr);
    EXPECT_EQ(std::string(szOut), std::string(szCwd) + "/Profile.ini");
    ASSERT_EQ(_MakeCurDirFileName("Profile", "", szOut), 0);
    EXPECT_EQ(std::string(szOut), std::string(szCwd) + "/Profile");
    ASSERT_EQ(_MakeCurDirFileName("Profile", nullptr, szOut), 0);
    EXPECT_EQ(std::string(szOut), std::string(szCwd) + "/Profile");
    EXPECT_EQ(_MakeCurDirFileName(nullptr, "ini", szOut), -1);
}
