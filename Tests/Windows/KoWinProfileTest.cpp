// The Windows profile reader (Profile.ini beside the host executable), the
// module-folder helpers and the file tests.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <windows.h>

#include "KoRobotMovementInnerUtils.h"
#include "KoRobotMovementProfile.h"
#include "KoWinTestFolder.h"

namespace
{

// Each case writes its own Profile.ini beside the test program and removes
// it afterwards; no other suite reads a profile in that folder.
class WinProfile : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Runs even when a case stops at a failed ASSERT, so a leftover profile cannot change what
        // the next case reads.
        DeleteFileA(ProfilePath().c_str());
    }
    static std::string ProfilePath()
    {
        return KoWinExeFolder() + "\\Profile.ini";
    }
    static void WriteProfile(const std::string& szText)
    {
        FILE* pFile = std::fopen(ProfilePath().c_str(), "wb");
        ASSERT_NE(pFile, nullptr);
        std::fwrite(szText.data(), 1, szText.size(), pFile);
        std::fclose(pFile);
    }
    static void ReadProfile(std::string& szIP, unsigned int& nPort)
    {
        // Init is called before every read because the second WriteProfile in a case is expected
        // to take effect, so the file is read again at each Init.
        KoRobotMovementProfile::Init();
        char szBuffer[KO_PROFILE_SERVER_IP_SIZE];
        KoRobotMovementProfile::GetServerInfo(szBuffer, nPort);
        szIP = szBuffer;
    }
};

} // namespace

TEST_F(WinProfile, ReadsAddressPortAndMotorList)
{
    // Section and key names are written in mixed case ([network], PORT, [motor1], groupid) and all
    // are expected to be found, so lookups ignore case.
    WriteProfile("[network]\r\nserver=127.0.0.2\r\nPORT=9001\r\n"
                 "[Global]\r\nEnableMotorInfo=1\r\nMotorCount=2\r\n"
                 "[Motor0]\r\nGroupId=1\r\nMotorId=3\r\n"
                 "[motor1]\r\ngroupid=2\r\nMotorId=255\r\n");
    std::string szIP;
    unsigned int nPort = 0;
    ReadProfile(szIP, nPort);
    EXPECT_EQ(szIP, "127.0.0.2");
    EXPECT_EQ(nPort, 9001u);
    EXPECT_TRUE(KoRobotMovementProfile::IsSupportMotor(1, 3));
    EXPECT_TRUE(KoRobotMovementProfile::IsSupportMotor(2, 255));
    EXPECT_FALSE(KoRobotMovementProfile::IsSupportMotor(1, 4));
    // Group 0, motor 0 is accepted although neither listed motor has it.
    EXPECT_TRUE(KoRobotMovementProfile::IsSupportMotor(0, 0));

    // An address longer than 15 characters is cut to its first 15.
    WriteProfile("[NetWork]\r\nServer=127.100.200.2001\r\n");
    ReadProfile(szIP, nPort);
    EXPECT_EQ(szIP, "127.100.200.200");
    // The second file has no port key, so the port falls back to 8088, and with no Global section
    // motor info is off.
    EXPECT_EQ(nPort, 8088u);
    EXPECT_FALSE(KoRobotMovementProfile::g_bEnableMotorInfo);
}

TEST_F(WinProfile, MissingFileGivesTheDefaults)
{
    // Deleted here as well so that a profile left in the folder by anything else cannot stand in
    // for a missing one.
    DeleteFileA(ProfilePath().c_str());
    std::string szIP;
    unsigned int nPort = 0;
    ReadProfile(szIP, nPort);
    EXPECT_EQ(szIP, KOROBOT_TEST_CONTROLLER_ADDRESS);
    EXPECT_EQ(nPort, 8088u);
    // Without a profile every motor counts as supported, for example group 3, motor 9.
    EXPECT_TRUE(KoRobotMovementProfile::IsSupportMotor(3, 9));
}

TEST_F(WinProfile, FileNamesAreBuiltFromTheExecutablesFolder)
{
    char szOut[256];
    // The name, a dot and the extension are joined to the executable's folder; with an empty
    // extension no dot is added, giving "\Firmware".
    ASSERT_EQ(KoRobotMovementProfile::_MakeCurDirFileName("Profile", "ini", szOut), 0);
    EXPECT_EQ(std::string(szOut), ProfilePath());
    ASSERT_EQ(KoRobotMovementProfile::_MakeCurDirFileName("Firmware", "", szOut), 0);
    EXPECT_EQ(std::string(szOut), KoWinExeFolder() + "\\Firmware");
    EXPECT_EQ(KoRobotMovementProfile::_MakeCurDirFileName(nullptr, "ini", szOut), -1);
    // A name that does not fit 256 bytes is refused, not cut.
    EXPECT_EQ(KoRobotMovementProfile::_MakeCurDirFileName(std::string(300, 'n').c_str(), "ini", szOut), -1);

    struct Case
    {
        const char* szPath;
        int nResult;
        const char* szParent;
    };
    // The path is cut at its last separator of either kind: "C:\a\b/c.exe" gives "C:\a\b",
    // "\c.exe" gives an empty string, and a path with no separator returns -1 and leaves the
    // buffer as it was.
    const Case cases[] = {
        {"C:\\a\\b/c.exe", 0, "C:\\a\\b"},
        {"C:/a/b\\c.exe", 0, "C:/a/b"},
        {"\\c.exe", 0, ""},
        {"c.exe", -1, "unchanged"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.szPath);
        char szParent[256] = "unchanged";
        EXPECT_EQ(KoRobotMovementProfile::_GetParentPath(c.szPath, szParent), c.nResult);
        EXPECT_STREQ(szParent, c.szParent);
    }
    ASSERT_EQ(KoRobotMovementProfile::_GetModuleDir(szOut), 0);
    EXPECT_EQ(std::string(szOut), KoWinExeFolder());
}

TEST(WinFileUtils, FileAndDirectoryTests)
{
    const std::string szFolder = KoWinExeFolder();
    char szExe[MAX_PATH];
    GetModuleFileNameA(nullptr, szExe, sizeof(szExe));
    struct Case
    {
        const char* szPath;
        int nFile;
        int nDir;
    };
    const std::string szMissing = szFolder + "\\no-such-file.bin";
    // IsFileExist returns -11 for a folder or a missing path and -10 for an empty or null one;
    // DoesDirExist returns -11 for a file.
    const Case cases[] = {
        {szExe, 0, -11},
        {szFolder.c_str(), -11, 0},
        {szMissing.c_str(), -11, -11},
        {"", -10, -10},
        {nullptr, -10, -10},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.szPath == nullptr ? "null" : c.szPath);
        // The Windows build has no access modes: the mode does not matter.
        EXPECT_EQ(KoRobotMovementInnerUtils::IsFileExist(c.szPath, 0), c.nFile);
        EXPECT_EQ(KoRobotMovementInnerUtils::IsFileExist(c.szPath, 2), c.nFile);
        EXPECT_EQ(KoRobotMovementInnerUtils::DoesDirExist(c.szPath, 0), c.nDir);
    }
}
