/*
 * Checks the file helpers from the inner utilities against a real scratch directory and against
 * fixed strings. For each test the fixture makes a fresh directory holding a readable file, a file
 * of mode 0000 and a subdirectory, and removes all of them afterwards. The existence checks run
 * from case tables. They expect -10 for a null or empty path, and -11 for a path that is the wrong
 * kind or lacks the asked access. The name and formatting tests need no fixture; they check how
 * far each helper may write into its output buffer.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "KoRobotMovementInnerUtils.h"
#include "KoRobotMovementPrint.h"

using namespace KoRobotMovementInnerUtils;

namespace
{

// A scratch directory with one readable file, one file nobody may read or
// run, and one subdirectory.
class FileUtilsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        const char* szTmp = std::getenv("TMPDIR");
        // An empty TMPDIR is treated like an unset one, so the template falls back to /tmp instead
        // of being placed at the filesystem root.
        std::string szTemplate = std::string(szTmp != nullptr && szTmp[0] != '\0' ? szTmp : "/tmp") +
                                 "/KoFileUtilsTest.XXXXXX";
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, terminated copy
        // rather than the std::string's own buffer.
        std::vector<char> vName(szTemplate.begin(), szTemplate.end());
        vName.push_back('\0');
        ASSERT_NE(mkdtemp(vName.data()), nullptr);
        m_szDir = vName.data();
        m_szFile = m_szDir + "/firmware.bin";
        m_szLocked = m_szDir + "/locked.bin";
        m_szSubDir = m_szDir + "/sub";
        Touch(m_szFile, 0644);
        // Touch writes the content before it applies the mode, so even the 0000 file gets its four
        // bytes.
        Touch(m_szLocked, 0000);
        ASSERT_EQ(mkdir(m_szSubDir.c_str(), 0755), 0);
    }

    void TearDown() override
    {
        // Files and the subdirectory go first because rmdir only removes empty directories.
        std::remove(m_szFile.c_str());
        std::remove(m_szLocked.c_str());
        rmdir(m_szSubDir.c_str());
        rmdir(m_szDir.c_str());
    }

    static void Touch(const std::string& szPath, mode_t nMode)
    {
        FILE* pFile = std::fopen(szPath.c_str(), "wb");
        ASSERT_NE(pFile, nullptr);
        std::fputs("data", pFile);
        std::fclose(pFile);
        ASSERT_EQ(chmod(szPath.c_str(), nMode), 0);
    }

    std::string m_szDir, m_szFile, m_szLocked, m_szSubDir;
};

} // namespace

TEST_F(FileUtilsTest, IsFileExistAcceptsOnlyRegularFilesWithTheAskedAccess)
{
    struct SCase
    {
        const char* szName;
        const char* szPath;
        int nMode;
        int nExpected;
    };
    const std::string szMissing = m_szDir + "/missing.bin";
    // Mode 0 asks only whether the file exists, so the locked file passes with it; a directory
    // fails even when only read access is asked.
    const SCase sCases[] = {
        {"null path", nullptr, 0, -10},
        {"empty path", "", 0, -10},
        {"missing file", szMissing.c_str(), 0, -11},
        {"directory", m_szSubDir.c_str(), 0, -11},
        {"directory with read mode", m_szSubDir.c_str(), R_OK, -11},
        {"existing file", m_szFile.c_str(), 0, 0},
        {"readable file with read mode", m_szFile.c_str(), R_OK, 0},
        {"file without execute permission", m_szFile.c_str(), X_OK, -11},
        {"file nobody may read, mode 0", m_szLocked.c_str(), 0, 0},
    };
    for (const SCase& sCase : sCases)
    {
        SCOPED_TRACE(sCase.szName);
        EXPECT_EQ(IsFileExist(sCase.szPath, sCase.nMode), sCase.nExpected);
    }
    // Called without a mode, the existing file gives 0, the same as the explicit mode 0 case.
    EXPECT_EQ(IsFileExist(m_szFile.c_str()), 0);
    // The superuser may read any file, so this case only holds for others.
    if (geteuid() != 0)
    {
        EXPECT_EQ(IsFileExist(m_szLocked.c_str(), R_OK), -11);
    }
}

TEST_F(FileUtilsTest, DoesDirExistAcceptsOnlyDirectories)
{
    const std::string szMissing = m_szDir + "/missing";
    EXPECT_EQ(DoesDirExist(nullptr), -10);
    EXPECT_EQ(DoesDirExist(""), -10);
    EXPECT_EQ(DoesDirExist(m_szSubDir.c_str()), 0);
    EXPECT_EQ(DoesDirExist(m_szSubDir.c_str(), R_OK), 0);
    EXPECT_EQ(DoesDirExist(m_szFile.c_str()), -11);
    EXPECT_EQ(DoesDirExist(szMissing.c_str()), -11);
}

TEST(FileUtils, GetPureNameTakesThePartAfterTheLastSeparatorOfEitherKind)
{
    struct SCase
    {
        const char* szPath;
        int nExpected;
        const char* szName;
    };
    // Both '/' and '\\' split the path, and the last one wins. A trailing separator gives an empty
    // name with success. A path with no separator, or an empty path, returns -1 and leaves the
    // output as it was.
    const SCase sCases[] = {
        {"C:\\a\\b.txt", 0, "b.txt"},
        {"/opt/fw\\sub/hand.bin", 0, "hand.bin"},
        {"/opt/fw/sub\\hand.bin", 0, "hand.bin"},
        {"dir/", 0, ""},
        {"/", 0, ""},
        {"hand.bin", -1, "untouched"},
        {"", -1, "untouched"},
    };
    for (const SCase& sCase : sCases)
    {
        SCOPED_TRACE(sCase.szPath);
        char szOut[256];
        // The output is refilled for each case so that a -1 result can prove nothing was written.
        std::strcpy(szOut, "untouched");
        EXPECT_EQ(GetPureName(sCase.szPath, szOut), sCase.nExpected);
        EXPECT_STREQ(szOut, sCase.szName);
    }
    char szOut[256] = "untouched";
    EXPECT_EQ(GetPureName(nullptr, szOut), -1);
    EXPECT_STREQ(szOut, "untouched");
}

TEST(FileUtils, GetPureNameNeverWritesMoreThan256Bytes)
{
    // The 300 bytes of 'x' make any write past byte 256 visible.
    std::vector<char> vOut(300, 'x');
    std::string szPath = "/fw/" + std::string(255, 'n');
    EXPECT_EQ(GetPureName(szPath.c_str(), vOut.data()), 0);
    EXPECT_EQ(std::string(vOut.data()), std::string(255, 'n'));

    std::fill(vOut.begin(), vOut.end(), 'x');
    szPath = "/fw/" + std::string(256, 'n'); // 256 characters and the terminator do not fit
    EXPECT_EQ(GetPureName(szPath.c_str(), vOut.data()), 0);
    // A 256-character name still returns 0, but it leaves an empty string and no byte from 256 on
    // changes.
    EXPECT_EQ(vOut[0], '\0');
    for (size_t i = 256; i < vOut.size(); ++i)
        ASSERT_EQ(vOut[i], 'x') << "byte " << i;
}

TEST(FileUtils, KoSprintfLeavesTheEmptyStringWhenTheTextDoesNotFit)
{
    char szBuffer[20];
    std::memset(szBuffer, 'x', sizeof(szBuffer));
    // The 20-character text needs 21 bytes with its terminator, more than the 16 allowed, so the
    // result is empty and bytes 16 to 19 keep their 'x'.
    _kosprintf(szBuffer, 16, "%s", "twenty characters!!!");
    EXPECT_STREQ(szBuffer, "");
    for (size_t i = 16; i < sizeof(szBuffer); ++i)
        EXPECT_EQ(szBuffer[i], 'x');

    // Fifteen characters and the terminator exactly fill the 16 bytes, so this text fits whole.
    _kosprintf(szBuffer, 16, "%s", "fifteen chars!!");
    EXPECT_STREQ(szBuffer, "fifteen chars!!");
    _kosprintf(szBuffer, 16, "Motor%d", 12);
    EXPECT_STREQ(szBuffer, "Motor12");

    szBuffer[0] = 'y';
    _kosprintf(szBuffer, 0, "%d", 1); // no room at all: nothing written
    EXPECT_EQ(szBuffer[0], 'y');
}
