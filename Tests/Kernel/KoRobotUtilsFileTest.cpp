#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KoRobotUtils.h"
#include "KoTestFifo.h"
#include "KoTestTempDir.h"
#include "KoTestWatchdog.h"

namespace
{

class UtilsFileTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.IsValid()); }

    std::vector<std::string> ListDir() const
    {
        std::vector<std::string> vecNames;
        if (DIR* pDir = opendir(m_dir.Path().c_str()))
        {
            while (const dirent* pEntry = readdir(pDir))
            {
                if (std::strcmp(pEntry->d_name, ".") != 0 && std::strcmp(pEntry->d_name, "..") != 0)
                    vecNames.emplace_back(pEntry->d_name);
            }
            closedir(pDir);
        }
        std::sort(vecNames.begin(), vecNames.end());
        return vecNames;
    }

    CKoTestTempDir m_dir;
};

std::string Pattern(size_t nSize)
{
    std::string strData(nSize, '\0');
    for (size_t i = 0; i < nSize; ++i)
        strData[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return strData;
}

}  // namespace

TEST_F(UtilsFileTest, WholeFileRoundTripKeepsEveryByte)
{
    const std::vector<std::string> vecPayloads = {
        std::string("x"),
        std::string("\0\0\0", 3),
        std::string("line1\r\nline2\n\r\0end", 19),
        Pattern(4096 + 7),
        Pattern(1 << 20),
    };
    const std::string strPath = m_dir.Join("data.bin");
    for (const std::string& strData : vecPayloads)
    {
        SCOPED_TRACE(strData.size());
        ASSERT_EQ(0, KoRobotUtils::WriteFile(strPath.c_str(), strData.data(),
                                             static_cast<unsigned int>(strData.size()), false));
        EXPECT_EQ(strData.size(), KoRobotUtils::GetFileSize(strPath.c_str()));

        int nLength = -1;
        ASSERT_EQ(0, KoRobotUtils::ReadFile(strPath.c_str(), nullptr, &nLength));
        ASSERT_EQ(static_cast<int>(strData.size()), nLength);

        std::string strRead(strData.size(), '\x5A');
        ASSERT_EQ(0, KoRobotUtils::ReadFile(strPath.c_str(), &strRead[0], &nLength));
        EXPECT_EQ(static_cast<int>(strData.size()), nLength);
        EXPECT_TRUE(strRead == strData);
    }
    EXPECT_EQ(std::vector<std::string>{"data.bin"}, ListDir());
    // Shorter content replaces longer content completely.
    ASSERT_EQ(0, KoRobotUtils::WriteFile(strPath.c_str(), "x", 1, true));
    EXPECT_EQ("x", KoTestReadText(strPath));

    // A file name as long as the file system allows can be replaced as well.
    const std::string strLongName = m_dir.Join(std::string(255, 'n'));
    ASSERT_EQ(0, KoRobotUtils::WriteFile(strLongName.c_str(), "first", 5, false));
    ASSERT_EQ(0, KoRobotUtils::WriteFile(strLongName.c_str(), "second", 6, false));
    EXPECT_EQ("second", KoTestReadText(strLongName));
}

TEST_F(UtilsFileTest, ReadFileTreatsTheLengthAsCapacity)
{
    const std::string strPath = m_dir.Join("ten.bin");
    ASSERT_TRUE(KoTestWriteText(strPath, "0123456789"));

    // A buffer one byte short: refused, and not a byte is written into it.
    std::vector<char> vecBuffer(32, '#');
    int nLength = 9;
    EXPECT_EQ(-1, KoRobotUtils::ReadFile(strPath.c_str(), vecBuffer.data(), &nLength));
    EXPECT_EQ(9, nLength);
    EXPECT_EQ(std::vector<char>(32, '#'), vecBuffer);

    // A buffer without a stated size is refused as well.
    EXPECT_EQ(-1, KoRobotUtils::ReadFile(strPath.c_str(), vecBuffer.data(), nullptr));

    // A larger buffer gets the file and the count; the rest stays as it was.
    nLength = 32;
    ASSERT_EQ(0, KoRobotUtils::ReadFile(strPath.c_str(), vecBuffer.data(), &nLength));
    EXPECT_EQ(10, nLength);
    EXPECT_EQ("0123456789", std::string(vecBuffer.data(), 10));
    EXPECT_EQ('#', vecBuffer[10]);
}

TEST_F(UtilsFileTest, ReadFileRefusesWhatIsNoReadableFile)
{
    const std::string strEmpty = m_dir.Join("empty.bin");
    ASSERT_TRUE(KoTestWriteText(strEmpty, ""));
    const std::string strSub = m_dir.Join("sub");
    ASSERT_EQ(0, mkdir(strSub.c_str(), 0755));

    const struct
    {
        const char* szName;
        const char* szPath;
    } cases[] = {
        {"null path", nullptr},
        {"empty path", ""},
        {"missing file", "/nonexistent/korobot/none.bin"},
        {"empty file", strEmpty.c_str()},
        {"directory", strSub.c_str()},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szName);
        char buffer[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
        int nLength = 77;
        EXPECT_EQ(-1, KoRobotUtils::ReadFile(c.szPath, nullptr, &nLength));
        EXPECT_EQ(77, nLength);
        nLength = sizeof(buffer);
        EXPECT_EQ(-1, KoRobotUtils::ReadFile(c.szPath, buffer, &nLength));
        EXPECT_EQ(static_cast<int>(sizeof(buffer)), nLength);
        EXPECT_EQ(0, std::memcmp(buffer, "########", 8));
    }
}

// A FIFO has no content to measure, and opening it would wait for a writer
// that may never come.
TEST_F(UtilsFileTest, ReadFileRefusesAFifoWithoutWaitingForAWriter)
{
    const std::string strFifo = m_dir.Join("fifo");
    ASSERT_EQ(0, mkfifo(strFifo.c_str(), 0600));
    int nResult = 0;
    int nLength = 77;
    EXPECT_TRUE(KoTestReturnsWithoutAWriter(strFifo, [&]() {
        nResult = KoRobotUtils::ReadFile(strFifo.c_str(), nullptr, &nLength);
    }));
    EXPECT_EQ(-1, nResult);
    EXPECT_EQ(77, nLength);
}

TEST_F(UtilsFileTest, ReadFileReportsAFileThatCannotBeOpened)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root opens files regardless of their read permission";
    const std::string strPath = m_dir.Join("locked.bin");
    ASSERT_TRUE(KoTestWriteText(strPath, "secret"));
    ASSERT_EQ(0, chmod(strPath.c_str(), 0));
    char buffer[16] = {};
    int nLength = sizeof(buffer);
    EXPECT_EQ(-1, KoRobotUtils::ReadFile(strPath.c_str(), buffer, &nLength));
}

TEST_F(UtilsFileTest, WriteFileRefusesMissingArgumentsAndCreatesNothing)
{
    const std::string strPath = m_dir.Join("out.bin");
    EXPECT_EQ(-1, KoRobotUtils::WriteFile(strPath.c_str(), "abc", 0, false));
    EXPECT_EQ(-1, KoRobotUtils::WriteFile(strPath.c_str(), nullptr, 3, false));
    EXPECT_EQ(-1, KoRobotUtils::WriteFile(nullptr, "abc", 3, false));
    EXPECT_EQ(-1, KoRobotUtils::WriteFile("", "abc", 3, false));
    // The folder does not exist, so the file cannot be opened.
    EXPECT_EQ(-1, KoRobotUtils::WriteFile(m_dir.Join("missing/out.bin").c_str(), "abc", 3, false));
    // A directory is not replaced by a file.
    ASSERT_EQ(0, mkdir(m_dir.Join("sub").c_str(), 0755));
    EXPECT_EQ(-1, KoRobotUtils::WriteFile(m_dir.Join("sub").c_str(), "abc", 3, false));
    EXPECT_EQ(std::vector<std::string>{"sub"}, ListDir());
}

// A write that fails half-way (here: the file-size limit, which binds root
// as well) reports the failure, keeps the old content and leaves no
// temporary file behind.
TEST_F(UtilsFileTest, FailedWriteKeepsTheOldContent)
{
    const std::string strPath = m_dir.Join("keep.bin");
    ASSERT_EQ(0, KoRobotUtils::WriteFile(strPath.c_str(), "old content", 11, false));

    struct rlimit oldLimit;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &oldLimit));
    void (*pOldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit smallLimit = oldLimit;
    smallLimit.rlim_cur = 64;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &smallLimit));

    const std::string strLarge = Pattern(4096);
    const int nResult = KoRobotUtils::WriteFile(strPath.c_str(), strLarge.data(),
                                                static_cast<unsigned int>(strLarge.size()), false);

    setrlimit(RLIMIT_FSIZE, &oldLimit);
    std::signal(SIGXFSZ, pOldHandler);

    EXPECT_EQ(-1, nResult);
    EXPECT_EQ("old content", KoTestReadText(strPath));
    EXPECT_EQ(std::vector<std::string>{"keep.bin"}, ListDir());
}

TEST_F(UtilsFileTest, WriteFileKeepsLinksAndPermissions)
{
    const std::string strTarget = m_dir.Join("target.bin");
    const std::string strLink = m_dir.Join("link.bin");
    ASSERT_EQ(0, KoRobotUtils::WriteFile(strTarget.c_str(), "one", 3, false));
    ASSERT_EQ(0, chmod(strTarget.c_str(), 0640));
    ASSERT_EQ(0, symlink("target.bin", strLink.c_str()));

    ASSERT_EQ(0, KoRobotUtils::WriteFile(strLink.c_str(), "two", 3, false));

    struct stat st;
    ASSERT_EQ(0, lstat(strLink.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ("two", KoTestReadText(strTarget));
    ASSERT_EQ(0, stat(strTarget.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777u);
}

TEST_F(UtilsFileTest, ExistenceAndSizeLookOnlyAtRegularFiles)
{
    const std::string strFile = m_dir.Join("plain.txt");
    ASSERT_TRUE(KoTestWriteText(strFile, "12345"));
    ASSERT_EQ(0, chmod(strFile.c_str(), 0644));
    const std::string strSub = m_dir.Join("sub");
    ASSERT_EQ(0, mkdir(strSub.c_str(), 0755));
    const std::string strLink = m_dir.Join("link.txt");
    ASSERT_EQ(0, symlink("plain.txt", strLink.c_str()));
    const std::string strDangling = m_dir.Join("dangling.txt");
    ASSERT_EQ(0, symlink("gone.txt", strDangling.c_str()));

    const struct
    {
        const char* szName;
        const char* szPath;
        int nMode;
        int nExpected;
    } cases[] = {
        {"regular file", strFile.c_str(), 0, 0},
        {"readable file", strFile.c_str(), 4, 0},
        {"read and write", strFile.c_str(), 6, 0},
        // No execute bit: refused even for root.
        {"not executable", strFile.c_str(), 1, -1},
        {"link to a file", strLink.c_str(), 0, 0},
        {"dangling link", strDangling.c_str(), 0, -1},
        {"directory", strSub.c_str(), 0, -1},
        {"missing", "/nonexistent/korobot/none", 0, -1},
        {"empty path", "", 0, -1},
        {"null path", nullptr, 0, -1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szName);
        EXPECT_EQ(c.nExpected, KoRobotUtils::IsFileExist(c.szPath, c.nMode));
    }

    EXPECT_EQ(5u, KoRobotUtils::GetFileSize(strFile.c_str()));
    EXPECT_EQ(5u, KoRobotUtils::GetFileSize(strLink.c_str()));
    EXPECT_NE(0u, KoRobotUtils::GetFileSize(strSub.c_str()));
    EXPECT_EQ(0u, KoRobotUtils::GetFileSize(m_dir.Join("none").c_str()));
    EXPECT_EQ(0u, KoRobotUtils::GetFileSize(nullptr));
}

TEST_F(UtilsFileTest, ExistenceHonoursMissingReadPermission)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root is granted read access whatever the file's permission bits";
    const std::string strFile = m_dir.Join("locked.txt");
    ASSERT_TRUE(KoTestWriteText(strFile, "x"));
    ASSERT_EQ(0, chmod(strFile.c_str(), 0));
    EXPECT_EQ(0, KoRobotUtils::IsFileExist(strFile.c_str(), 0));
    EXPECT_EQ(-1, KoRobotUtils::IsFileExist(strFile.c_str(), 4));
}

TEST(UtilsPathTest, PurePathAndNameSplitAtTheLastSeparatorOfEitherKind)
{
    const struct
    {
        const char* szPath;
        int nResult;
        const char* szDir;
        const char* szName;
    } cases[] = {
        {"C:\\a\\b.txt", 0, "C:\\a", "b.txt"},
        {"/srv/run/a.ini", 0, "/srv/run", "a.ini"},
        {"a/b\\c", 0, "a/b", "c"},
        {"a\\b/c", 0, "a\\b", "c"},
        {"\\x", 0, "", "x"},
        {"dir/", 0, "dir", ""},
        {"report.txt", -1, "untouched", "untouched"},
        {"", -1, "untouched", "untouched"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szPath);
        char szDir[KoRobotUtils::KO_PATH_SIZE] = "untouched";
        char szName[KoRobotUtils::KO_PATH_SIZE] = "untouched";
        EXPECT_EQ(c.nResult, KoRobotUtils::GetPurePath(c.szPath, szDir));
        EXPECT_EQ(c.nResult, KoRobotUtils::GetPureName(c.szPath, szName));
        EXPECT_STREQ(c.szDir, szDir);
        EXPECT_STREQ(c.szName, szName);
    }
}

TEST(UtilsPathTest, PurePathAndNameStayInsideTheirBuffers)
{
    const std::string strLongDir = "/" + std::string(300, 'd');
    const std::string strLongName = "/" + std::string(300, 'n');
    char szOut[KoRobotUtils::KO_PATH_SIZE] = "untouched";
    EXPECT_EQ(-1, KoRobotUtils::GetPurePath((strLongDir + "/a.txt").c_str(), szOut));
    EXPECT_STREQ("", szOut);
    std::strcpy(szOut, "untouched");
    EXPECT_EQ(-1, KoRobotUtils::GetPureName(("/dir" + strLongName).c_str(), szOut));
    EXPECT_STREQ("", szOut);

    // The longest parts that fit.
    const std::string strDir255 = std::string(255, 'd');
    EXPECT_EQ(0, KoRobotUtils::GetPurePath((strDir255 + "/a").c_str(), szOut));
    EXPECT_EQ(strDir255, szOut);
    EXPECT_EQ(0, KoRobotUtils::GetPureName(("a/" + strDir255).c_str(), szOut));
    EXPECT_EQ(strDir255, szOut);

    EXPECT_EQ(-1, KoRobotUtils::GetPurePath(nullptr, szOut));
    EXPECT_EQ(-1, KoRobotUtils::GetPureName("a/b", nullptr));
}

TEST(UtilsPathTest, WildcardsMatchLikeFileNamePatterns)
{
    const struct
    {
        const char* szName;
        const char* szPattern;
        bool bMatch;
    } cases[] = {
        {"a.txt", "*.txt", true},
        {"a.txt", "a.txt", true},
        {"a1.txt", "a?.txt", true},
        {"a12.txt", "a?.txt", false},
        {"a.log", "*.txt", false},
        {"a.txt.bak", "*.txt", false},
        {"b.txt", "[ab].txt", true},
        {"a.txt", nullptr, false},
        {nullptr, "*", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.szName ? c.szName : "(null)") + " ~ " + (c.szPattern ? c.szPattern : "(null)"));
        EXPECT_EQ(c.bMatch, KoRobotUtils::MatchWildcard(c.szName, c.szPattern));
    }
}

TEST_F(UtilsFileTest, FindFileListsMatchingFilesOfOneFolder)
{
    ASSERT_EQ(0, mkdir(m_dir.Join("sub").c_str(), 0755));
    for (const char* szName : {"a.txt", "b.log", ".hidden.txt", "sub/c.txt"})
        ASSERT_TRUE(KoTestWriteText(m_dir.Join(szName), "x"));
    // Neither a folder whose name matches nor a link is a file of the folder.
    ASSERT_EQ(0, mkdir(m_dir.Join("folder.txt").c_str(), 0755));
    ASSERT_EQ(0, symlink("a.txt", m_dir.Join("link.txt").c_str()));

    std::vector<std::string> vecFiles = {"kept"};
    KoRobotUtils::FindFile(m_dir.Path().c_str(), "txt", vecFiles);
    ASSERT_FALSE(vecFiles.empty());
    EXPECT_EQ("kept", vecFiles.front());
    std::vector<std::string> vecFound(vecFiles.begin() + 1, vecFiles.end());
    std::sort(vecFound.begin(), vecFound.end());
    EXPECT_EQ((std::vector<std::string>{m_dir.Join(".hidden.txt"), m_dir.Join("a.txt")}), vecFound);

    // Found paths are appended, never replacing what the vector held.
    KoRobotUtils::FindFile(m_dir.Path().c_str(), "txt", vecFiles);
    EXPECT_EQ(5u, vecFiles.size());

    std::vector<std::string> vecLogs;
    KoRobotUtils::FindFile(m_dir.Path().c_str(), "log", vecLogs);
    EXPECT_EQ(std::vector<std::string>{m_dir.Join("b.log")}, vecLogs);

    std::vector<std::string> vecNone;
    KoRobotUtils::FindFile(m_dir.Join("missing").c_str(), "txt", vecNone);
    KoRobotUtils::FindFile(nullptr, "txt", vecNone);
    KoRobotUtils::FindFile(m_dir.Path().c_str(), nullptr, vecNone);
    EXPECT_TRUE(vecNone.empty());
}
