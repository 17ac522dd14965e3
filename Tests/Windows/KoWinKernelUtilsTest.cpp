// The Windows directories, file helpers and INI functions of the kernel,
// through its DLL (whose load hook fixes the work directory).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>

#include "KoRobotIniFileUtils.h"
#include "KoRobotUtils.h"
#include "KoWinTestFolder.h"

namespace
{

// Opened in binary mode, so the text lands byte for byte with no line-end translation. A failed
// ASSERT here returns only from this helper, not from the calling test, which then goes on.
void Write(const std::string& strPath, const std::string& strText)
{
    FILE* pFile = std::fopen(strPath.c_str(), "wb");
    ASSERT_NE(pFile, nullptr) << strPath;
    std::fwrite(strText.data(), 1, strText.size(), pFile);
    std::fclose(pFile);
}

// Returns the empty string when the file cannot be opened, so a missing file and an empty file
// read alike; reads in binary, 512 bytes at a time.
std::string ReadAll(const std::string& strPath)
{
    std::string str;
    FILE* pFile = std::fopen(strPath.c_str(), "rb");
    if (pFile == nullptr)
        return str;
    char sz[512];
    size_t n;
    while ((n = std::fread(sz, 1, sizeof(sz), pFile)) > 0)
        str.append(sz, n);
    std::fclose(pFile);
    return str;
}

// A scratch folder of its own below the system's temporary folder.
class WinKernelUtils : public ::testing::Test
{
protected:
    // Runs before each case, and TearDown removes the folder after it, so every case starts empty.
    void SetUp() override
    {
        char szTemp[MAX_PATH];
        GetTempPathA(sizeof(szTemp), szTemp);
        // GetTempPathA's result ends in a backslash, so this gives for example
        // "...\Temp\KoWinUtils4321" for process 4321; the process id keeps parallel runs apart.
        m_strDir = std::string(szTemp) + "KoWinUtils" + std::to_string(GetCurrentProcessId());
        ASSERT_TRUE(CreateDirectoryA(m_strDir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    }
    void TearDown() override
    {
        // Depth-first removal of what the cases made.
        RemoveTree(m_strDir);
    }
    // Children go before their parent because RemoveDirectoryA removes only an empty folder.
    static void RemoveTree(const std::string& strDir)
    {
        WIN32_FIND_DATAA sFind;
        HANDLE h = FindFirstFileA((strDir + "\\*").c_str(), &sFind);
        if (h != INVALID_HANDLE_VALUE)
        {
            do
            {
                const std::string strName = sFind.cFileName;
                // The search lists "." and ".."; recursing into them would climb out of the folder
                // or loop.
                if (strName == "." || strName == "..")
                    continue;
                const std::string strPath = strDir + "\\" + strName;
                if (sFind.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    RemoveTree(strPath);
                else
                    DeleteFileA(strPath.c_str());
            } while (FindNextFileA(h, &sFind));
            FindClose(h);
        }
        RemoveDirectoryA(strDir.c_str());
    }
    std::string m_strDir;
};

} // namespace

TEST_F(WinKernelUtils, WorkDebugAndProfileFolders)
{
    EXPECT_EQ(std::string(KoRobotUtils::GetWorkDir()), KoWinExeFolder());
    char szOut[256];
    KoRobotUtils::MakeWorkFilePath("a.ini", szOut);
    EXPECT_EQ(std::string(szOut), KoWinExeFolder() + "\\a.ini");

    KoRobotUtils::SetDebugDir("E:\\Logs");
    EXPECT_STREQ(KoRobotUtils::GetDebugDir(), "E:\\Logs");
    // An empty folder name falls back to "Debug" beside the program and creates that folder.
    KoRobotUtils::SetDebugDir("");
    const std::string strDebug = KoWinExeFolder() + "\\Debug";
    EXPECT_EQ(std::string(KoRobotUtils::GetDebugDir()), strDebug);
    EXPECT_NE(GetFileAttributesA(strDebug.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // Removed so the program's folder is left as it was; this succeeds only while the folder is
    // empty.
    RemoveDirectoryA(strDebug.c_str());

    const std::string strProfile = KoRobotUtils::GetProfileDir();
    // Checked first so that substr below cannot throw; "\KoQMRobot" is 10 characters.
    ASSERT_GE(strProfile.size(), 10u);
    EXPECT_EQ(strProfile.substr(strProfile.size() - 10), "\\KoQMRobot");
    EXPECT_NE(GetFileAttributesA(strProfile.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    KoRobotUtils::MakeProfile("p.ini", szOut);
    EXPECT_EQ(std::string(szOut), strProfile + "\\p.ini");

    // A composed path that does not fit is the empty text.
    KoRobotUtils::MakeWorkFilePath(std::string(300, 'n').c_str(), szOut);
    // szOut holds 256 bytes, which a 300-character name alone exceeds.
    EXPECT_STREQ(szOut, "");
}

TEST_F(WinKernelUtils, FilesAreTestedReadWrittenAndFound)
{
    const std::string strFile = m_strDir + "\\data.bin";
    // A zero length is refused, and the next line shows that no file was created by it.
    EXPECT_EQ(KoRobotUtils::WriteFile(strFile.c_str(), "abc", 0, false), -1);
    EXPECT_EQ(KoRobotUtils::IsFileExist(strFile.c_str(), 0), -1);
    ASSERT_EQ(KoRobotUtils::WriteFile(strFile.c_str(), "hello\r\nworld", 12, false), 0);
    // The shorter second write (11 bytes after 12) must truncate: a size of 12 below would mean it
    // was written over the old bytes.
    ASSERT_EQ(KoRobotUtils::WriteFile(strFile.c_str(), "new\ncontent", 11, false), 0);
    EXPECT_EQ(KoRobotUtils::IsFileExist(strFile.c_str(), 0), 0);
    // A folder does not count as an existing file.
    EXPECT_EQ(KoRobotUtils::IsFileExist(m_strDir.c_str(), 0), -1);
    EXPECT_EQ(KoRobotUtils::GetFileSize(strFile.c_str()), 11u);
    EXPECT_EQ(KoRobotUtils::GetFileSize(m_strDir.c_str()), 0u);

    int nLength = 0;
    // A null buffer only asks for the length.
    ASSERT_EQ(KoRobotUtils::ReadFile(strFile.c_str(), nullptr, &nLength), 0);
    EXPECT_EQ(nLength, 11);
    std::vector<char> buffer(11);
    ASSERT_EQ(KoRobotUtils::ReadFile(strFile.c_str(), buffer.data(), &nLength), 0);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "new\ncontent"); // untranslated bytes
    nLength = 5;
    // A buffer of 5 is smaller than the 11-byte file, so the read is refused.
    EXPECT_EQ(KoRobotUtils::ReadFile(strFile.c_str(), buffer.data(), &nLength), -1);
    Write(m_strDir + "\\empty.bin", "");
    nLength = 77;
    EXPECT_EQ(KoRobotUtils::ReadFile((m_strDir + "\\empty.bin").c_str(), nullptr, &nLength), -1);
    // An empty file fails and leaves the length untouched.
    EXPECT_EQ(nLength, 77);

    // A depth-first search that skips names with a leading dot.
    CreateDirectoryA((m_strDir + "\\sub").c_str(), nullptr);
    Write(m_strDir + "\\a.txt", "a");
    Write(m_strDir + "\\.hidden.txt", "h");
    Write(m_strDir + "\\sub\\b.TXT", "b");
    Write(m_strDir + "\\sub\\c.log", "c");
    std::vector<std::string> vecFiles;
    // "txt" matches b.TXT regardless of case, skips c.log and the dot-named file; the sort is
    // there because the search order is not fixed.
    KoRobotUtils::FindFile(m_strDir.c_str(), "txt", vecFiles);
    std::sort(vecFiles.begin(), vecFiles.end());
    EXPECT_EQ(vecFiles, (std::vector<std::string>{m_strDir + "\\a.txt", m_strDir + "\\sub\\b.TXT"}));
    // The list is not cleared between calls, so the second search appends its 2 hits to the first
    // 2.
    KoRobotUtils::FindFile(m_strDir.c_str(), "txt", vecFiles);
    EXPECT_EQ(vecFiles.size(), 4u);

    EXPECT_TRUE(KoRobotUtils::MatchWildcard("Report.TXT", "*.txt"));
    // The pattern must cover the whole name, not a prefix.
    EXPECT_FALSE(KoRobotUtils::MatchWildcard("report.txt.bak", "*.txt"));
    EXPECT_FALSE(KoRobotUtils::MatchWildcard(nullptr, "*"));
}

// A write changes the content and nothing else: a second hard link sees the
// new content, and the file keeps its attributes.
TEST_F(WinKernelUtils, WriteFileKeepsTheFileWhatItWas)
{
    const std::string strFirst = m_strDir + "\\first.bin";
    const std::string strSecond = m_strDir + "\\second.bin";
    Write(strFirst, "old content");
    ASSERT_TRUE(CreateHardLinkA(strSecond.c_str(), strFirst.c_str(), nullptr));
    ASSERT_EQ(KoRobotUtils::WriteFile(strFirst.c_str(), "new", 3, false), 0);
    EXPECT_EQ(ReadAll(strFirst), "new");
    // Both names share one file, so the write went into that file rather than putting a new one in
    // its place under the first name.
    EXPECT_EQ(ReadAll(strSecond), "new");

    const std::string strHidden = m_strDir + "\\hidden.bin";
    Write(strHidden, "old");
    ASSERT_TRUE(SetFileAttributesA(strHidden.c_str(), FILE_ATTRIBUTE_HIDDEN));
    ASSERT_EQ(KoRobotUtils::WriteFile(strHidden.c_str(), "new content", 11, false), 0);
    EXPECT_EQ(ReadAll(strHidden), "new content");
    const DWORD nAttributes = GetFileAttributesA(strHidden.c_str());
    ASSERT_NE(nAttributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(nAttributes & FILE_ATTRIBUTE_HIDDEN, 0u);

    // A read-only file is not written, by either way.
    const std::string strLocked = m_strDir + "\\locked.bin";
    Write(strLocked, "old");
    ASSERT_TRUE(SetFileAttributesA(strLocked.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(KoRobotUtils::WriteFile(strLocked.c_str(), "new", 3, false), -1);
    EXPECT_EQ(ReadAll(strLocked), "old");
    // Cleared so that TearDown's DeleteFileA, which fails on a read-only file, can remove it.
    SetFileAttributesA(strLocked.c_str(), FILE_ATTRIBUTE_NORMAL);

    // Nothing is left beside the files.
    WIN32_FIND_DATAA sFind;
    HANDLE hFind = FindFirstFileA((m_strDir + "\\.kotmp*").c_str(), &sFind);
    EXPECT_EQ(hFind, INVALID_HANDLE_VALUE);
    // The handle is closed only when the search found something.
    if (hFind != INVALID_HANDLE_VALUE)
        FindClose(hFind);
}

TEST_F(WinKernelUtils, DatedFileNamesSkipTakenNames)
{
    char szFirst[256];
    KoRobotUtils::MakeValidFile(m_strDir.c_str(), "trace", "log", szFirst);
    SYSTEMTIME sNow;
    GetLocalTime(&sNow);
    char szExpected[256];
    std::snprintf(szExpected, sizeof(szExpected), "%s\\trace_%04d_%02d_%02d_0.log", m_strDir.c_str(), sNow.wYear,
                  sNow.wMonth, sNow.wDay);
    // The first free name carries today's date and counter 0.
    ASSERT_STREQ(szFirst, szExpected);
    Write(szFirst, "x");
    char szSecond[256];
    KoRobotUtils::MakeValidFile(m_strDir.c_str(), "trace", "log", szSecond);
    std::string strSecond = szExpected;
    // The last five characters are "0.log", so this swaps the counter digit 0 for 1; it holds only
    // while the counter has one digit.
    strSecond.replace(strSecond.size() - 5, 1, "1");
    EXPECT_EQ(std::string(szSecond), strSecond);
}

TEST_F(WinKernelUtils, IniValuesThroughThePlatformProfileFunctions)
{
    const std::string strIni = m_strDir + "\\test.ini";
    const char* szIni = strIni.c_str();
    Write(strIni, "[Motor1]\r\nId=7\r\nBig=70000\r\nText=abc\r\nEmpty=\r\n[A\\B]\r\nC=5\r\n[Net]\r\nAddr/Port=9\r\n"
                  "[]\r\nPort=3\r\n");
    EXPECT_EQ(KoRobotIniFileUtils::GetIntValue("Motor1/Id", szIni, -1), 7);
    // Names are matched without regard to case, and with no '/' the backslash splits section from
    // key.
    EXPECT_EQ(KoRobotIniFileUtils::GetIntValue("motor1\\id", szIni, -1), 7);
    // With a '/' present the backslash stays inside the section name "A\B".
    EXPECT_EQ(KoRobotIniFileUtils::GetIntValue("A\\B/C", szIni, -1), 5);
    // The split is at the first '/', so the key is "Addr/Port" in section Net.
    EXPECT_EQ(KoRobotIniFileUtils::GetIntValue("Net/Addr/Port", szIni, -1), 9);
    // 70000 does not fit a short: 70000 - 65536 = 4464.
    EXPECT_EQ(KoRobotIniFileUtils::GetShortValue("Motor1/Big", szIni, 0), 4464);
    EXPECT_EQ(KoRobotIniFileUtils::GetIntValue("Motor1/Missing", szIni, -4), -4);
    // An empty key, like a missing separator on the next line, yields the default.
    EXPECT_EQ(KoRobotIniFileUtils::GetIntValue("Motor1/", szIni, -2), -2);
    EXPECT_EQ(KoRobotIniFileUtils::GetIntValue("Motor1", szIni, -3), -3);
    // Text that is not a number reads as 0, while an empty value falls back to the default.
    EXPECT_FLOAT_EQ(KoRobotIniFileUtils::GetFloatValue("Motor1/Text", szIni, 2.5f), 0.0f);
    EXPECT_FLOAT_EQ(KoRobotIniFileUtils::GetFloatValue("Motor1/Empty", szIni, 2.5f), 2.5f);
    EXPECT_EQ(KoRobotIniFileUtils::GetStringValue("Motor1/Text", szIni, "d"), "abc");
    // A null default comes back as the empty string.
    EXPECT_EQ(KoRobotIniFileUtils::GetStringValue("Motor1/None", szIni, nullptr), "");

    ASSERT_EQ(KoRobotIniFileUtils::SetBoolValue("Flags/On", szIni, true), 0);
    EXPECT_TRUE(KoRobotIniFileUtils::GetBoolValue("Flags/On", szIni, false));
    ASSERT_EQ(KoRobotIniFileUtils::SetIntValue("Flags/Count", szIni, -12), 0);
    EXPECT_EQ(KoRobotIniFileUtils::GetIntValue("Flags/Count", szIni, 0), -12);
    ASSERT_EQ(KoRobotIniFileUtils::SetStringValue("Flags/Name", szIni, "left arm"), 0);
    EXPECT_EQ(KoRobotIniFileUtils::GetStringValue("Flags/Name", szIni, ""), "left arm");
    // Writing null deletes the key, so the next read returns its default.
    ASSERT_EQ(KoRobotIniFileUtils::SetStringValue("Flags/Name", szIni, nullptr), 0);
    EXPECT_EQ(KoRobotIniFileUtils::GetStringValue("Flags/Name", szIni, "gone"), "gone");
    // A true bool is stored as the text 1.
    EXPECT_NE(ReadAll(strIni).find("On=1"), std::string::npos);
    // A name without a key part is refused.
    EXPECT_EQ(KoRobotIniFileUtils::SetIntValue("Flags", szIni, 1), -1);

    // Line breaks in a value or a name would write other keys into the file.
    const std::string strBefore = ReadAll(strIni);
    EXPECT_EQ(KoRobotIniFileUtils::SetStringValue("Flags/Name", szIni, "x\r\n[Evil]\r\nk=v"), -1);
    EXPECT_EQ(KoRobotIniFileUtils::SetStringValue("Flags/Na\nme", szIni, "x"), -1);
    EXPECT_EQ(KoRobotIniFileUtils::SetIntValue("Fl\rags/Count", szIni, 1), -1);
    // The refused writes left the file byte for byte unchanged.
    EXPECT_EQ(ReadAll(strIni), strBefore);

    // A write the platform refuses is reported.
    EXPECT_EQ(KoRobotIniFileUtils::SetIntValue("Flags/Count", (m_strDir + "\\no\\such\\dir\\x.ini").c_str(), 1), -1);
}
