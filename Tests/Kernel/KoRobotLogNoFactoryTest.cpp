// The log loader against a "libKoRobotLog.so" that exports no factory (found
// through LD_LIBRARY_PATH, see LogFixtures).

#include <gtest/gtest.h>

#include <vector>

#include "KoRobotLogUtils.h"
#include "KoTestLogRecord.h"

namespace
{

// Reduces the record to the kinds of call, in order, so that a whole sequence of loads and unloads
// can be compared at once.
std::vector<int> CallKinds()
{
    std::vector<int> kinds;
    for (const SKoTestLogCall& call : KoTestLogRecord::Calls())
        kinds.push_back(call.nCall);
    return kinds;
}

TEST(LogLoader, LibraryWithoutFactoryIsUnloadedAndLaterInitRetries)
{
    KoTestLogRecord::Reset();

    // A library without the factory makes Init fail with -1; the record must show that library
    // loaded and then unloaded again, and nothing else.
    EXPECT_EQ(-1, KoRobotLogUtils::Init());
    const std::vector<int> once = {eKoTestLogLoad, eKoTestLogUnload};
    ASSERT_EQ(once, CallKinds()) << "libKoRobotLog.so without factory not found: run through ctest";
    EXPECT_FALSE(KoTestLogRecord::IsLibraryLoaded());

    // No logger was set, so these calls reach nothing and the record keeps only the first load and
    // unload.
    KoRobotLogUtils::SetLogParam(4, 4);
    KoRobotLogUtils::PrintLog(1, "failure %d", 1);
    KoRobotLogUtils::Destroy();
    EXPECT_EQ(once, CallKinds());

    // The failed Init left nothing counted, so a second Init loads the library afresh and lets it
    // go again.
    EXPECT_EQ(-1, KoRobotLogUtils::Init());
    const std::vector<int> twice = {eKoTestLogLoad, eKoTestLogUnload, eKoTestLogLoad, eKoTestLogUnload};
    EXPECT_EQ(twice, CallKinds());
    EXPECT_FALSE(KoTestLogRecord::IsLibraryLoaded());
}

}  // namespace
