// These tests change the process's current directory, so they live in their
// own executable and put the directory back after each test.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <cctype>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "IKoRobotDataValue.h"
#include "KoRobotDataValuePool.h"
#include "KoRobotUtils.h"
#include "KoTestTempDir.h"

namespace
{

class UtilsDirTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char szCwd[PATH_MAX];
        ASSERT_NE(nullptr, getcwd(szCwd, sizeof(szCwd)));
        m_strOldCwd = szCwd;
        ASSERT_TRUE(m_dir.IsValid());
        ASSERT_EQ(0, chdir(m_dir.Path().c_str()));
        // What the load hook does, run here after the change of directory.
        KoRobotUtils::Init();
        KoRobotUtils::SetDebugDir("");
    }

    void TearDown() override
    {
        KoRobotUtils::SetDebugDir("");
        KoRobotUtils::Destroy();
        EXPECT_EQ(0, chdir(m_strOldCwd.c_str()));
    }

    static std::string Compose(void (*pMake)(const char*, char*), const char* szName)
    {
        char szOut[KoRobotUtils::KO_PATH_SIZE] = "untouched";
        pMake(szName, szOut);
        return szOut;
    }

    std::string m_strOldCwd;
    CKoTestTempDir m_dir;
};

}  // namespace

TEST_F(UtilsDirTest, WorkAndDebugDirectoriesFollowTheDirectoryAtLoad)
{
    EXPECT_EQ(m_dir.Path(), KoRobotUtils::GetWorkDir());
    EXPECT_EQ(m_dir.Join("a.ini"), Compose(KoRobotUtils::MakeWorkFilePath, "a.ini"));

    EXPECT_FALSE(KoTestIsDir(m_dir.Join("Debug")));
    EXPECT_EQ(m_dir.Join("Debug"), KoRobotUtils::GetDebugDir());
    EXPECT_TRUE(KoTestIsDir(m_dir.Join("Debug")));
    EXPECT_EQ(m_dir.Join("Debug/trace.log"), Compose(KoRobotUtils::MakeDebugFile, "trace.log"));

    // A directory that is set is taken as it is: neither tested nor created.
    const std::string strLogs = m_dir.Join("Logs");
    KoRobotUtils::SetDebugDir(strLogs.c_str());
    EXPECT_EQ(strLogs, KoRobotUtils::GetDebugDir());
    EXPECT_EQ(strLogs + "/x.log", Compose(KoRobotUtils::MakeDebugFile, "x.log"));
    EXPECT_FALSE(KoTestExists(strLogs));

    // Clearing it brings the default back, and recreates it.
    ASSERT_EQ(0, rmdir(m_dir.Join("Debug").c_str()));
    KoRobotUtils::SetDebugDir("");
    EXPECT_EQ(m_dir.Join("Debug"), KoRobotUtils::GetDebugDir());
    EXPECT_TRUE(KoTestIsDir(m_dir.Join("Debug")));
}

// The profile folder is fixed by the first call that can read the current
// directory; a call that cannot leaves it open for the next one.
TEST_F(UtilsDirTest, ProfileDirectoryComesFromTheCurrentDirectoryAtFirstUse)
{
    CKoTestTempDir gone;
    ASSERT_TRUE(gone.IsValid());
    ASSERT_EQ(0, chdir(gone.Path().c_str()));
    ASSERT_EQ(0, rmdir(gone.Path().c_str()));
    EXPECT_STREQ("", KoRobotUtils::GetProfileDir());
    EXPECT_EQ("", Compose(KoRobotUtils::MakeProfile, "p.ini"));

    CKoTestTempDir later;
    ASSERT_TRUE(later.IsValid());
    ASSERT_EQ(0, chdir(later.Path().c_str()));
    EXPECT_EQ(later.Join("KoQMRobot"), KoRobotUtils::GetProfileDir());
    EXPECT_TRUE(KoTestIsDir(later.Join("KoQMRobot")));
    EXPECT_EQ(later.Join("KoQMRobot/p.ini"), Compose(KoRobotUtils::MakeProfile, "p.ini"));

    // Cached from now on, whatever the current directory.
    ASSERT_EQ(0, chdir(m_dir.Path().c_str()));
    EXPECT_EQ(later.Join("KoQMRobot"), KoRobotUtils::GetProfileDir());
}

// A process whose current directory cannot be read has no work directory;
// nothing is then composed or created under the filesystem root.
TEST_F(UtilsDirTest, WithoutAWorkDirectoryNothingIsComposed)
{
    CKoTestTempDir gone;
    ASSERT_TRUE(gone.IsValid());
    ASSERT_EQ(0, chdir(gone.Path().c_str()));
    ASSERT_EQ(0, rmdir(gone.Path().c_str()));
    // A second load of the library, this time from the vanished directory.
    KoRobotUtils::Destroy();
    KoRobotUtils::Init();

    EXPECT_STREQ("", KoRobotUtils::GetWorkDir());
    EXPECT_STREQ("", KoRobotUtils::GetDebugDir());
    EXPECT_EQ("", Compose(KoRobotUtils::MakeWorkFilePath, "a.ini"));
    EXPECT_EQ("", Compose(KoRobotUtils::MakeDebugFile, "a.log"));
    char szOut[KoRobotUtils::KO_PATH_SIZE] = "untouched";
    KoRobotUtils::MakeValidFile(nullptr, "trace", "log", szOut);
    EXPECT_STREQ("", szOut);

    // An explicit debug directory still works.
    KoRobotUtils::SetDebugDir(m_dir.Path().c_str());
    EXPECT_EQ(m_dir.Join("a.log"), Compose(KoRobotUtils::MakeDebugFile, "a.log"));
}

TEST_F(UtilsDirTest, ComposedPathsStayInsideTheirBuffers)
{
    const size_t nRoom = KoRobotUtils::KO_PATH_SIZE - 1 - m_dir.Path().size() - 1;
    const std::string strFits(nRoom, 'n');
    const std::string strTooLong(nRoom + 1, 'n');
    EXPECT_EQ(m_dir.Join(strFits), Compose(KoRobotUtils::MakeWorkFilePath, strFits.c_str()));
    EXPECT_EQ("", Compose(KoRobotUtils::MakeWorkFilePath, strTooLong.c_str()));
    EXPECT_EQ("", Compose(KoRobotUtils::MakeWorkFilePath, std::string(1000, 'n').c_str()));
    EXPECT_EQ("", Compose(KoRobotUtils::MakeDebugFile, std::string(1000, 'n').c_str()));
    EXPECT_EQ("", Compose(KoRobotUtils::MakeWorkFilePath, nullptr));

    // A name is text, never a format.
    EXPECT_EQ(m_dir.Join("%s%n%d.ini"), Compose(KoRobotUtils::MakeWorkFilePath, "%s%n%d.ini"));

    // Writing nowhere is harmless.
    KoRobotUtils::MakeWorkFilePath("a.ini", nullptr);
    KoRobotUtils::MakeValidFile(nullptr, "trace", "log", nullptr);
}

// The dated name counts up past every name that anything already occupies:
// a file, a folder, a link, even a link to nothing.
TEST_F(UtilsDirTest, DatedFileNameSkipsEveryTakenName)
{
    auto makeNext = [&](const char* szDir) {
        char szOut[KoRobotUtils::KO_PATH_SIZE] = "untouched";
        KoRobotUtils::MakeValidFile(szDir, "trace", "log", szOut);
        return std::string(szOut);
    };
    // Splits "<dir>/trace_YYYY_MM_DD_<n>.log" into its date and its counter;
    // -1 when the name has another shape.
    auto split = [&](const std::string& strPath, std::string& strDate) {
        const std::string strPrefix = m_dir.Join("trace_");
        const std::string strSuffix = ".log";
        if (strPath.compare(0, strPrefix.size(), strPrefix) != 0 || strPath.size() < strPrefix.size() + 11 + 1 + 4 ||
            strPath.compare(strPath.size() - strSuffix.size(), strSuffix.size(), strSuffix) != 0)
            return -1;
        strDate = strPath.substr(strPrefix.size(), 11);
        for (size_t i = 0; i < strDate.size(); ++i)
        {
            const bool bSeparator = i == 4 || i == 7 || i == 10;
            if (bSeparator ? strDate[i] != '_' : !std::isdigit(static_cast<unsigned char>(strDate[i])))
                return -1;
        }
        const std::string strCounter =
            strPath.substr(strPrefix.size() + 11, strPath.size() - strPrefix.size() - 11 - strSuffix.size());
        if (strCounter.empty() || strCounter.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        return std::stoi(strCounter);
    };

    std::string strName = makeNext(m_dir.Path().c_str());
    std::string strDate;
    ASSERT_EQ(0, split(strName, strDate)) << strName;
    EXPECT_FALSE(KoTestExists(strName));
    // The work directory stands in for a missing directory.
    EXPECT_EQ(strName, makeNext(nullptr));

    using FTake = bool (*)(const std::string&);
    const FTake takers[] = {
        [](const std::string& s) { return KoTestWriteText(s, "x"); },
        [](const std::string& s) { return mkdir(s.c_str(), 0755) == 0; },
        [](const std::string& s) { return symlink("elsewhere", s.c_str()) == 0; },
    };
    int nCounter = 0;
    for (FTake take : takers)
    {
        ASSERT_TRUE(take(strName)) << strName;
        const std::string strNext = makeNext(m_dir.Path().c_str());
        std::string strNextDate;
        const int nNext = split(strNext, strNextDate);
        // A run over midnight starts the new day's count afresh.
        EXPECT_EQ(strNextDate == strDate ? nCounter + 1 : 0, nNext) << strNext;
        EXPECT_FALSE(KoTestExists(strNext));
        strName = strNext;
        strDate = strNextDate;
        nCounter = nNext;
    }

    char szOut[KoRobotUtils::KO_PATH_SIZE] = "untouched";
    KoRobotUtils::MakeValidFile(std::string(300, 'd').c_str(), "trace", "log", szOut);
    EXPECT_STREQ("", szOut);
    std::strcpy(szOut, "untouched");
    KoRobotUtils::MakeValidFile(m_dir.Path().c_str(), nullptr, "log", szOut);
    EXPECT_STREQ("", szOut);
}

// The load hook's start-up gives the library its one value pool; the unload
// hook's shut-down takes it away again.
TEST_F(UtilsDirTest, StartUpCreatesOneValuePoolAndShutDownDeletesIt)
{
    CKoRobotDataValuePool* pPool = KoQueryDataValuePool();
    ASSERT_NE(nullptr, pPool);
    IKoRobotDataValue* pValue = nullptr;
    ASSERT_EQ(0, KoCreateRobotIntData(42, &pValue));
    KoRefRelease(&pValue);

    // Starting up again keeps the pool instead of replacing (and leaking) it.
    KoRobotUtils::Init();
    EXPECT_EQ(pPool, KoQueryDataValuePool());

    KoRobotUtils::Destroy();
    EXPECT_EQ(nullptr, KoQueryDataValuePool());
    EXPECT_EQ(-1, KoCreateRobotIntData(42, &pValue));
    EXPECT_EQ(nullptr, pValue);

    // A further start-up brings a pool back for TearDown's shut-down.
    KoRobotUtils::Init();
    EXPECT_NE(nullptr, KoQueryDataValuePool());
}
