// The kernel's timed waits on a thread that takes a signal about every
// millisecond, handled with SA_RESTART: a wait ends by its deadline or by
// what it waits for, never because its thread ran a handler. Only lower
// bounds on time are asserted.

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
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
    for (double dWaitedMs : vecWaitedMs)
        EXPECT_GE(dWaitedMs, static_cast<double>(nPeriodMs));
    // A pass that began before the storm may end inside it, and one more
    // may begin before the stop is seen.
    const size_t nStormPasses = vecWaitedMs.size() - nPassesBefore;
    EXPECT_LE(nStormPasses, static_cast<size_t>(dStormMs / nPeriodMs) + 2) << "over " << dStormMs << " ms";
}
