/*
 * Tests the INI helpers in KoRobotIniFileUtils against files in a directory held by the fixture.
 * Each test writes kSample or its own text to test.ini, then calls getters with a "section/key"
 * path and a default, or setters that return 0 on success and -1 on refusal. Together the tests
 * fix how a path splits into section and key and how typed getters parse text. They also check
 * that setters keep other entries, links and file modes, refuse text that would read back as other
 * entries, refuse a FIFO without blocking, and keep every value under concurrent writers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KoRobotIniFileUtils.h"
#include "KoTestFifo.h"
#include "KoTestTempDir.h"
#include "KoTestWatchdog.h"

namespace
{

// Google Test builds a new fixture for each test, so each test has its own m_dir and path. SetUp
// does not create the file, so a setter test can start with no file at all.
class IniFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed assertion in SetUp stops the test before its body runs, so no test touches a
        // path in an invalid directory.
        ASSERT_TRUE(m_dir.IsValid());
        m_strFile = m_dir.Join("test.ini");
    }

    // The pointer points into m_strFile, so it stays valid only while the fixture lives and
    // m_strFile is not reassigned.
    const char* File() const { return m_strFile.c_str(); }

    CKoTestTempDir m_dir;
    std::string m_strFile;
};

// Top comes before any header and so sits in the unnamed section. The section name "A\B" and the
// key "Addr/Port" test where a path splits. The Values entries cover overflow, sign, trailing
// text, a non-number and empty text.
const char kSample[] =
    "; robot settings\n"
    "Top=5\n"
    "[Motor1]\n"
    "Id=11\n"
    "[Global]\n"
    "Count=22\n"
    "[A\\B]\n"
    "C=33\n"
    "[Net]\n"
    "Addr/Port=44\n"
    "[Values]\n"
    "Short=70000\n"
    "Negative=-12\n"
    "Trailing=12abc\n"
    "Word=abc\n"
    "Empty=\n"
    "Float=1.5\n"
    "Flag=7\n"
    "Off=0\n";

}  // namespace

TEST_F(IniFileTest, FirstArgumentSplitsIntoSectionAndKey)
{
    ASSERT_TRUE(KoTestWriteText(m_strFile, kSample));
    const struct
    {
        const char* szPath;
        int nExpected;
    } cases[] = {
        {"Motor1/Id", 11},
        {"motor1/ID", 11},  // names compare without regard to case
        {"Global\\Count", 22},
        {"A\\B/C", 33},  // a '/' anywhere wins over an earlier '\'
        {"Net/Addr/Port", 44},
        {"/Top", 5},  // the unnamed section before the first header
        {"Motor1/Missing", -1},
        {"Nowhere/Id", -1},
        {"Motor1/", -1},
        {"Motor1", -1},
        {"", -1},
        {nullptr, -1},
    };
    for (const auto& c : cases)
    {
        // SCOPED_TRACE names the failing path, with "(null)" in place of a null pointer.
        SCOPED_TRACE(c.szPath != nullptr ? c.szPath : "(null)");
        EXPECT_EQ(c.nExpected, KoRobotIniFileUtils::GetIntValue(c.szPath, File(), -1));
    }
    // A null file name, an absent file and a directory in place of the file all give the default.
    EXPECT_EQ(-1, KoRobotIniFileUtils::GetIntValue("Motor1/Id", nullptr, -1));
    EXPECT_EQ(-1, KoRobotIniFileUtils::GetIntValue("Motor1/Id", m_dir.Join("none.ini").c_str(), -1));
    EXPECT_EQ(-1, KoRobotIniFileUtils::GetIntValue("Motor1/Id", m_dir.Path().c_str(), -1));
}

TEST_F(IniFileTest, TypedGettersReadValuesAsTheOtherPlatformDoes)
{
    ASSERT_TRUE(KoTestWriteText(m_strFile, kSample));
    using namespace KoRobotIniFileUtils;

    // 70000 − 65536 = 4464, so the value wraps once in 16 bits.
    EXPECT_EQ(4464, GetShortValue("Values/Short", File(), 9));  // the low 16 bits of 70000
    EXPECT_EQ(-12, GetShortValue("Values/Negative", File(), 9));
    EXPECT_EQ(9, GetShortValue("Values/Missing", File(), 9));

    // Parsing stops at the first non-digit. "12abc" gives 12 and "abc" gives 0; only an empty
    // value falls back to the default 9.
    EXPECT_EQ(12, GetIntValue("Values/Trailing", File(), 9));
    EXPECT_EQ(0, GetIntValue("Values/Word", File(), 9));
    EXPECT_EQ(9, GetIntValue("Values/Empty", File(), 9));

    // Flag=7 reads as true and Off=0 as false, so any non-zero integer counts as true. A missing
    // key gives the default, whichever it is.
    EXPECT_TRUE(GetBoolValue("Values/Flag", File(), false));
    EXPECT_FALSE(GetBoolValue("Values/Off", File(), true));
    EXPECT_TRUE(GetBoolValue("Values/Missing", File(), true));
    EXPECT_FALSE(GetBoolValue("Values/Missing", File(), false));

    EXPECT_FLOAT_EQ(1.5f, GetFloatValue("Values/Float", File(), 9.0f));
    EXPECT_FLOAT_EQ(0.0f, GetFloatValue("Values/Word", File(), 9.0f));  // present but no number
    EXPECT_FLOAT_EQ(9.0f, GetFloatValue("Values/Empty", File(), 9.0f));
    // "Values" has no '/', so there is no key to look up and the default comes back.
    EXPECT_FLOAT_EQ(9.0f, GetFloatValue("Values", File(), 9.0f));

    EXPECT_EQ("abc", GetStringValue("Values/Word", File(), "x"));
    EXPECT_EQ("", GetStringValue("Values/Empty", File(), "x"));
    EXPECT_EQ("x", GetStringValue("Values/Missing", File(), "x"));
    // A null default yields an empty string.
    EXPECT_EQ("", GetStringValue("Values/Missing", File(), nullptr));
    EXPECT_EQ("x", GetStringValue("NoSeparator", File(), "x"));
}

TEST_F(IniFileTest, StringValuesAreCutTo255Characters)
{
    // Both a stored value and a default of 300 characters come back cut to their first 255.
    const std::string strLong(300, 'v');
    ASSERT_TRUE(KoTestWriteText(m_strFile, "[S]\nLong=" + strLong + "\n"));
    EXPECT_EQ(strLong.substr(0, 255), KoRobotIniFileUtils::GetStringValue("S/Long", File(), "x"));
    EXPECT_EQ(strLong.substr(0, 255), KoRobotIniFileUtils::GetStringValue("S/Missing", File(), strLong.c_str()));
}

TEST_F(IniFileTest, SettersWriteValuesThatReadBack)
{
    using namespace KoRobotIniFileUtils;
    // The file does not exist yet: the first setter creates it.
    ASSERT_EQ(0, SetBoolValue("Robot/Enabled", File(), true));
    ASSERT_EQ(0, SetIntValue("Robot/Speed", File(), -250));
    // A leading '/' writes into the unnamed section, the one before the first header.
    ASSERT_EQ(0, SetIntValue("/Top", File(), 1));

    EXPECT_TRUE(GetBoolValue("Robot/Enabled", File(), false));
    EXPECT_EQ(-250, GetIntValue("Robot/Speed", File(), 0));
    EXPECT_EQ(1, GetIntValue("/Top", File(), 0));
    const std::string strText = KoTestReadText(m_strFile);
    EXPECT_NE(std::string::npos, strText.find("Enabled=1")) << strText;
    EXPECT_NE(std::string::npos, strText.find("Speed=-250")) << strText;

    // Updating a key keeps its neighbours, comments and the key's own spelling.
    ASSERT_TRUE(KoTestWriteText(m_strFile, kSample));
    ASSERT_EQ(0, SetBoolValue("motor1/ID", File(), false));
    // The path splits at its first '/', so the key "Addr/Port" is updated in place.
    ASSERT_EQ(0, SetIntValue("Net/Addr/Port", File(), 8088));
    EXPECT_EQ(0, GetIntValue("Motor1/Id", File(), -1));
    EXPECT_EQ(8088, GetIntValue("Net/Addr/Port", File(), -1));
    EXPECT_EQ(22, GetIntValue("Global/Count", File(), -1));
    EXPECT_EQ(33, GetIntValue("A\\B/C", File(), -1));
    EXPECT_EQ("abc", GetStringValue("Values/Word", File(), ""));
    const std::string strUpdated = KoTestReadText(m_strFile);
    EXPECT_NE(std::string::npos, strUpdated.find("; robot settings")) << strUpdated;
    EXPECT_NE(std::string::npos, strUpdated.find("\nId=0\n")) << strUpdated;
}

// Setters write the whole file the way WriteFile does, so an INI file kept
// behind a symbolic link or under a second hard link stays that file.
TEST_F(IniFileTest, SettersKeepLinkedFilesLinked)
{
    using namespace KoRobotIniFileUtils;
    ASSERT_TRUE(KoTestWriteText(m_strFile, kSample));
    ASSERT_EQ(0, chmod(m_strFile.c_str(), 0600));
    const std::string strSymlink = m_dir.Join("current.ini");
    const std::string strHardLink = m_dir.Join("copy.ini");
    // The link target is relative, so it resolves to test.ini in the same directory.
    ASSERT_EQ(0, symlink("test.ini", strSymlink.c_str()));
    ASSERT_EQ(0, link(m_strFile.c_str(), strHardLink.c_str()));

    // Writing through the symlink must change test.ini. The lstat below checks that the link
    // itself is still a link.
    ASSERT_EQ(0, SetIntValue("Global/Count", strSymlink.c_str(), 23));
    ASSERT_EQ(0, SetBoolValue("Robot/Enabled", m_strFile.c_str(), true));

    struct stat st;
    ASSERT_EQ(0, lstat(strSymlink.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(0, stat(m_strFile.c_str(), &st));
    EXPECT_EQ(2u, st.st_nlink);
    EXPECT_EQ(0600u, st.st_mode & 07777u);
    EXPECT_EQ(23, GetIntValue("Global/Count", strHardLink.c_str(), -1));
    EXPECT_TRUE(GetBoolValue("Robot/Enabled", strHardLink.c_str(), false));
}

// Names and values that would make the file read back with other sections
// or keys are refused before anything is written.
TEST_F(IniFileTest, SettersRefuseTextThatWouldInjectEntries)
{
    ASSERT_TRUE(KoTestWriteText(m_strFile, kSample));
    const char* cases[] = {
        "Motor1/Id\nEvil=1",
        "Motor1/Id\r[Evil]",
        "Motor1/Id=2",
        "Motor1/[Evil]",
        "Motor1/;hidden",
        "Motor1/#hidden",
        "Motor1\n[Evil]/Id",
        "Motor1]x/Id",
        // Blanks around a name are dropped when the file is read back, so
        // the name would turn into a header or a comment, or not be found.
        "Motor1/ [Evil]",
        "Motor1/\t;hidden",
        "Motor1/ Id",
        "Motor1/Id ",
        " Motor1/Id",
        "Motor1 /Id",
        "Motor1/ ",
        "Motor1/",
        "Motor1",
        "",
        nullptr,
    };
    for (const char* szPath : cases)
    {
        SCOPED_TRACE(szPath != nullptr ? szPath : "(null)");
        EXPECT_EQ(-1, KoRobotIniFileUtils::SetIntValue(szPath, File(), 1));
        EXPECT_EQ(-1, KoRobotIniFileUtils::SetBoolValue(szPath, File(), true));
    }
    // A byte-for-byte match with kSample shows that no refused call wrote anything.
    EXPECT_EQ(kSample, KoTestReadText(m_strFile));
    EXPECT_EQ(-1, KoRobotIniFileUtils::SetIntValue("Motor1/Id", nullptr, 1));
}

TEST_F(IniFileTest, SettersReportWritesThatDoNotHappen)
{
    EXPECT_EQ(-1, KoRobotIniFileUtils::SetIntValue("S/K", m_dir.Join("missing/test.ini").c_str(), 1));
    // A directory in place of the file, and an empty name on the next line, must both fail.
    EXPECT_EQ(-1, KoRobotIniFileUtils::SetIntValue("S/K", m_dir.Path().c_str(), 1));
    EXPECT_EQ(-1, KoRobotIniFileUtils::SetBoolValue("S/K", "", true));
    EXPECT_FALSE(KoTestExists(m_dir.Join("missing")));
}

// A FIFO in place of the file is no INI file: getters give their default
// and setters refuse, without waiting for a writer that may never come.
TEST_F(IniFileTest, FifoInPlaceOfTheFileIsRefusedWithoutWaiting)
{
    const std::string strFifo = m_dir.Join("fifo.ini");
    // A blocking open of a FIFO for reading waits until a writer opens it. The helper checks that
    // each call returns even though no writer comes.
    ASSERT_EQ(0, mkfifo(strFifo.c_str(), 0600));
    int nRead = 0;
    EXPECT_TRUE(KoTestReturnsWithoutAWriter(strFifo, [&]() {
        nRead = KoRobotIniFileUtils::GetIntValue("S/K", strFifo.c_str(), 7);
    }));
    // The getter returned its default, 7, rather than reading the FIFO.
    EXPECT_EQ(7, nRead);
    int nWrite = 0;
    EXPECT_TRUE(KoTestReturnsWithoutAWriter(strFifo, [&]() {
        nWrite = KoRobotIniFileUtils::SetIntValue("S/K", strFifo.c_str(), 1);
    }));
    EXPECT_EQ(-1, nWrite);
}

// Each setter reads, changes and replaces the whole file; writers on several
// threads must not lose each other's values.
TEST_F(IniFileTest, ConcurrentSettersKeepEveryValue)
{
    // 4 threads × 25 keys give 100 distinct keys, each with value t*100+k; for example thread 2,
    // key 7 stores 207.
    constexpr int kThreads = 4;
    constexpr int kKeysPerThread = 25;
    std::vector<std::thread> threads;
    std::vector<int> results(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([this, t, &results] {
            for (int k = 0; k < kKeysPerThread; ++k)
            {
                const std::string strPath = "T" + std::to_string(t) + "/K" + std::to_string(k);
                // OR-ing the results leaves 0 only if every call returned 0. A single -1 makes the
                // thread's result non-zero.
                results[t] |= KoRobotIniFileUtils::SetIntValue(strPath.c_str(), File(), t * 100 + k);
            }
        });
    }
    // Every writer is joined before any read, so the checks see the final file.
    for (std::thread& thread : threads)
        thread.join();

    for (int t = 0; t < kThreads; ++t)
    {
        EXPECT_EQ(0, results[t]);
        for (int k = 0; k < kKeysPerThread; ++k)
        {
            const std::string strPath = "T" + std::to_string(t) + "/K" + std::to_string(k);
            // If one setter's whole-file rewrite overwrote another's, the lost key reads back as
            // -1.
            EXPECT_EQ(t * 100 + k, KoRobotIniFileUtils::GetIntValue(strPath.c_str(), File(), -1)) << strPath;
        }
    }
}
