// The log loader's own folder: a log library in KOROBOT_LOG_FOLDER beside
// the kernel is the one loaded, even where the loader's search path holds
// another "libKoRobotLog.so" (the packaged kit's layout, where another
// ABI's log library could be on the search path). The kernel here is the
// static twin, so "beside the kernel" is beside this executable, which lives
// in a folder of its own; LD_LIBRARY_PATH names the fixture without the
// factory (see LogFixtures). One test only, because it makes the folder.

#include <gtest/gtest.h>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "KoRobotLogUtils.h"
#include "KoTestLogRecord.h"

namespace
{

std::string FolderOfThisProgram()
{
    char szExe[PATH_MAX] = {};
    ssize_t nLength = readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
    if (nLength <= 0)
        return std::string();
    std::string strExe(szExe, static_cast<size_t>(nLength));
    return strExe.substr(0, strExe.rfind('/'));
}

const std::string g_strFolder = FolderOfThisProgram() + "/" KOROBOT_LOG_FOLDER;
const std::string g_strLinkPath = g_strFolder + "/libKoRobotLog.so";

// Takes the folder away again however the test ends.
struct SFolderGuard
{
    ~SFolderGuard()
    {
        unlink(g_strLinkPath.c_str());
        rmdir(g_strFolder.c_str());
    }
};

std::vector<int> CallKinds()
{
    std::vector<int> kinds;
    for (const SKoTestLogCall& call : KoTestLogRecord::Calls())
        kinds.push_back(call.nCall);
    return kinds;
}

TEST(LogLoader, LibraryInTheKernelsFolderWinsOverTheSearchPath)
{
    SFolderGuard guard;
    // Left over from an aborted run, the folder would hide the first half.
    ASSERT_TRUE(unlink(g_strLinkPath.c_str()) == 0 || errno == ENOENT);
    ASSERT_TRUE(rmdir(g_strFolder.c_str()) == 0 || errno == ENOENT);
    KoTestLogRecord::Reset();

    // No folder: the search path's library, which has no factory, is loaded
    // and let go again.
    EXPECT_NE(0, KoRobotLogUtils::Init());
    EXPECT_EQ((std::vector<int>{eKoTestLogLoad, eKoTestLogUnload}), CallKinds())
        << "the library without factory was not found: run through ctest";

    // With the counting library in the folder, that one is loaded.
    KoTestLogRecord::Reset();
    ASSERT_EQ(0, mkdir(g_strFolder.c_str(), 0755)) << "errno " << errno;
    ASSERT_EQ(0, symlink(KO_TEST_COUNTING_LOG_PATH, g_strLinkPath.c_str())) << "errno " << errno;
    ASSERT_EQ(0, KoRobotLogUtils::Init());
    KoRobotLogUtils::PrintLog(1, "from the folder");
    KoRobotLogUtils::Destroy();

    const std::vector<int> expected = {eKoTestLogLoad, eKoTestLogCreate, eKoTestLogIsEnabled,
                                       eKoTestLogPrint, eKoTestLogDelete, eKoTestLogUnload};
    EXPECT_EQ(expected, CallKinds());
    const std::vector<SKoTestLogCall> calls = KoTestLogRecord::Calls();
    ASSERT_EQ(expected.size(), calls.size());
    EXPECT_EQ("from the folder", calls[3].szText);
}

}  // namespace
