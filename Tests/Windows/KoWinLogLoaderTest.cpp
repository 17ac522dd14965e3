// The kernel loads the stand-in "KoRobotLog.dll" from beside the program
// by LoadLibrary, logs through it and unloads it again.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <windows.h>

#include "KoRobotLogUtils.h"

TEST(WinLogLoader, LoadsLogsThroughAndUnloadsTheLogLibrary)
{
    char szTemp[MAX_PATH];
    GetTempPathA(sizeof(szTemp), szTemp);
    const std::string strLog = std::string(szTemp) + "KoWinLog" + std::to_string(GetCurrentProcessId()) + ".txt";
    DeleteFileA(strLog.c_str());
    // The stand-in writes to the file this variable names.
    ASSERT_EQ(_putenv_s("KOROBOT_LOG_FILE", strLog.c_str()), 0);

    EXPECT_EQ(GetModuleHandleA("KoRobotLog.dll"), nullptr);
    ASSERT_EQ(KoRobotLogUtils::Init(), 0);
    EXPECT_NE(GetModuleHandleA("KoRobotLog.dll"), nullptr);
    KoRobotLogUtils::SetLogParam(3, 0);
    KoRobotLogUtils::PrintLog(1, "joint %d failed", 3);
    KoRobotLogUtils::PrintLog(4, "too detailed");
    KoRobotLogUtils::Destroy();
    EXPECT_EQ(GetModuleHandleA("KoRobotLog.dll"), nullptr);

    std::string strText;
    FILE* pFile = std::fopen(strLog.c_str(), "rb");
    ASSERT_NE(pFile, nullptr);
    char sz[512];
    size_t n;
    while ((n = std::fread(sz, 1, sizeof(sz), pFile)) > 0)
        strText.append(sz, n);
    std::fclose(pFile);
    DeleteFileA(strLog.c_str());
    EXPECT_NE(strText.find("[1] joint 3 failed"), std::string::npos) << strText;
    EXPECT_EQ(strText.find("too detailed"), std::string::npos) << strText;
}
