// The kit's locks on Linux: a holder runs at the priority of a real-time
// thread waiting for it until it lets go, also through a waiter that holds
// another lock, and the condition that waits on them gives the lock back
// whatever ends the wait.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "KoRobotLock.h"
#include "KoTestPriority.h"

namespace
{

const int c_nWaiterPriority = 10;
const std::chrono::seconds c_tBound(10);

// A real-time waiter and a holder of normal policy: the test thread holds,
// and runs at its own priority when it starts.
class RobotLockInheritance : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!KoTestMayUseRealTime())
            GTEST_SKIP() << "this process may not give a thread a real-time policy";
        ASSERT_TRUE(KoTestOwnNormalPriority(m_nOwn));
    }

    // Holds the lock nHolds times (more than once for the recursive form,
    // where only the last release lets go) while a real-time thread waits.
    template <class TLock>
    void ExpectHolderRaisedUntilItLetsGo(int nHolds)
    {
        TLock lock;
        for (int i = 0; i < nHolds; ++i)
            lock.lock();
        std::atomic<bool> bFifo{false};
        std::atomic<bool> bGot{false};
        std::thread waiter([&]() {
            bFifo = KoTestMakeFifo(c_nWaiterPriority);
            lock.lock();
            bGot = true;
            lock.unlock();
        });

        const int nLent = KoTestFifoStatPriority(c_nWaiterPriority);
        EXPECT_TRUE(KoTestAwaitPriority(m_nSelf, nLent, c_tBound))
            << "the holder still runs at " << KoTestSchedPriority(m_nSelf) << " while the waiter waits";
        for (int i = 1; i < nHolds; ++i)
        {
            lock.unlock();
            EXPECT_EQ(KoTestSchedPriority(m_nSelf), nLent) << "still held: the waiter still waits";
            EXPECT_FALSE(bGot.load());
        }
        lock.unlock();
        EXPECT_TRUE(KoTestAwaitPriority(m_nSelf, m_nOwn, c_tBound))
            << "the holder still runs at " << KoTestSchedPriority(m_nSelf) << " after it let go";
        waiter.join();
        EXPECT_TRUE(bFifo.load());
        EXPECT_TRUE(bGot.load());
    }

    const pid_t m_nSelf = KoTestThreadId();
    int m_nOwn = 0;
};

} // namespace

TEST_F(RobotLockInheritance, ALockHolderRunsAtARealTimeWaitersPriorityUntilItLetsGo)
{
    ExpectHolderRaisedUntilItLetsGo<CKoRobotLock>(1);
}

TEST_F(RobotLockInheritance, ARecursiveLockHolderRunsAtARealTimeWaitersPriorityUntilItsLastRelease)
{
    ExpectHolderRaisedUntilItLetsGo<CKoRobotRecursiveLock>(2);
}

TEST_F(RobotLockInheritance, ASystemCallLockHolderRunsAtARealTimeWaitersPriorityUntilItLetsGo)
{
    ExpectHolderRaisedUntilItLetsGo<CKoRobotSystemCallLock>(1);
}

TEST_F(RobotLockInheritance, APriorityLentToASystemCallLockWaiterOfNormalPolicyReachesTheHolder)
{
    // This thread holds the send lock; a thread of normal policy holds
    // another lock and waits for the send lock; a real-time thread waits for
    // that other lock.
    CKoRobotSystemCallLock sendLock;
    CKoRobotLock otherLock;
    sendLock.lock();
    std::atomic<bool> bOtherHeld{false};
    std::thread middle([&]() {
        std::lock_guard<CKoRobotLock> other(otherLock);
        bOtherHeld = true;
        std::lock_guard<CKoRobotSystemCallLock> send(sendLock);
    });
    while (!bOtherHeld.load())
        std::this_thread::yield();
    std::atomic<bool> bFifo{false};
    std::thread realTime([&]() {
        bFifo = KoTestMakeFifo(c_nWaiterPriority);
        std::lock_guard<CKoRobotLock> other(otherLock);
    });

    EXPECT_TRUE(KoTestAwaitPriority(m_nSelf, KoTestFifoStatPriority(c_nWaiterPriority), c_tBound))
        << "the holder still runs at " << KoTestSchedPriority(m_nSelf) << " while the waiters wait";
    sendLock.unlock();
    EXPECT_TRUE(KoTestAwaitPriority(m_nSelf, m_nOwn, c_tBound))
        << "the holder still runs at " << KoTestSchedPriority(m_nSelf) << " after it let go";
    middle.join();
    realTime.join();
    EXPECT_TRUE(bFifo.load());
}

TEST(RobotSystemCallLock, WaitersOfNormalPolicyTakeTurnsWithoutLosingAWakeUp)
{
    // Holds long enough for the waiters to give up watching and wait beside
    // the lock, some of them past the point where they queue in the kernel.
    CKoRobotSystemCallLock lock;
    const int c_nThreads = 6;
    const int c_nRounds = 200;
    int nInside = 0;
    int nMaxInside = 0;
    long long nCount = 0;
    std::thread threads[c_nThreads];
    for (std::thread& thread : threads)
    {
        thread = std::thread([&]() {
            for (int i = 0; i < c_nRounds; ++i)
            {
                std::lock_guard<CKoRobotSystemCallLock> guard(lock);
                nMaxInside = std::max(nMaxInside, ++nInside);
                ++nCount;
                if (i % 50 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                --nInside;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(nMaxInside, 1);
    EXPECT_EQ(nCount, static_cast<long long>(c_nThreads) * c_nRounds);
}

TEST(RobotCondition, AWaitThatTimesOutHoldsTheLockAgainAndLeavesNothingHeldOnceLetGo)
{
    CKoRobotLock lock;
    CKoRobotCondition condition;
    std::unique_lock<CKoRobotLock> guard(lock);
    EXPECT_FALSE(condition.wait_for(guard, std::chrono::milliseconds(20), []() { return false; }));
    EXPECT_TRUE(guard.owns_lock());
    EXPECT_EQ(condition.wait_for(guard, std::chrono::milliseconds(1)), std::cv_status::timeout);
    // A deadline already passed, or no wait at all, only reads the state.
    EXPECT_FALSE(condition.wait_until(guard, std::chrono::steady_clock::now() - std::chrono::seconds(1),
                                      []() { return false; }));
    EXPECT_TRUE(condition.wait_for(guard, std::chrono::milliseconds(0), []() { return true; }));
    EXPECT_TRUE(guard.owns_lock());
    guard.unlock();

    bool bTaken = false;
    std::thread other([&]() {
        bTaken = lock.try_lock();
        if (bTaken)
            lock.unlock();
    });
    other.join();
    EXPECT_TRUE(bTaken);
}

TEST(RobotCondition, ANotifyEndsEveryWaitBeforeItsDeadline)
{
    CKoRobotLock lock;
    CKoRobotCondition condition;
    bool bReady = false;
    std::atomic<int> nWoken{0};
    std::atomic<int> nWaiting{0};
    std::thread waiters[3];
    for (std::thread& waiter : waiters)
    {
        waiter = std::thread([&]() {
            std::unique_lock<CKoRobotLock> guard(lock);
            ++nWaiting;
            if (condition.wait_for(guard, c_tBound, [&]() { return bReady; }))
                ++nWoken;
        });
    }
    while (nWaiting.load() < 3)
        std::this_thread::yield();
    {
        std::lock_guard<CKoRobotLock> guard(lock);
        bReady = true;
    }
    condition.notify_all();
    for (std::thread& waiter : waiters)
        waiter.join();
    EXPECT_EQ(nWoken.load(), 3);
}
