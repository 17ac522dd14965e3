// The kit's locks on Linux: a holder runs at the priority of a real-time
// thread waiting for it until it lets go, also through a waiter that holds
// another lock; the condition that waits on them gives the lock back
// whatever ends the wait, and its notify never waits for a waiter.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KoRobotLock.h"
#include "KoTestPriority.h"
#include "KoTestWatchdog.h"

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
        const std::string strWhyNot = KoTestWhyNoPriorityLoan();
        if (!strWhyNot.empty())
            GTEST_SKIP() << strWhyNot;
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
    // notify_one too: the kernel hands a single wake to its sleeper of
    // highest priority, which need not be a waiter that began before it.
    for (const bool bAll : {true, false})
    {
        SCOPED_TRACE(bAll ? "notify_all" : "notify_one");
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
                // Single waits: a wait that ends only at its deadline is a
                // notify lost, even though the state is set by then.
                while (!bReady)
                {
                    if (condition.wait_for(guard, c_tBound) == std::cv_status::timeout)
                        return;
                }
                ++nWoken;
            });
        }
        while (nWaiting.load() < 3)
            std::this_thread::yield();
        {
            std::lock_guard<CKoRobotLock> guard(lock);
            bReady = true;
        }
        if (bAll)
            condition.notify_all();
        else
            condition.notify_one();
        for (std::thread& waiter : waiters)
            waiter.join();
        EXPECT_EQ(nWoken.load(), 3);
    }
}

namespace
{

// Where a test holds a waiter inside its wait, or a notifier before its
// wake. A waiter of CHeldCondition passes BeforeSleep once it has counted
// itself in and let go of the lock, and AfterSleep once its sleep has ended
// and it has counted itself out, before it takes the lock again; a notifier
// passes BeforeWake once it has moved the notify count on, before it wakes
// the sleepers. The first thread to pass the point the test names waits
// there until the test lets it go.
class CWaitSeam
{
public:
    enum EPoint
    {
        ENowhere,
        EBeforeSleep,
        EAfterSleep,
        EBeforeWake
    };

    static void BeforeSleep() { _Pass(EBeforeSleep); }
    static void AfterSleep() { _Pass(EAfterSleep); }
    static void BeforeWake() { _Pass(EBeforeWake); }

    static void HoldAt(EPoint ePoint)
    {
        std::lock_guard<std::mutex> guard(s_mutex);
        s_eHoldAt = ePoint;
        s_bHeld = false;
        s_nBeforeSleep = 0;
    }
    static bool AwaitHeld()
    {
        std::unique_lock<std::mutex> guard(s_mutex);
        return s_cv.wait_for(guard, c_tBound, []() { return s_bHeld; });
    }
    static bool IsHeld()
    {
        std::lock_guard<std::mutex> guard(s_mutex);
        return s_bHeld;
    }
    static bool AwaitBeforeSleep(int nWaiters)
    {
        std::unique_lock<std::mutex> guard(s_mutex);
        return s_cv.wait_for(guard, c_tBound, [&]() { return s_nBeforeSleep >= nWaiters; });
    }
    // Runs fn on the waiter's thread each time it passes BeforeSleep.
    static void AtBeforeSleep(std::function<void()> fn)
    {
        std::lock_guard<std::mutex> guard(s_mutex);
        s_fnAtBeforeSleep = std::move(fn);
    }
    static int BeforeSleepCount()
    {
        std::lock_guard<std::mutex> guard(s_mutex);
        return s_nBeforeSleep;
    }
    static void LetGo()
    {
        std::lock_guard<std::mutex> guard(s_mutex);
        s_eHoldAt = ENowhere;
        s_cv.notify_all();
    }

private:
    static void _Pass(EPoint ePoint)
    {
        std::unique_lock<std::mutex> guard(s_mutex);
        if (ePoint == EBeforeSleep)
        {
            ++s_nBeforeSleep;
            if (s_fnAtBeforeSleep)
            {
                const std::function<void()> fn = s_fnAtBeforeSleep;
                guard.unlock();
                fn();
                guard.lock();
            }
        }
        s_cv.notify_all();
        // One thread is held: the first to come by.
        if (s_eHoldAt != ePoint || s_bHeld)
            return;
        s_bHeld = true;
        s_cv.notify_all();
        s_cv.wait(guard, []() { return s_eHoldAt == ENowhere; });
    }

    static inline std::mutex s_mutex;
    static inline std::condition_variable s_cv;
    static inline EPoint s_eHoldAt = ENowhere;
    static inline bool s_bHeld = false;
    static inline int s_nBeforeSleep = 0;
    static inline std::function<void()> s_fnAtBeforeSleep;
};

typedef CKoRobotBasicCondition<CWaitSeam> CHeldCondition;

// However a test with a held thread ends, no thread is left waiting: the
// seam lets go, fnRelease (when given) sets what the waiters wait for, a
// notify ends every wait, and the threads are joined.
class CJoinAtEnd
{
public:
    CJoinAtEnd(CHeldCondition& condition, std::initializer_list<std::thread*> threads,
               std::function<void()> fnRelease = nullptr)
        : m_condition(condition), m_vecThreads(threads), m_fnRelease(std::move(fnRelease))
    {
    }
    ~CJoinAtEnd()
    {
        CWaitSeam::LetGo();
        if (m_fnRelease)
            m_fnRelease();
        m_condition.notify_all();
        for (std::thread* pThread : m_vecThreads)
            if (pThread->joinable())
                pThread->join();
    }

private:
    CHeldCondition& m_condition;
    std::vector<std::thread*> m_vecThreads;
    std::function<void()> m_fnRelease;
};

// Whether the thread sleeps (state S in /proc/self/task/<tid>/stat).
bool IsAsleep(pid_t nTid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(nTid) + "/stat");
    std::string strLine;
    if (!std::getline(file, strLine))
        return false;
    const size_t nClose = strLine.rfind(')');
    return nClose != std::string::npos && nClose + 2 < strLine.size() && strLine[nClose + 2] == 'S';
}

struct SHeldCase
{
    const char* szName;
    CWaitSeam::EPoint eHoldAt;
    bool bAll;
};

void PrintTo(const SHeldCase& sCase, std::ostream* pOut)
{
    *pOut << sCase.szName;
}

class RobotConditionNotify : public ::testing::TestWithParam<SHeldCase>
{
};

} // namespace

// One waiter is held inside its wait, where it cannot run: once it has
// counted itself in and let go of the lock, or once its 1-ms wait (the
// kit's callers poll in such waits) timed out and before it takes the lock
// again. A notify returns all the same and wakes the other waiter, which
// sleeps in the kernel; the held one's wait ends once it runs again.
TEST_P(RobotConditionNotify, ReturnsWhileAWaiterIsHeldInsideItsWait)
{
    const SHeldCase& sCase = GetParam();
    CKoRobotLock lock;
    CHeldCondition condition;
    bool bSet = false;
    CWaitSeam::HoldAt(sCase.eHoldAt);

    std::cv_status eHeld = std::cv_status::timeout;
    std::cv_status eOther = std::cv_status::timeout;
    std::atomic<bool> bOtherDone{false};
    std::atomic<pid_t> nOtherTid{0};
    std::promise<void> notified;
    std::future<void> done = notified.get_future();
    std::thread held;
    std::thread other;
    std::thread notifier;
    const CJoinAtEnd joinAtEnd(condition, {&held, &other, &notifier});

    held = std::thread([&]() {
        std::unique_lock<CKoRobotLock> guard(lock);
        const std::chrono::milliseconds tWait =
            sCase.eHoldAt == CWaitSeam::EAfterSleep ? std::chrono::milliseconds(1) : c_tBound;
        eHeld = condition.wait_for(guard, tWait);
        EXPECT_TRUE(guard.owns_lock());
    });
    ASSERT_TRUE(CWaitSeam::AwaitHeld()) << "the waiter never came to the seam";
    other = std::thread([&]() {
        nOtherTid = KoTestThreadId();
        std::unique_lock<CKoRobotLock> guard(lock);
        eOther = condition.wait_for(guard, c_tBound);
        bOtherDone = true;
    });
    // The other waiter sleeps in the kernel before the notify, so only the
    // notify can end its wait.
    ASSERT_TRUE(CWaitSeam::AwaitBeforeSleep(2));
    ASSERT_TRUE(KoWaitUntil([&]() { return nOtherTid.load() != 0 && IsAsleep(nOtherTid.load()); }, c_tBound));

    notifier = std::thread([&]() {
        {
            std::lock_guard<CKoRobotLock> guard(lock);
            bSet = true;
        }
        if (sCase.bAll)
            condition.notify_all();
        else
            condition.notify_one();
        notified.set_value();
    });
    EXPECT_EQ(done.wait_for(c_tBound), std::future_status::ready) << "the notify waits for the held waiter";
    EXPECT_TRUE(CWaitSeam::IsHeld()) << "the waiter was let go before the notify returned";
    // The one waiter asleep in the kernel is the one a notify_one wakes.
    EXPECT_TRUE(KoWaitUntil([&]() { return bOtherDone.load(); }, c_tBound)) << "the sleeping waiter was not woken";

    CWaitSeam::LetGo();
    held.join();
    EXPECT_EQ(eHeld, sCase.eHoldAt == CWaitSeam::EBeforeSleep ? std::cv_status::no_timeout : std::cv_status::timeout)
        << "a held waiter that began before the notify must not sleep through it";
    other.join();
    EXPECT_EQ(eOther, std::cv_status::no_timeout);
    notifier.join();
    std::lock_guard<CKoRobotLock> guard(lock);
    EXPECT_TRUE(bSet);
}

INSTANTIATE_TEST_SUITE_P(HeldWaiter, RobotConditionNotify,
                         ::testing::Values(SHeldCase{"AllHeldBeforeSleeping", CWaitSeam::EBeforeSleep, true},
                                           SHeldCase{"OneHeldBeforeSleeping", CWaitSeam::EBeforeSleep, false},
                                           SHeldCase{"AllHeldAfterTimingOut", CWaitSeam::EAfterSleep, true},
                                           SHeldCase{"OneHeldAfterTimingOut", CWaitSeam::EAfterSleep, false}),
                         [](const ::testing::TestParamInfo<SHeldCase>& info) {
                             return std::string(info.param.szName);
                         });

TEST(RobotCondition, AWaitTooLongForNanosecondsLastsUntilANotify)
{
    typedef std::function<bool(CKoRobotCondition&, std::unique_lock<CKoRobotLock>&, const std::function<bool()>&)>
        TWait;
    const struct
    {
        const char* szName;
        TWait fnWait;
    } c_sCases[] = {
        {"seconds::max()",
         [](auto& cond, auto& guard, auto& fn) { return cond.wait_for(guard, std::chrono::seconds::max(), fn); }},
        {"hours::max()",
         [](auto& cond, auto& guard, auto& fn) { return cond.wait_for(guard, std::chrono::hours::max(), fn); }},
        {"an infinite double",
         [](auto& cond, auto& guard, auto& fn) {
             return cond.wait_for(guard, std::chrono::duration<double>(std::numeric_limits<double>::infinity()), fn);
         }},
        {"the last steady time point",
         [](auto& cond, auto& guard, auto& fn) {
             return cond.wait_until(guard, std::chrono::steady_clock::time_point::max(), fn);
         }},
        {"the last steady time point in seconds",
         [](auto& cond, auto& guard, auto& fn) {
             typedef std::chrono::time_point<std::chrono::steady_clock, std::chrono::seconds> TSeconds;
             return cond.wait_until(guard, TSeconds::max(), fn);
         }},
    };
    for (const auto& sCase : c_sCases)
    {
        SCOPED_TRACE(sCase.szName);
        CKoRobotLock lock;
        CKoRobotCondition condition;
        bool bSet = false;
        std::atomic<pid_t> nTid{0};
        std::atomic<bool> bDone{false};
        bool bResult = false;
        std::thread waiter([&]() {
            nTid = KoTestThreadId();
            std::unique_lock<CKoRobotLock> guard(lock);
            bResult = sCase.fnWait(condition, guard, [&]() { return bSet; });
            bDone = true;
        });
        // Asleep in its wait, or (the fault) back already as a time-out.
        EXPECT_TRUE(
            KoWaitUntil([&]() { return bDone.load() || (nTid.load() != 0 && IsAsleep(nTid.load())); }, c_tBound));
        EXPECT_FALSE(bDone.load()) << "the wait ended before any notify";
        {
            std::lock_guard<CKoRobotLock> guard(lock);
            bSet = true;
        }
        condition.notify_all();
        KoRunGuarded("the waiter's join", [&]() { waiter.join(); });
        EXPECT_TRUE(bResult);
    }
}

// A notify wakes the sleepers itself: it does not leave them to an earlier
// notify that moved the count on and then lost its processor before its
// wake, here held there.
TEST(RobotCondition, ANotifyWakesASleeperWhileAnEarlierNotifyIsHeldBeforeItsWake)
{
    CKoRobotLock lock;
    CHeldCondition condition;
    bool bSet = false;
    CWaitSeam::HoldAt(CWaitSeam::EBeforeWake);
    std::atomic<pid_t> nTid{0};
    std::atomic<bool> bDone{false};
    bool bWoken = false;
    std::thread waiter;
    std::thread earlier;
    const CJoinAtEnd joinAtEnd(condition, {&waiter, &earlier}, [&]() {
        std::lock_guard<CKoRobotLock> guard(lock);
        bSet = true;
    });

    waiter = std::thread([&]() {
        nTid = KoTestThreadId();
        std::unique_lock<CKoRobotLock> guard(lock);
        // Single waits, each far longer than the test waits below.
        while (!bSet)
        {
            if (condition.wait_for(guard, std::chrono::minutes(1)) == std::cv_status::timeout)
                break;
        }
        bWoken = bSet;
        bDone = true;
    });
    ASSERT_TRUE(CWaitSeam::AwaitBeforeSleep(1));
    ASSERT_TRUE(KoWaitUntil([&]() { return nTid.load() != 0 && IsAsleep(nTid.load()); }, c_tBound));
    // A notify that changes nothing the waiter waits for, held before its
    // wake.
    earlier = std::thread([&]() { condition.notify_all(); });
    ASSERT_TRUE(CWaitSeam::AwaitHeld()) << "the earlier notify never came to the seam";

    {
        std::lock_guard<CKoRobotLock> guard(lock);
        bSet = true;
    }
    condition.notify_all();
    EXPECT_TRUE(KoWaitUntil([&]() { return bDone.load(); }, c_tBound))
        << "the sleeper waits for the earlier notify's wake";
    EXPECT_TRUE(CWaitSeam::IsHeld());
    CWaitSeam::LetGo();
    earlier.join();
    waiter.join();
    EXPECT_TRUE(bWoken);
}

// A wait with a deadline ends by it even when a notify that leaves the
// state as it was comes before every sleep: each moves the count on, so
// every sleep returns at once, and only the clock can end the wait.
TEST(RobotCondition, AWaitEndsByItsDeadlineWhenANotifyComesBeforeEverySleep)
{
    CKoRobotLock lock;
    CHeldCondition condition;
    CWaitSeam::HoldAt(CWaitSeam::ENowhere);
    CWaitSeam::AtBeforeSleep([&]() { condition.notify_all(); });
    bool bResult = true;
    KoRunGuarded("a wait of 10 ms with a notify before every sleep", [&]() {
        std::unique_lock<CKoRobotLock> guard(lock);
        bResult = condition.wait_for(guard, std::chrono::milliseconds(10), []() { return false; });
    });
    CWaitSeam::AtBeforeSleep(nullptr);
    EXPECT_FALSE(bResult);
    EXPECT_GT(CWaitSeam::BeforeSleepCount(), 1) << "no sleep returned at once";
}
