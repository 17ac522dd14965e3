// The kernel's timed waits on a thread that takes a signal about every
// millisecond, handled with SA_RESTART: a wait ends by its deadline or by
// what it waits for, never because its thread ran a handler. Only lower
// bounds on time are asserted.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IKoRobotEvent.h"
#include "IKoRobotThread.h"
#include "KoRobotLock.h"
#include "KoTestSignalStorm.h"
#include "KoTestWatchdog.h"

namespace
{

typedef std::chrono::steady_clock KoClock;
const std::chrono::seconds kGuard(60);

double MsSince(KoClock::time_point tStart)
{
    return std::chrono::duration<double, std::milli>(KoClock::now() - tStart).count();
}

// ThreadSanitizer runs a handler at the thread's next call into its
// run-time, not inside the raw futex call the signal interrupted.
#if defined(__SANITIZE_THREAD__)
#define KO_TEST_DEFERS_HANDLERS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KO_TEST_DEFERS_HANDLERS 1
#endif
#endif
#ifndef KO_TEST_DEFERS_HANDLERS
#define KO_TEST_DEFERS_HANDLERS 0
#endif

}  // namespace

TEST(WaitUnderSignals, TimedEventWaitOnUnsetEventLastsItsTime)
{
    IKoRobotEvent* pEvent = nullptr;
    ASSERT_TRUE(KoCreateRobotManualEvent(false, &pEvent));
    const uint64_t nBefore = CKoTestSignalStorm::Delivered();
    bool bSet = true;
    double dWaitedMs = 0;
    {
        CKoTestSignalStorm storm(pthread_self());
        KoRunGuarded("WaitEvent(200) under signals", [&] {
            const KoClock::time_point tStart = KoClock::now();
            bSet = pEvent->WaitEvent(200);
            dWaitedMs = MsSince(tStart);
        }, kGuard);
    }
    EXPECT_FALSE(bSet);
    EXPECT_GE(dWaitedMs, 200.0);
    EXPECT_GT(CKoTestSignalStorm::Delivered(), nBefore) << "no signal reached the waiting thread";
    KoRefRelease(&pEvent);
}

TEST(WaitUnderSignals, EventSetDuringTheWaitStillEndsIt)
{
    IKoRobotEvent* pEvent = nullptr;
    ASSERT_TRUE(KoCreateRobotManualEvent(false, &pEvent));
    bool bSet = false;
    {
        CKoTestSignalStorm storm(pthread_self());
        std::thread setter([pEvent] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            pEvent->SetEvent();
        });
        // Far longer than the watchdog: only the set can end this wait in
        // time.
        KoRunGuarded("WaitEvent until set, under signals", [&] { bSet = pEvent->WaitEvent(600000); }, kGuard);
        setter.join();
    }
    EXPECT_TRUE(bSet);
    KoRefRelease(&pEvent);
}

// Both forms of the condition's timed wait: the one that returns after one
// sleep and the one that tests a predicate until its deadline.
TEST(WaitUnderSignals, ConditionTimedWaitsEndByTheirDeadline)
{
    struct SCase
    {
        const char* szWhat;
        bool bPredicate;
    };
    const SCase cases[] = {{"wait_for with a predicate that never holds", true},
                           {"wait_for without a predicate, not notified", false}};
    for (const SCase& sCase : cases)
    {
        SCOPED_TRACE(sCase.szWhat);
        CKoRobotLock mutex;
        CKoRobotCondition condition;
        const uint64_t nBefore = CKoTestSignalStorm::Delivered();
        bool bTimedOut = false;
        double dWaitedMs = 0;
        {
            CKoTestSignalStorm storm(pthread_self());
            KoRunGuarded(sCase.szWhat, [&] {
                std::unique_lock<CKoRobotLock> lock(mutex);
                const KoClock::time_point tStart = KoClock::now();
                if (sCase.bPredicate)
                    bTimedOut = !condition.wait_for(lock, std::chrono::milliseconds(200), [] { return false; });
                else
                    bTimedOut = condition.wait_for(lock, std::chrono::milliseconds(200)) == std::cv_status::timeout;
                dWaitedMs = MsSince(tStart);
                EXPECT_TRUE(lock.owns_lock());
            }, kGuard);
        }
        EXPECT_TRUE(bTimedOut);
        EXPECT_GE(dWaitedMs, 200.0);
        EXPECT_GT(CKoTestSignalStorm::Delivered(), nBefore) << "no signal reached the waiting thread";
    }
}

// A job that paces itself by waiting on its stop event, as the thread's
// interface asks a blocking job to do: however many signals its thread
// takes, each pass waits out its period.
TEST(WaitUnderSignals, ThreadJobPacedByItsStopEventKeepsItsPeriod)
{
    const unsigned int nPeriodMs = 50;
    IKoRobotThread* pThread = nullptr;
    ASSERT_TRUE(KoCreateRobotThread(&pThread));

    std::mutex mutexPasses;
    std::vector<double> vecWaitedMs;  // passes whose wait timed out
    std::atomic<bool> bHaveThread(false);
    pthread_t jobThread = pthread_t();
    ASSERT_TRUE(pThread->SetWorkJob([&](IKoRobotEvent* pStop) {
        if (!bHaveThread.load())
        {
            jobThread = pthread_self();
            bHaveThread.store(true);
        }
        const KoClock::time_point tStart = KoClock::now();
        if (!pStop->WaitEvent(nPeriodMs))
        {
            std::lock_guard<std::mutex> lock(mutexPasses);
            vecWaitedMs.push_back(MsSince(tStart));
        }
    }));
    ASSERT_TRUE(pThread->Run());
    ASSERT_TRUE(KoWaitUntil([&] { return bHaveThread.load(); }));

    const uint64_t nBefore = CKoTestSignalStorm::Delivered();
    size_t nPassesBefore = 0;
    double dStormMs = 0;
    {
        CKoTestSignalStorm storm(jobThread);
        {
            std::lock_guard<std::mutex> lock(mutexPasses);
            nPassesBefore = vecWaitedMs.size();
        }
        const KoClock::time_point tStart = KoClock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        dStormMs = MsSince(tStart);
        KoRunGuarded("stopping the job", [&] { pThread->Stop(); }, kGuard);
    }
    KoRunGuarded("releasing the thread", [&] { KoRefRelease(&pThread); }, kGuard);

    EXPECT_GT(CKoTestSignalStorm::Delivered(), nBefore) << "no signal reached the job's thread";
    std::lock_guard<std::mutex> lock(mutexPasses);
    EXPECT_GT(vecWaitedMs.size(), nPassesBefore) << "no pass ended in " << dStormMs << " ms of signals";
    for (double dWaitedMs : vecWaitedMs)
        EXPECT_GE(dWaitedMs, static_cast<double>(nPeriodMs));
}

#if !KO_TEST_DEFERS_HANDLERS
namespace
{

std::atomic<CKoRobotCondition*> g_pNotifiedByHandler(nullptr);
std::atomic<int> g_nHandlerNotifies(0);

void _NotifyFromHandler(int)
{
    if (CKoRobotCondition* pCondition = g_pNotifiedByHandler.load())
    {
        pCondition->notify_all();
        g_nHandlerNotifies.fetch_add(1);
    }
}

// Whether the thread sits in a futex call now, from the system call the
// kernel shows for it.
bool InFutexCall(pid_t nThread)
{
    std::ifstream file("/proc/self/task/" + std::to_string(nThread) + "/syscall");
    long nCall = -1;
    return (file >> nCall) && nCall == SYS_futex;
}

}  // namespace

// The wake no sleep may lose: a notify made while the waiter is out of its
// sleep, in the handler of the signal that interrupted it. The handler runs
// on the waiter's own thread, so the notify finds nobody asleep to wake;
// only the moved notify count can end the wait, which is far longer than
// the test.
TEST(WaitUnderSignals, NotifyFromTheHandlerThatInterruptedTheSleepEndsTheWait)
{
    struct sigaction sAction = {};
    sAction.sa_handler = _NotifyFromHandler;
    sAction.sa_flags = SA_RESTART;
    sigemptyset(&sAction.sa_mask);
    struct sigaction sOld = {};
    ASSERT_EQ(0, sigaction(SIGUSR1, &sAction, &sOld));

    CKoRobotLock mutex;
    CKoRobotCondition condition;
    g_pNotifiedByHandler.store(&condition);
    std::atomic<pid_t> nWaiter(0);
    std::cv_status eResult = std::cv_status::timeout;
    std::thread waiter([&] {
        std::unique_lock<CKoRobotLock> lock(mutex);
        nWaiter.store(static_cast<pid_t>(syscall(SYS_gettid)));
        eResult = condition.wait_for(lock, std::chrono::hours(1));
    });
    // Taking the lock waits until the waiter has let go of it in its wait.
    const bool bAsleep = KoWaitUntil([&] {
        std::lock_guard<CKoRobotLock> lock(mutex);
        return nWaiter.load() != 0 && InFutexCall(nWaiter.load());
    });
    EXPECT_TRUE(bAsleep) << "the waiter never went to sleep";
    if (bAsleep)
        pthread_kill(waiter.native_handle(), SIGUSR1);
    else
        condition.notify_all();
    KoRunGuarded("the wait the handler notified", [&] { waiter.join(); }, kGuard);
    g_pNotifiedByHandler.store(nullptr);
    sigaction(SIGUSR1, &sOld, nullptr);

    EXPECT_EQ(1, g_nHandlerNotifies.load());
    EXPECT_EQ(std::cv_status::no_timeout, eResult);
}
#endif
