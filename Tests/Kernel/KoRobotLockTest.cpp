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
#include <type_traits>

#include "KoRobotLock.h"
#include "KoTestPriority.h"

namespace
{

const int c_nWaiterPriority = 10;
const std::chrono::seconds c_tBound(10);

template <class TLock>
class RobotLockInheritance : public ::testing::Test
{
};

typedef ::testing::Types<CKoRobotLock, CKoRobotRecursiveLock, CKoRobotSystemCallLock> TLocks;
TYPED_TEST_SUITE(RobotLockInheritance, TLocks);

} // namespace

TYPED_TEST(RobotLockInheritance, AHolderRunsAtARealTimeWaitersPriorityUntilItLetsGo)
{
    if (!KoTestMayUseRealTime())
        GTEST_SKIP() << "this process may not give a thread a real-time policy";
    const pid_t nSelf = KoTestThreadId();
    const int nOwn = KoTestSchedPriority(nSelf);
    ASSERT_GE(nOwn, 0) << "the holder must start with a normal policy";

    // The recursive form is held twice: only its last release lets go.
    const int nHolds = std::is_same<TypeParam, CKoRobotRecursiveLock>::value ? 2 : 1;
    TypeParam lock;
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
    EXPECT_TRUE(KoTestAwaitPriority(nSelf, nLent, c_tBound))
        << "the holder still runs at " << KoTestSchedPriority(nSelf) << " while the waiter waits";
    for (int i = 1; i < nHolds; ++i)
    {
        lock.unlock();
        EXPECT_EQ(KoTestSchedPriority(nSelf), nLent) << "still held: the waiter still waits";
        EXPECT_FALSE(bGot.load());
    }
    lock.unlock();
    EXPECT_TRUE(KoTestAwaitPriority(nSelf, nOwn, c_tBound))
        << "the holder still runs at " << KoTestSchedPriority(nSelf) << " after it let go";
    waiter.join();
    EXPECT_TRUE(bFifo.load());
    EXPECT_TRUE(bGot.load());
}

TEST(RobotSystemCallLock, APriorityLentToAWaiterOfNormalPolicyReachesTheHolder)
{
    if (!KoTestMayUseRealTime())
        GTEST_SKIP() << "this process may not give a thread a real-time policy";
    const pid_t nSelf = KoTestThreadId();
    const int nOwn = KoTestSchedPriority(nSelf);
    ASSERT_GE(nOwn, 0) << "the holder must start with a normal policy";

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

    EXPECT_TRUE(KoTestAwaitPriority(nSelf, KoTestFifoStatPriority(c_nWaiterPriority), c_tBound))
        << "the holder still runs at " << KoTestSchedPriority(nSelf) << " while the waiters wait";
    sendLock.unlock();
    EXPECT_TRUE(KoTestAwaitPriority(nSelf, nOwn, c_tBound))
        << "the holder still runs at " << KoTestSchedPriority(nSelf) << " after it let go";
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
