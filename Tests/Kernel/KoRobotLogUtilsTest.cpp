// The log loader against the counting log library (found through
// LD_LIBRARY_PATH, see LogFixtures): what the kernel sends the logger, and
// how often the library is loaded, the logger created and deleted.

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "KoRobotLogUtils.h"
#include "KoTestLogRecord.h"

namespace
{

std::vector<int> CallKinds()
{
    std::vector<int> kinds;
    for (const SKoTestLogCall& call : KoTestLogRecord::Calls())
        kinds.push_back(call.nCall);
    return kinds;
}

class LogLoader : public testing::Test
{
protected:
    void SetUp() override
    {
        KoTestLogRecord::Reset();
        ASSERT_FALSE(KoTestLogRecord::IsLibraryLoaded());
    }

    void TearDown() override
    {
        // A test that stopped half-way must not hand its logger to the next.
        for (int i = 0; i < 8 && KoTestLogRecord::IsLibraryLoaded(); ++i)
            KoRobotLogUtils::Destroy();
    }
};

TEST_F(LogLoader, LoadsOnceAndUnloadsOnLastDestroy)
{
    ASSERT_EQ(0, KoRobotLogUtils::Init()) << "counting libKoRobotLog.so not found: run through ctest";
    ASSERT_EQ(0, KoRobotLogUtils::Init());
    EXPECT_EQ(1, KoTestLogRecord::Count(eKoTestLogLoad));
    EXPECT_EQ(1, KoTestLogRecord::Count(eKoTestLogCreate));

    KoRobotLogUtils::Destroy();
    EXPECT_EQ(0, KoTestLogRecord::Count(eKoTestLogDelete));
    EXPECT_EQ(0, KoTestLogRecord::Count(eKoTestLogUnload));
    KoRobotLogUtils::PrintLog(1, "still on");
    EXPECT_EQ(1, KoTestLogRecord::Count(eKoTestLogPrint));

    KoRobotLogUtils::Destroy();
    EXPECT_FALSE(KoTestLogRecord::IsLibraryLoaded());
    const std::vector<int> expected = {eKoTestLogLoad, eKoTestLogCreate, eKoTestLogIsEnabled,
                                       eKoTestLogPrint, eKoTestLogDelete, eKoTestLogUnload};
    EXPECT_EQ(expected, CallKinds()) << "the logger is deleted before its library goes";

    // Logging is off again, and surplus Destroy calls change nothing.
    KoRobotLogUtils::PrintLog(1, "off");
    KoRobotLogUtils::SetLogParam(4, 4);
    KoRobotLogUtils::Destroy();
    EXPECT_EQ(expected, CallKinds());

    // The next Init starts afresh.
    ASSERT_EQ(0, KoRobotLogUtils::Init());
    EXPECT_EQ(2, KoTestLogRecord::Count(eKoTestLogLoad));
    KoRobotLogUtils::Destroy();
    EXPECT_EQ(2, KoTestLogRecord::Count(eKoTestLogUnload));
}

TEST_F(LogLoader, DestroyWithoutInitHasNoEffect)
{
    KoRobotLogUtils::Destroy();
    KoRobotLogUtils::Destroy();
    EXPECT_TRUE(KoTestLogRecord::Calls().empty());

    // The earlier calls left the count at zero: one Destroy matches one Init.
    ASSERT_EQ(0, KoRobotLogUtils::Init());
    KoRobotLogUtils::Destroy();
    EXPECT_EQ(1, KoTestLogRecord::Count(eKoTestLogDelete));
    EXPECT_FALSE(KoTestLogRecord::IsLibraryLoaded());
}

TEST_F(LogLoader, ForwardsParamsUnchangedOnlyWhileLoggerExists)
{
    KoRobotLogUtils::SetLogParam(4, 4);
    EXPECT_TRUE(KoTestLogRecord::Calls().empty());

    ASSERT_EQ(0, KoRobotLogUtils::Init());
    KoRobotLogUtils::SetLogParam(4, 4);
    KoRobotLogUtils::SetLogParam(-7, 123456);
    KoRobotLogUtils::Destroy();
    KoRobotLogUtils::SetLogParam(1, 1);

    std::vector<std::pair<int, int>> params;
    for (const SKoTestLogCall& call : KoTestLogRecord::Calls())
        if (call.nCall == eKoTestLogSetParam)
            params.emplace_back(call.nArg1, call.nArg2);
    const std::vector<std::pair<int, int>> expected = {{4, 4}, {-7, 123456}};
    EXPECT_EQ(expected, params);
}

TEST_F(LogLoader, AsksLevelBeforeFormatting)
{
    KoTestLogRecord::Set(eKoTestLogMaxLevel, 1);
    ASSERT_EQ(0, KoRobotLogUtils::Init());

    // An argument that faults the moment anything reads it: a disabled
    // level must return before the text is formatted.
    const long nPage = 4096;
    void* pTrap = mmap(nullptr, nPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, pTrap);
    KoRobotLogUtils::PrintLog(3, "trace %s", static_cast<const char*>(pTrap));
    munmap(pTrap, nPage);

    KoRobotLogUtils::PrintLog(1, "failure %d of %s", 7, "joint");
    KoRobotLogUtils::Destroy();

    std::vector<SKoTestLogCall> calls;
    for (const SKoTestLogCall& call : KoTestLogRecord::Calls())
        if (call.nCall == eKoTestLogIsEnabled || call.nCall == eKoTestLogPrint)
            calls.push_back(call);
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ(eKoTestLogIsEnabled, calls[0].nCall);
    EXPECT_EQ(3, calls[0].nArg1);
    EXPECT_EQ(eKoTestLogIsEnabled, calls[1].nCall);
    EXPECT_EQ(1, calls[1].nArg1);
    EXPECT_EQ(eKoTestLogPrint, calls[2].nCall);
    EXPECT_EQ(1, calls[2].nArg1);
    // The kernel adds nothing: no time stamp, no line end.
    EXPECT_EQ("failure 7 of joint", calls[2].szText);
}

TEST_F(LogLoader, CutsTextAfter1023Characters)
{
    ASSERT_EQ(0, KoRobotLogUtils::Init());

    const size_t lengths[] = {0, 1, 1022, 1023, 1024, 1500, 5000};
    for (size_t nLen : lengths)
    {
        std::string szText(nLen, 'x');
        for (size_t i = 0; i < nLen; ++i)
            szText[i] = static_cast<char>('a' + i % 26);
        KoRobotLogUtils::PrintLog(3, "%s", szText.c_str());
    }
    // Expansion by the format itself, not only by an argument.
    KoRobotLogUtils::PrintLog(3, "%0*d|", 2000, 5);
    KoRobotLogUtils::PrintLog(3, "%0*d|", 1022, 5);
    KoRobotLogUtils::Destroy();

    std::vector<std::string> texts;
    for (const SKoTestLogCall& call : KoTestLogRecord::Calls())
        if (call.nCall == eKoTestLogPrint)
            texts.push_back(call.szText);
    ASSERT_EQ(std::size(lengths) + 2, texts.size());
    for (size_t i = 0; i < std::size(lengths); ++i)
    {
        const size_t nExpected = std::min<size_t>(lengths[i], 1023);
        SCOPED_TRACE("length " + std::to_string(lengths[i]));
        ASSERT_EQ(nExpected, texts[i].size());
        for (size_t j = 0; j < nExpected; ++j)
            ASSERT_EQ(static_cast<char>('a' + j % 26), texts[i][j]) << "at " << j;
    }
    EXPECT_EQ(std::string(1023, '0'), texts[std::size(lengths)]);
    EXPECT_EQ(std::string(1021, '0') + "5|", texts[std::size(lengths) + 1]);
}

// A factory that fails in any way leaves logging off and the library
// unloaded, and a later Init loads it again.
TEST_F(LogLoader, FailedFactoryUnloadsLibraryAndLaterInitRetries)
{
    struct SCase
    {
        const char* szName;
        int nMode;
        int nFactoryResult;
        int nExpectedInit;
    };
    const SCase cases[] = {
        {"positive code", eKoTestFactoryNormal, 7, 7},
        {"negative code", eKoTestFactoryNormal, -3, -3},
        {"success without a logger", eKoTestFactoryNullLogger, 0, -1},
        {"logger stored, then failure", eKoTestFactoryStoreThenFail, 5, 5},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        KoTestLogRecord::Reset();
        KoTestLogRecord::Set(eKoTestLogFactoryMode, c.nMode);
        KoTestLogRecord::Set(eKoTestLogFactoryResult, c.nFactoryResult);

        EXPECT_EQ(c.nExpectedInit, KoRobotLogUtils::Init());
        EXPECT_FALSE(KoTestLogRecord::IsLibraryLoaded());
        const std::vector<int> failed = {eKoTestLogLoad, eKoTestLogCreate, eKoTestLogUnload};
        EXPECT_EQ(failed, CallKinds());

        // No logger is set and the failed Init is not counted.
        KoRobotLogUtils::PrintLog(1, "off");
        KoRobotLogUtils::SetLogParam(4, 4);
        KoRobotLogUtils::Destroy();
        EXPECT_EQ(failed, CallKinds());

        KoTestLogRecord::Set(eKoTestLogFactoryMode, eKoTestFactoryNormal);
        KoTestLogRecord::Set(eKoTestLogFactoryResult, 0);
        ASSERT_EQ(0, KoRobotLogUtils::Init());
        KoRobotLogUtils::PrintLog(1, "on");
        KoRobotLogUtils::Destroy();
        EXPECT_EQ(2, KoTestLogRecord::Count(eKoTestLogLoad));
        EXPECT_EQ(1, KoTestLogRecord::Count(eKoTestLogPrint));
        EXPECT_EQ(1, KoTestLogRecord::Count(eKoTestLogDelete));
        EXPECT_EQ(2, KoTestLogRecord::Count(eKoTestLogUnload));
        EXPECT_EQ(0, KoTestLogRecord::Count(eKoTestLogStrayUse));
    }
}

}  // namespace
