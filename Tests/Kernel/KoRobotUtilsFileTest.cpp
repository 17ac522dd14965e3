/*
 * Tests the KoRobotUtils file helpers against a real temporary folder: whole-file writes and
 * reads, size and existence queries, path splitting, wildcard matching and folder search. The
 * UtilsFileTest fixture gives each test its own CKoTestTempDir. ListDir lets a test check that a
 * call added or left no entry beside the file it touched. Checks that depend on an ordinary user's
 * permissions run inside KoTestRunAsUser. There each check that fails returns its own small
 * nonzero code, and the parent test prints that code. Pattern supplies deterministic binary
 * payloads that hold every byte value.
 */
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
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KoRobotUtils.h"
#include "KoTestAsUser.h"
#include "KoTestFifo.h"
#include "KoTestTempDir.h"
#include "KoTestWatchdog.h"

namespace
{

class UtilsFileTest : public ::testing::Test
{
protected:
    // Stops the test before its body runs if the temporary folder could not be made, since every
    // path below is built from it.
    void SetUp() override { ASSERT_TRUE(m_dir.IsValid()); }

    std::vector<std::string> ListDir() const { return ListDir(m_dir.Path()); }

    // Returns the entry names of strDir without "." and "..". They are sorted so that comparisons
    // with an expected vector do not depend on readdir's order. A folder that cannot be opened
    // yields an empty vector.
    static std::vector<std::string> ListDir(const std::string& strDir)
    {
        std::vector<std::string> vecNames;
        if (DIR* pDir = opendir(strDir.c_str()))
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

    // Each test's private folder. Tests that drop to a user chmod it to 0755 first so the user can
    // reach the files inside.
    CKoTestTempDir m_dir;
};

// Byte i is (i*131+7) mod 256, so bytes 0, 1 and 2 are 7, 138 and 13. 131 is odd, so every run of
// 256 bytes holds each value once, zero included. A truncated, shifted or text-converted copy
// therefore cannot compare equal.
std::string Pattern(size_t nSize)
{
    std::string strData(nSize, '\0');
    for (size_t i = 0; i < nSize; ++i)
        strData[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return strData;
}

}  // namespace

// Every payload goes to the same path, so the later rounds also replace a file of a different
// size. The sizes cover one byte, embedded zeros, mixed CR/LF, a page plus 7 bytes and 1 MiB.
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
        // With a null buffer ReadFile only reports the size: it stores the file length in nLength
        // and returns 0.
        ASSERT_EQ(0, KoRobotUtils::ReadFile(strPath.c_str(), nullptr, &nLength));
        ASSERT_EQ(static_cast<int>(strData.size()), nLength);

        // Pre-filled with a nonzero byte so that positions ReadFile failed to write cannot match
        // the all-zero payload by chance.
        std::string strRead(strData.size(), '\x5A');
        ASSERT_EQ(0, KoRobotUtils::ReadFile(strPath.c_str(), &strRead[0], &nLength));
        EXPECT_EQ(static_cast<int>(strData.size()), nLength);
        EXPECT_TRUE(strRead == strData);
    }
    // After five replacements only data.bin may remain, so no temporary or partial file may
    // survive any write.
    EXPECT_EQ(std::vector<std::string>{"data.bin"}, ListDir());
    // Shorter content replaces longer content completely.
    ASSERT_EQ(0, KoRobotUtils::WriteFile(strPath.c_str(), "x", 1, true));
    EXPECT_EQ("x", KoTestReadText(strPath));

    // A file name as long as the file system allows can be replaced as well.
    const std::string strLongName = m_dir.Join(std::string(255, 'n'));
    // 255 characters is the usual name limit of Linux file systems, so no longer name derived from
    // this one could be created in the same folder.
    ASSERT_EQ(0, KoRobotUtils::WriteFile(strLongName.c_str(), "first", 5, false));
    ASSERT_EQ(0, KoRobotUtils::WriteFile(strLongName.c_str(), "second", 6, false));
    EXPECT_EQ("second", KoTestReadText(strLongName));
}

// *nLength goes in as the buffer's capacity. It is changed to the number of bytes read only when
// the read succeeds.
TEST_F(UtilsFileTest, ReadFileTreatsTheLengthAsCapacity)
{
    const std::string strPath = m_dir.Join("ten.bin");
    ASSERT_TRUE(KoTestWriteText(strPath, "0123456789"));

    // A buffer one byte short: refused, and not a byte is written into it.
    std::vector<char> vecBuffer(32, '#');
    // A capacity of 9 against the 10-byte file.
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
    // The '#' must survive at index 10, so ReadFile copies exactly the file's length and adds no
    // terminator.
    EXPECT_EQ('#', vecBuffer[10]);
}

// Each case runs twice, once as a size query with a null buffer and once as a real read. Both must
// return -1 and leave nLength and the buffer as they were. An empty file counts as unreadable, so
// success never comes with a length of 0.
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
    // The expectation holds only if the lambda returns while nothing has the FIFO open for
    // writing. A ReadFile that blocked in open would fail here instead of hanging the suite.
    EXPECT_TRUE(KoTestReturnsWithoutAWriter(strFifo, [&]() {
        nResult = KoRobotUtils::ReadFile(strFifo.c_str(), nullptr, &nLength);
    }));
    EXPECT_EQ(-1, nResult);
    EXPECT_EQ(77, nLength);
}

// Mode 0 removes every permission bit, but root bypasses those checks. That is why the reads must
// run as a dropped user.
TEST_F(UtilsFileTest, ReadFileReportsAFileThatCannotBeOpened)
{
    if (!KoTestCanRunAsUser())
        GTEST_SKIP() << "running as root and there is no unprivileged account to drop to";
    const std::string strPath = m_dir.Join("locked.bin");
    ASSERT_TRUE(KoTestWriteText(strPath, "secret"));
    ASSERT_EQ(0, chmod(strPath.c_str(), 0));
    // The folder must be searchable by the dropped user; otherwise the call would fail on the path
    // rather than on the file's own mode.
    ASSERT_EQ(0, chmod(m_dir.Path().c_str(), 0755));
    const char* szPath = strPath.c_str();
    // szPath points into strPath, which lives until the child has finished. The lambda returns 0
    // or the code of the first failed check.
    const SKoTestChildResult sChild = KoTestRunAsUser([szPath]() {
        char buffer[16] = {};
        int nLength = sizeof(buffer);
        if (KoRobotUtils::ReadFile(szPath, buffer, &nLength) != -1)
            return 1;
        if (nLength != static_cast<int>(sizeof(buffer)))
            return 2;
        nLength = 77;
        if (KoRobotUtils::ReadFile(szPath, nullptr, &nLength) != -1 || nLength != 77)
            return 3;
        return 0;
    });
    ASSERT_TRUE(sChild.bRan) << sChild.strWhy;
    // 1: the read succeeded; 2: the length was changed; 3: the size query
    // succeeded or changed the length.
    EXPECT_EQ(0, sChild.nResult) << sChild.strWhy;
}

// Each refused call must create nothing. The listing at the end may hold only the folder this test
// made itself.
TEST_F(UtilsFileTest, WriteFileRefusesMissingArgumentsAndCreatesNothing)
{
    const std::string strPath = m_dir.Join("out.bin");
    // A zero length is refused like missing data, so WriteFile cannot produce an empty file.
    EXPECT_EQ(-1, KoRobotUtils::WriteFile(strPath.c_str(), "abc", 0, false));
    EXPECT_EQ(-1, KoRobotUtils::WriteFile(strPath.c_str(), nullptr, 3, false));
    EXPECT_EQ(-1, KoRobotUtils::WriteFile(nullptr, "abc", 3, false));
    EXPECT_EQ(-1, KoRobotUtils::WriteFile("", "abc", 3, false));
    // The folder does not exist, so the file cannot be opened.
    EXPECT_EQ(-1, KoRobotUtils::WriteFile(m_dir.Join("missing/out.bin").c_str(), "abc", 3, false));
    // A directory is not replaced by a file.
    ASSERT_EQ(0, mkdir(m_dir.Join("sub").c_str(), 0755));
    // sub must remain a directory. The listing below also shows that no temporary file was left
    // beside it.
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

    // RLIMIT_FSIZE caps how far this process may grow a file. A soft limit of 64 bytes leaves the
    // existing 11 bytes valid but stops the 4096-byte write part way.
    struct rlimit oldLimit;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &oldLimit));
    // Going past the limit raises SIGXFSZ, whose default action ends the process. Ignoring it
    // makes the write fail with an error instead.
    void (*pOldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit smallLimit = oldLimit;
    smallLimit.rlim_cur = 64;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &smallLimit));

    const std::string strLarge = Pattern(4096);
    const int nResult = KoRobotUtils::WriteFile(strPath.c_str(), strLarge.data(),
                                                static_cast<unsigned int>(strLarge.size()), false);

    // Limit and handler are restored before any EXPECT, so neither gtest's output nor a failing
    // check runs under the 64-byte cap.
    setrlimit(RLIMIT_FSIZE, &oldLimit);
    std::signal(SIGXFSZ, pOldHandler);

    EXPECT_EQ(-1, nResult);
    EXPECT_EQ("old content", KoTestReadText(strPath));
    // keep.bin alone shows that the partly written data left no file behind.
    EXPECT_EQ(std::vector<std::string>{"keep.bin"}, ListDir());
}

// A write changes the content and nothing else: a link stays a link, a
// second hard link sees the new content, the mode and the owner stay, and a
// writable file in a folder the writer may not change is still written, as
// a shell redirection would. Rows marked as a user's write run in a child
// that has dropped root, since root may write into any folder.
TEST_F(UtilsFileTest, WriteFileKeepsTheFileWhatItWas)
{
    // Snapshot of lstat/stat results. For a symbolic link, bLink comes from lstat and the other
    // fields describe the target.
    struct SFile
    {
        bool bExists = false;
        ino_t nInode = 0;
        nlink_t nLinks = 0;
        uid_t nOwner = 0;
        mode_t nMode = 0;
        bool bLink = false;
    };
    // For a missing path only bExists is false. For a dangling link, bExists and bLink are true
    // while the numeric fields stay 0.
    const auto Look = [](const std::string& strPath) {
        SFile sFile;
        struct stat st;
        if (lstat(strPath.c_str(), &st) != 0)
            return sFile;
        sFile.bExists = true;
        sFile.bLink = S_ISLNK(st.st_mode);
        if (sFile.bLink && stat(strPath.c_str(), &st) != 0)
            return sFile;
        sFile.nInode = st.st_ino;
        sFile.nLinks = st.st_nlink;
        sFile.nOwner = st.st_uid;
        // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so
        // the result compares directly with 0600.
        sFile.nMode = st.st_mode & 07777;
        return sFile;
    };
    // Used only when running as root, as the owner of a file that root then writes.
    const passwd* pNobody = getpwnam("nobody");
    const bool bRoot = geteuid() == 0;
    // Lets a dropped user reach the case folders created inside.
    ASSERT_EQ(0, chmod(m_dir.Path().c_str(), 0755));

    struct SCase
    {
        const char* szWhat;
        // Builds the case in its folder; returns the path to write.
        std::function<std::string(const std::string&)> fnSetUp;
        bool bAsUser;
        // Checks the folder after the write of "new content".
        std::function<void(const std::string&)> fnCheck;
    };
    std::vector<SCase> vecCases = {
        {"a file of mode 0600 keeps its mode",
         [&](const std::string& strDir) {
             EXPECT_TRUE(KoTestWriteText(strDir + "/secret.bin", "old"));
             EXPECT_EQ(0, chmod((strDir + "/secret.bin").c_str(), 0600));
             return strDir + "/secret.bin";
         },
         false,
         [&](const std::string& strDir) {
             EXPECT_EQ(0600u, Look(strDir + "/secret.bin").nMode);
         }},
        {"a hard-linked file stays one file under both names",
         [&](const std::string& strDir) {
             EXPECT_TRUE(KoTestWriteText(strDir + "/a.bin", "old"));
             // A second name for the same inode. A write that put a new file in place of a.bin
             // would leave b.bin with "old" and a link count of 1.
             EXPECT_EQ(0, link((strDir + "/a.bin").c_str(), (strDir + "/b.bin").c_str()));
             return strDir + "/a.bin";
         },
         false,
         [&](const std::string& strDir) {
             const SFile sA = Look(strDir + "/a.bin");
             const SFile sB = Look(strDir + "/b.bin");
             EXPECT_EQ(sA.nInode, sB.nInode);
             EXPECT_EQ(2u, sA.nLinks);
             EXPECT_EQ("new content", KoTestReadText(strDir + "/b.bin"));
         }},
        {"a symbolic link stays a link and its target keeps its mode",
         [&](const std::string& strDir) {
             EXPECT_TRUE(KoTestWriteText(strDir + "/target.bin", "old"));
             EXPECT_EQ(0, chmod((strDir + "/target.bin").c_str(), 0640));
             // The relative target resolves against the link's own folder.
             EXPECT_EQ(0, symlink("target.bin", (strDir + "/link.bin").c_str()));
             return strDir + "/link.bin";
         },
         false,
         [&](const std::string& strDir) {
             EXPECT_TRUE(Look(strDir + "/link.bin").bLink);
             EXPECT_EQ("new content", KoTestReadText(strDir + "/target.bin"));
             EXPECT_EQ(0640u, Look(strDir + "/target.bin").nMode);
         }},
        {"a link to a missing file creates the file it names",
         [&](const std::string& strDir) {
             // The link dangles, since made.bin does not exist yet. This is why the final listing
             // comparison removes made.bin.
             EXPECT_EQ(0, symlink("made.bin", (strDir + "/link.bin").c_str()));
             return strDir + "/link.bin";
         },
         false,
         [&](const std::string& strDir) {
             EXPECT_TRUE(Look(strDir + "/link.bin").bLink);
             EXPECT_EQ("new content", KoTestReadText(strDir + "/made.bin"));
         }},
        {"a user's write to a writable file in a read-only folder",
         [&](const std::string& strDir) {
             EXPECT_TRUE(KoTestWriteText(strDir + "/open.bin", "old content that is longer"));
             EXPECT_EQ(0, chmod((strDir + "/open.bin").c_str(), 0666));
             // 0555 forbids the user to create or rename entries in the folder, so the new content
             // has to go into the existing file.
             EXPECT_EQ(0, chmod(strDir.c_str(), 0555));
             return strDir + "/open.bin";
         },
         true,
         [&](const std::string& strDir) {
             EXPECT_EQ(0666u, Look(strDir + "/open.bin").nMode);
             // Write access is given back so the folder and its contents can be changed and
             // removed afterwards.
             EXPECT_EQ(0, chmod(strDir.c_str(), 0755));
         }},
    };
    // These rows need root to chown to nobody, and a nobody account to exist.
    if (bRoot && pNobody != nullptr)
    {
        const uid_t nNobody = pNobody->pw_uid;
        const gid_t nNobodyGroup = pNobody->pw_gid;
        vecCases.push_back({"root's write keeps another user's ownership",
                            [=](const std::string& strDir) {
                                EXPECT_TRUE(KoTestWriteText(strDir + "/theirs.bin", "old"));
                                EXPECT_EQ(0, chown((strDir + "/theirs.bin").c_str(), nNobody, nNobodyGroup));
                                EXPECT_EQ(0, chmod((strDir + "/theirs.bin").c_str(), 0604));
                                return strDir + "/theirs.bin";
                            },
                            false,
                            [=](const std::string& strDir) {
                                EXPECT_EQ(nNobody, Look(strDir + "/theirs.bin").nOwner);
                                EXPECT_EQ(0604u, Look(strDir + "/theirs.bin").nMode);
                            }});
        vecCases.push_back({"a user's write keeps root's ownership of a file open to all",
                            [=](const std::string& strDir) {
                                EXPECT_TRUE(KoTestWriteText(strDir + "/roots.bin", "old"));
                                EXPECT_EQ(0, chmod((strDir + "/roots.bin").c_str(), 0666));
                                // 0777 would let the user create a new file here. Such a file
                                // would be owned by the user, which the owner check below rejects.
                                EXPECT_EQ(0, chmod(strDir.c_str(), 0777));
                                return strDir + "/roots.bin";
                            },
                            true,
                            [=](const std::string& strDir) {
                                EXPECT_EQ(0u, Look(strDir + "/roots.bin").nOwner);
                                EXPECT_EQ(0666u, Look(strDir + "/roots.bin").nMode);
                            }});
    }

    const std::string strContent = "new content";
    // nCase counts only rows that run, so folder names stay consecutive even when a row is left
    // out.
    int nCase = 0;
    // A user's row cannot run as root without an account to drop to: the
    // other rows still run, and the test then shows as skipped, naming the
    // rows it left out (a failure of another row still fails it).
    std::string strNotRun;
    for (const SCase& c : vecCases)
    {
        SCOPED_TRACE(c.szWhat);
        if (c.bAsUser && !KoTestCanRunAsUser())
        {
            strNotRun += std::string(strNotRun.empty() ? "" : "; ") + c.szWhat;
            continue;
        }
        const std::string strDir = m_dir.Join("case" + std::to_string(nCase++));
        ASSERT_EQ(0, mkdir(strDir.c_str(), 0755));
        // chmod after mkdir because the umask can reduce mkdir's mode.
        ASSERT_EQ(0, chmod(strDir.c_str(), 0755));
        const std::string strPath = c.fnSetUp(strDir);
        // Listed after set-up, so the comparison below catches only entries the write added or
        // removed.
        const std::vector<std::string> vecBefore = ListDir(strDir);
        if (c.bAsUser)
        {
            // Raw pointers into strPath and strContent are captured by value. Both strings outlive
            // the child.
            const char* szPath = strPath.c_str();
            const char* pData = strContent.data();
            const unsigned int nLength = static_cast<unsigned int>(strContent.size());
            const SKoTestChildResult sChild = KoTestRunAsUser([=]() {
                return KoRobotUtils::WriteFile(szPath, pData, nLength, false) == 0 ? 0 : 1;
            });
            ASSERT_TRUE(sChild.bRan) << sChild.strWhy;
            EXPECT_EQ(0, sChild.nResult) << "1: the write failed. " << sChild.strWhy;
        }
        else
        {
            EXPECT_EQ(0, KoRobotUtils::WriteFile(strPath.c_str(), strContent.data(),
                                                 static_cast<unsigned int>(strContent.size()), false));
        }
        EXPECT_EQ(strContent, KoTestReadText(strPath));
        c.fnCheck(strDir);
        // Nothing is left beside the file, and only a missing target is new.
        std::vector<std::string> vecAfter = ListDir(strDir);
        // made.bin is the only name a write may add, in the dangling-link row. No other row has
        // such an entry, so removing it elsewhere changes nothing.
        vecAfter.erase(std::remove(vecAfter.begin(), vecAfter.end(), "made.bin"), vecAfter.end());
        EXPECT_EQ(vecBefore, vecAfter);
    }
    // The skip comes after the loop, so every row that could run has already run and reported.
    if (!strNotRun.empty())
        GTEST_SKIP() << "running as root and there is no unprivileged account to drop to; not run: " << strNotRun;
}

// Modes as the cases use them: 0 asks for existence, 4 for read, 6 for read and write, 1 for
// execute. Links are followed, and only regular files count.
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
    // GetFileSize does not reject a directory: it reports a nonzero size for it, where IsFileExist
    // returns -1.
    EXPECT_NE(0u, KoRobotUtils::GetFileSize(strSub.c_str()));
    // A missing path and a null path both give 0, the same as an empty file, so 0 alone does not
    // prove absence.
    EXPECT_EQ(0u, KoRobotUtils::GetFileSize(m_dir.Join("none").c_str()));
    EXPECT_EQ(0u, KoRobotUtils::GetFileSize(nullptr));
}

// As a dropped user, a mode-0 file must still be found with mode 0, because existence needs only
// search permission on the folder. Mode 4 and mode 2 must both be refused.
TEST_F(UtilsFileTest, ExistenceHonoursMissingReadPermission)
{
    if (!KoTestCanRunAsUser())
        GTEST_SKIP() << "running as root and there is no unprivileged account to drop to";
    const std::string strFile = m_dir.Join("locked.txt");
    ASSERT_TRUE(KoTestWriteText(strFile, "x"));
    ASSERT_EQ(0, chmod(strFile.c_str(), 0));
    ASSERT_EQ(0, chmod(m_dir.Path().c_str(), 0755));
    const char* szFile = strFile.c_str();
    const SKoTestChildResult sChild = KoTestRunAsUser([szFile]() {
        if (KoRobotUtils::IsFileExist(szFile, 0) != 0)
            return 1;
        if (KoRobotUtils::IsFileExist(szFile, 4) != -1)
            return 2;
        if (KoRobotUtils::IsFileExist(szFile, 2) != -1)
            return 3;
        return 0;
    });
    ASSERT_TRUE(sChild.bRan) << sChild.strWhy;
    // 1: the file was not found at all; 2: read access was reported; 3:
    // write access was reported.
    EXPECT_EQ(0, sChild.nResult) << sChild.strWhy;
}

// The split happens at whichever of '/' and '\\' comes last, and neither part includes it. For
// "a/b\\c" the last separator is the backslash, giving "a/b" and "c". A leading separator gives an
// empty folder, and a trailing one gives an empty name. Without a separator, both calls return -1
// and leave the buffers untouched.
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
        // Pre-filled so the expectations show whether a refused call wrote anything.
        char szDir[KoRobotUtils::KO_PATH_SIZE] = "untouched";
        char szName[KoRobotUtils::KO_PATH_SIZE] = "untouched";
        EXPECT_EQ(c.nResult, KoRobotUtils::GetPurePath(c.szPath, szDir));
        EXPECT_EQ(c.nResult, KoRobotUtils::GetPureName(c.szPath, szName));
        EXPECT_STREQ(c.szDir, szDir);
        EXPECT_STREQ(c.szName, szName);
    }
}

// A part too long for KO_PATH_SIZE also gives -1, but here the output is set to an empty string.
// In the no-separator case the output is left as it was.
TEST(UtilsPathTest, PurePathAndNameStayInsideTheirBuffers)
{
    // Parts of 301 characters, above the 255 that the later checks show still fit.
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

    // A null input path or a null output buffer is refused with -1.
    EXPECT_EQ(-1, KoRobotUtils::GetPurePath(nullptr, szOut));
    EXPECT_EQ(-1, KoRobotUtils::GetPureName("a/b", nullptr));
}

// The whole name must match, as in shell globbing. A pattern cannot match only a prefix, so
// "a.txt.bak" fails "*.txt". '?' stands for exactly one character, and [ab] is a character set. A
// null name or null pattern never matches.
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

// The second argument is an extension without its dot. Results are full paths in no set order, so
// they are sorted before comparing. Hidden files are included, and the subfolder is not searched.
TEST_F(UtilsFileTest, FindFileListsMatchingFilesOfOneFolder)
{
    ASSERT_EQ(0, mkdir(m_dir.Join("sub").c_str(), 0755));
    for (const char* szName : {"a.txt", "b.log", ".hidden.txt", "sub/c.txt"})
        ASSERT_TRUE(KoTestWriteText(m_dir.Join(szName), "x"));
    // Neither a folder whose name matches nor a link is a file of the folder.
    ASSERT_EQ(0, mkdir(m_dir.Join("folder.txt").c_str(), 0755));
    ASSERT_EQ(0, symlink("a.txt", m_dir.Join("link.txt").c_str()));

    // The pre-seeded entry shows that FindFile appends to the vector rather than clearing it.
    std::vector<std::string> vecFiles = {"kept"};
    KoRobotUtils::FindFile(m_dir.Path().c_str(), "txt", vecFiles);
    ASSERT_FALSE(vecFiles.empty());
    EXPECT_EQ("kept", vecFiles.front());
    std::vector<std::string> vecFound(vecFiles.begin() + 1, vecFiles.end());
    std::sort(vecFound.begin(), vecFound.end());
    EXPECT_EQ((std::vector<std::string>{m_dir.Join(".hidden.txt"), m_dir.Join("a.txt")}), vecFound);

    // Found paths are appended, never replacing what the vector held.
    KoRobotUtils::FindFile(m_dir.Path().c_str(), "txt", vecFiles);
    // 1 kept entry plus 2 paths from each of the two searches.
    EXPECT_EQ(5u, vecFiles.size());

    std::vector<std::string> vecLogs;
    KoRobotUtils::FindFile(m_dir.Path().c_str(), "log", vecLogs);
    EXPECT_EQ(std::vector<std::string>{m_dir.Join("b.log")}, vecLogs);

    std::vector<std::string> vecNone;
    // A missing folder, a null folder or a null extension adds nothing.
    KoRobotUtils::FindFile(m_dir.Join("missing").c_str(), "txt", vecNone);
    KoRobotUtils::FindFile(nullptr, "txt", vecNone);
    KoRobotUtils::FindFile(m_dir.Path().c_str(), nullptr, vecNone);
    EXPECT_TRUE(vecNone.empty());
}
