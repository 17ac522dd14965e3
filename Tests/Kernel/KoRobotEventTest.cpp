#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "IKoRobotEvent.h"
#include "KoTestWatchdog.h"

namespace
{

// Long enough that a wait which is not woken fails the test through the
// watchdog instead of passing by time-out.
const unsigned int kLongWaitMs = 600000;
const std::chrono::seconds kGuard(30);

class EventTest : public ::testing::Test
{
protected:
    void TearDown() override { KoRefRelease(&m_pEvent); }

    IKoRobotEvent* Create(bool bInitialState)
    {
        EXPECT_TRUE(KoCreateRobotManualEvent(bInitialState, &m_pEvent));
        return m_pEvent;
    }

    IKoRobotEvent* m_pEvent = nullptr;
};

}  // namespace

TEST_F(EventTest, StartsInTheStateAskedForAndKeepsItUntilChanged)
{
    struct SCase
    {
        bool bInitial;
        bool bAfterSet;
        bool bAfterReset;
    };
    const SCase cases[] = {{false, true, false}, {true, true, false}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.bInitial ? "created set" : "created clear");
        IKoRobotEvent* pEvent = Create(c.bInitial);
        ASSERT_NE(nullptr, pEvent);
        // WaitEvent(0) is how the kit reads the state; reading twice must
        // not consume it (manual reset).
        EXPECT_EQ(c.bInitial, pEvent->WaitEvent(0));
        EXPECT_EQ(c.bInitial, pEvent->WaitEvent(0));
        pEvent->SetEvent();
        EXPECT_EQ(c.bAfterSet, pEvent->WaitEvent(0));
        EXPECT_EQ(c.bAfterSet, pEvent->WaitEvent(0));
        pEvent->ResetEvent();
        EXPECT_EQ(c.bAfterReset, pEvent->WaitEvent(0));
        KoRefRelease(&m_pEvent);
    }
}

TEST_F(EventTest, WaitOnSetEventReturnsAtOnce)
{
    IKoRobotEvent* pEvent = Create(true);
    ASSERT_NE(nullptr, pEvent);
    bool bResult = false;
    KoRunGuarded("WaitEvent on a set event", [&]() { bResult = pEvent->WaitEvent(kLongWaitMs); }, kGuard);
    EXPECT_TRUE(bResult);
}

TEST_F(EventTest, TimedWaitOnClearEventReturnsFalseAfterItsTime)
{
    IKoRobotEvent* pEvent = Create(true);
    ASSERT_NE(nullptr, pEvent);
    pEvent->ResetEvent();
    bool bResult = true;
    KoRunGuarded("WaitEvent(10) on a clear event", [&]() { bResult = pEvent->WaitEvent(10); }, kGuard);
    EXPECT_FALSE(bResult);
}

TEST_F(EventTest, SetFromAnotherThreadWakesEveryWaiter)
{
    IKoRobotEvent* pEvent = Create(false);
    ASSERT_NE(nullptr, pEvent);

    const int kWaiters = 4;
    std::atomic<int> nAboutToWait{0};
    std::atomic<int> nWoken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
    {
        waiters.emplace_back([&]() {
            ++nAboutToWait;
            // One wait ends on a wake-up, a spurious one included; only a set
            // ends the loop, and only a set ends it before the watchdog.
            while (!pEvent->WaitEvent(kLongWaitMs))
            {
            }
            ++nWoken;
        });
    }
    KoRunGuarded("waking waiters with SetEvent", [&]() {
        ASSERT_TRUE(KoWaitUntil([&]() { return nAboutToWait.load() == kWaiters; }));
        pEvent->SetEvent();
        for (std::thread& t : waiters)
            t.join();
    }, kGuard);
    EXPECT_EQ(kWaiters, nWoken.load());
    // The set stays until reset: a late waiter passes straight through.
    EXPECT_TRUE(pEvent->WaitEvent(kLongWaitMs));
}

TEST(EventFactory, NullOutPointerIsRefused)
{
    EXPECT_FALSE(KoCreateRobotManualEvent(true, nullptr));
    EXPECT_FALSE(KoCreateRobotManualEvent(false, nullptr));
}
