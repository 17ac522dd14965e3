#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "IKoRobotEvent.h"
#include "IKoRobotThread.h"
#include "KoTestWatchdog.h"

namespace
{

// A time-out the tests never reach: a Wait that returns only by time-out
// fails through the watchdog long before.
const unsigned int kNeverMs = 600000;
const std::chrono::seconds kGuard(30);

class AlarmClockTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(KoCreateRobotAlarmClock(&m_pClock)); }
    void TearDown() override { KoRefRelease(&m_pClock); }

    bool GuardedWait(const char* szWhat)
    {
        bool bResult = false;
        KoRunGuarded(szWhat, [&]() { bResult = m_pClock->Wait(); }, kGuard);
        return bResult;
    }

    // Returns {timed out, stopped}.
    std::pair<bool, bool> TimeOutState()
    {
        bool bStopped = false;
        const bool bTimedOut = m_pClock->IsTimeOut(bStopped);
        return {bTimedOut, bStopped};
    }

    IKoRobotAlarmClock* m_pClock = nullptr;
};

}  // namespace

TEST_F(AlarmClockTest, NewClockIsStoppedAndOnlyStartRecordStartsIt)
{
    EXPECT_TRUE(GuardedWait("Wait on a new clock"));
    EXPECT_EQ(std::make_pair(false, true), TimeOutState());

    // Neither a restart nor a stop starts a stopped clock.
    m_pClock->ReStartRecord();
    EXPECT_EQ(std::make_pair(false, true), TimeOutState());
    m_pClock->StopRecord();
    EXPECT_EQ(std::make_pair(false, true), TimeOutState());
    EXPECT_TRUE(GuardedWait("Wait on a stopped clock"));

    m_pClock->StartRecord(kNeverMs);
    EXPECT_EQ(std::make_pair(false, false), TimeOutState());
}

TEST_F(AlarmClockTest, WaitReturnsFalseOnceTheTimeOutHasPassed)
{
    const unsigned int timeouts[] = {0, 1, 50};
    for (unsigned int nTimeout : timeouts)
    {
        SCOPED_TRACE(nTimeout);
        const auto tpStart = std::chrono::steady_clock::now();
        m_pClock->StartRecord(nTimeout);
        EXPECT_FALSE(GuardedWait("Wait until time-out"));
        // Never before the time-out has passed.
        EXPECT_GE(std::chrono::steady_clock::now() - tpStart, std::chrono::milliseconds(nTimeout));

        // A time-out changes no state: the clock keeps running and timed out
        // until someone stops it.
        EXPECT_EQ(std::make_pair(true, false), TimeOutState());
        EXPECT_EQ(std::make_pair(true, false), TimeOutState());
        m_pClock->StopRecord();
        EXPECT_EQ(std::make_pair(false, true), TimeOutState());
        EXPECT_TRUE(GuardedWait("Wait after stop"));
    }
}

TEST_F(AlarmClockTest, StartRecordAfterTimeOutMeasuresAfresh)
{
    m_pClock->StartRecord(0);
    ASSERT_FALSE(GuardedWait("Wait until time-out"));
    // The new run is judged by its own start and time-out, not the old ones.
    m_pClock->StartRecord(kNeverMs);
    EXPECT_EQ(std::make_pair(false, false), TimeOutState());
}

TEST_F(AlarmClockTest, StopFromAnotherThreadEndsWait)
{
    m_pClock->StartRecord(kNeverMs);
    std::atomic<bool> bWaiting{false};
    bool bResult = false;
    std::thread waiter([&]() {
        bWaiting = true;
        bResult = m_pClock->Wait();
    });
    KoRunGuarded("stopping a waiting clock", [&]() {
        ASSERT_TRUE(KoWaitUntil([&]() { return bWaiting.load(); }));
        m_pClock->StopRecord();
        waiter.join();
    }, kGuard);
    EXPECT_TRUE(bResult);
}

TEST_F(AlarmClockTest, RestartsFromAnotherThreadKeepWaitFromTimingOut)
{
    // Restarts every few milliseconds against a 1 s time-out, kept up for
    // well over two time-outs: without the restarts Wait would return false.
    const unsigned int kTimeoutMs = 1000;
    const auto restartFor = std::chrono::milliseconds(2500);

    m_pClock->StartRecord(kTimeoutMs);
    std::atomic<bool> bWaitDone{false};
    bool bResult = false;
    std::thread waiter([&]() {
        bResult = m_pClock->Wait();
        bWaitDone = true;
    });
    KoRunGuarded("restarting a waiting clock", [&]() {
        const auto tpEnd = std::chrono::steady_clock::now() + restartFor;
        while (std::chrono::steady_clock::now() < tpEnd && !bWaitDone.load())
        {
            m_pClock->ReStartRecord();
            KoSleep(5);  // pace of the restarts, not synchronisation
        }
        EXPECT_FALSE(bWaitDone.load()) << "Wait ended while the clock was being restarted";
        m_pClock->StopRecord();
        waiter.join();
    }, kGuard);
    EXPECT_TRUE(bResult);
}

TEST_F(AlarmClockTest, StartingAgainIsJudgedByTheNewRunOnlyWhileAnotherThreadPolls)
{
    // The owner starts the clock again while a stale poller still looks at
    // it. A short run that timed out and was stopped is followed by a run
    // with a far time-out; no poll made wholly within such a far run may see
    // a time-out, not even at the moment the run begins. Under
    // ThreadSanitizer this also pins down that the time-out and the start
    // time are shared safely.
    std::atomic<int> nPhase{0};  // odd: a far run is being started or runs
    std::atomic<bool> bDone{false};
    std::atomic<int> nWrongTimeOuts{0};
    std::thread poller([&]() {
        while (!bDone.load())
        {
            const int nBefore = nPhase.load();
            bool bStopped = false;
            const bool bTimedOut = m_pClock->IsTimeOut(bStopped);
            if (bTimedOut && nBefore % 2 == 1 && nPhase.load() == nBefore)
                ++nWrongTimeOuts;
        }
    });
    KoRunGuarded("starting a polled clock", [&]() {
        for (int i = 0; i < 5000; ++i)
        {
            nPhase = 2 * i;
            m_pClock->StartRecord(0);
            bool bStopped = false;
            while (!m_pClock->IsTimeOut(bStopped))
            {
            }
            m_pClock->StopRecord();
            nPhase = 2 * i + 1;
            m_pClock->StartRecord(kNeverMs);
        }
        bDone = true;
        poller.join();
    }, kGuard);
    EXPECT_EQ(0, nWrongTimeOuts.load());
}

TEST(AlarmClockFactory, NullOutPointerIsRefused)
{
    EXPECT_FALSE(KoCreateRobotAlarmClock(nullptr));
}
