// The log loader where no "libKoRobotLog.so" is on the search path: this
// executable runs with LD_LIBRARY_PATH set to an empty folder (see
// LogFixtures). One test only, because it places a library in that folder.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "KoRobotLogUtils.h"
#include "KoTestLogRecord.h"

namespace
{

const std::string g_szLinkPath = std::string(KO_TEST_LOG_EMPTY_DIR) + "/libKoRobotLog.so";

// Takes the library away again however the test ends.
struct SLinkGuard
{
    ~SLinkGuard() { unlink(g_szLinkPath.c_str()); }
};

TEST(LogLoader, MissingLibraryLeavesLoggingOffAndLaterInitRetries)
{
    SLinkGuard guard;
    // A link left over from an aborted run would hide the missing library.
    ASSERT_TRUE(unlink(g_szLinkPath.c_str()) == 0 || errno == ENOENT);
    KoTestLogRecord::Reset();

    EXPECT_EQ(-1, KoRobotLogUtils::Init());
    KoRobotLogUtils::SetLogParam(4, 4);
    KoRobotLogUtils::PrintLog(1, "failure %d", 1);
    KoRobotLogUtils::PrintLog(3, "trace %s", "x");
    KoRobotLogUtils::Destroy();
    EXPECT_EQ(-1, KoRobotLogUtils::Init());
    EXPECT_TRUE(KoTestLogRecord::Calls().empty());
    EXPECT_FALSE(KoTestLogRecord::IsLibraryLoaded());

    // Once a library is there, the next Init finds it; the Destroy above did
    // not disturb the count, so one Destroy ends logging.
    ASSERT_EQ(0, symlink(KO_TEST_COUNTING_LOG_PATH, g_szLinkPath.c_str())) << "errno " << errno;
    ASSERT_EQ(0, KoRobotLogUtils::Init());
    KoRobotLogUtils::PrintLog(1, "failure %d", 2);
    KoRobotLogUtils::Destroy();

    const std::vector<SKoTestLogCall> calls = KoTestLogRecord::Calls();
    std::vector<int> kinds;
    for (const SKoTestLogCall& call : calls)
        kinds.push_back(call.nCall);
    const std::vector<int> expected = {eKoTestLogLoad, eKoTestLogCreate, eKoTestLogIsEnabled,
                                       eKoTestLogPrint, eKoTestLogDelete, eKoTestLogUnload};
    EXPECT_EQ(expected, kinds);
    ASSERT_EQ(expected.size(), calls.size());
    EXPECT_EQ("failure 2", calls[3].szText);
    EXPECT_FALSE(KoTestLogRecord::IsLibraryLoaded());
}

}  // namespace
