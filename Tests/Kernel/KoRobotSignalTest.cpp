#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "IKoRobotSignal.h"
#include "KoRobotInterrupt.h"
#include "KoTestWatchdog.h"

namespace
{

// Longer than the watchdog: a wait that ends before the watchdog fires was
// ended by an outcome, never by its time-out.
const unsigned int kLongWaitMs = 600000;
const std::chrono::seconds kGuard(30);

const int kSignalled = IKoRobotSignal::KO_SIGNAL_SIGNALLED;
const int kCancelled = IKoRobotSignal::KO_SIGNAL_CANCELLED;
const int kTimeOut = IKoRobotSignal::KO_SIGNAL_TIMEOUT;

class SignalTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(KoCreateRobotSignal(&m_pSignal)); }
    void TearDown() override { KoRefRelease(&m_pSignal); }

    IKoRobotSignal* m_pSignal = nullptr;
};

}  // namespace

TEST(SignalFactory, RejectsNullOutPointer)
{
    EXPECT_FALSE(KoCreateRobotSignal(nullptr));
}

// What a non-blocking Wait reports after a sequence of calls on one thread.
TEST_F(SignalTest, OutcomeTable)
{
    typedef std::function<void(IKoRobotSignal*)> Op;
    const Op S = [](IKoRobotSignal* p) { p->Signal(); };
    const Op C = [](IKoRobotSignal* p) { p->CanCel(); };
    const Op R = [](IKoRobotSignal* p) { p->Reset(); };
    const Op X = [](IKoRobotSignal* p) { p->ClearResource(); };
    struct SCase
    {
        const char* szName;
        std::vector<Op> vecOps;
        int nExpected;
    };
    const SCase cases[] = {
        {"new signal", {}, kTimeOut},
        {"signal", {S}, kSignalled},
        {"cancel", {C}, kCancelled},
        {"signal then cancel: first wins", {S, C}, kSignalled},
#if defined(_WIN32)
        // Two system events: the signal wins whenever both are raised.
        {"cancel then signal: signal wins", {C, S}, kSignalled},
#else
        {"cancel then signal: first wins", {C, S}, kCancelled},
#endif
        {"signal, clear", {S, X}, kTimeOut},
        {"cancel, clear", {C, X}, kTimeOut},
        {"signal, reset", {S, R}, kTimeOut},
        {"cancel, reset", {C, R}, kTimeOut},
        {"signal, reset, cancel: re-armed", {S, R, C}, kCancelled},
        {"cancel, clear, signal: re-armed", {C, X, S}, kSignalled},
        {"signal twice", {S, S}, kSignalled},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        IKoRobotSignal* pSignal = nullptr;
        ASSERT_TRUE(KoCreateRobotSignal(&pSignal));
        for (const Op& op : c.vecOps)
            op(pSignal);
        EXPECT_EQ(c.nExpected, pSignal->Wait(0));
        // An outcome stays raised: neither a second look nor a timed wait
        // consumes it.
        EXPECT_EQ(c.nExpected, pSignal->Wait(0));
        if (c.nExpected != kTimeOut)
        {
            EXPECT_EQ(c.nExpected, pSignal->Wait(kLongWaitMs));
        }
        KoRefRelease(&pSignal);
    }
}

TEST_F(SignalTest, TimedWaitWithoutOutcomeTimesOut)
{
    int nResult = 0;
    KoRunGuarded("Wait(20) on an idle signal", [&]() { nResult = m_pSignal->Wait(20); }, kGuard);
    EXPECT_EQ(kTimeOut, nResult);
}

TEST_F(SignalTest, OutcomeFromAnotherThreadWakesEveryWaiter)
{
    struct SCase
    {
        const char* szName;
        std::function<void(IKoRobotSignal*)> fnRaise;
        int nExpected;
    };
    const SCase cases[] = {
        {"signal", [](IKoRobotSignal* p) { p->Signal(); }, kSignalled},
        {"cancel", [](IKoRobotSignal* p) { p->CanCel(); }, kCancelled},
    };
    const int kWaiters = 4;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        m_pSignal->ClearResource();
        std::atomic<int> nEntered{0};
        std::vector<int> vecResults(kWaiters, -1);
        KoRunGuarded(c.szName, [&]() {
            std::vector<std::thread> vecWaiters;
            for (int i = 0; i < kWaiters; ++i)
            {
                vecWaiters.emplace_back([&, i]() {
                    ++nEntered;
                    vecResults[i] = m_pSignal->Wait(kLongWaitMs);
                });
            }
            ASSERT_TRUE(KoWaitUntil([&]() { return nEntered.load() == kWaiters; }));
            c.fnRaise(m_pSignal);
            for (std::thread& t : vecWaiters)
                t.join();
        }, kGuard);
        for (int n : vecResults)
            EXPECT_EQ(c.nExpected, n);
        // Cleared, the signal waits again.
        m_pSignal->Reset();
        EXPECT_EQ(kTimeOut, m_pSignal->Wait(10));
    }
}

// A waiter woken by an outcome that was cleared again before it ran must
// not report a time-out before its time is up: it either saw the signal or
// waits on and hears the cancel that stays.
TEST_F(SignalTest, WaiterWokenByClearedOutcomeWaitsOnForTheNextOne)
{
    std::atomic<bool> bEntered{false};
    std::atomic<bool> bReturned{false};
    int nResult = -1;
    KoRunGuarded("outcome raised and cleared during a wait", [&]() {
        std::thread waiter([&]() {
            bEntered = true;
            nResult = m_pSignal->Wait(kLongWaitMs);
            bReturned = true;
        });
        ASSERT_TRUE(KoWaitUntil([&]() { return bEntered.load(); }));
        for (int i = 0; i < 200 && !bReturned.load(); ++i)
        {
            m_pSignal->Signal();
            m_pSignal->ClearResource();
            std::this_thread::yield();
        }
        m_pSignal->CanCel();
        waiter.join();
    }, kGuard);
    EXPECT_TRUE(nResult == kSignalled || nResult == kCancelled) << "Wait returned " << nResult;
}

TEST(Interrupt, PendingInterruptsCountAsOneAndReleaseOneWait)
{
    CKoRobotInterrupt interrupt;
    std::atomic<int> nReturned{0};
    KoRunGuarded("two interrupts, two waits", [&]() {
        interrupt.Interrupt();
        interrupt.Interrupt();
        interrupt.Wait();  // pending: returns at once
        std::thread waiter([&]() {
            interrupt.Wait();
            ++nReturned;
        });
        // The second Wait has nothing pending; only the next Interrupt ends it.
        EXPECT_EQ(0, nReturned.load());
        interrupt.Interrupt();
        waiter.join();
    }, kGuard);
    EXPECT_EQ(1, nReturned.load());
}

TEST(Interrupt, EachInterruptReleasesOneOfSeveralWaiters)
{
    CKoRobotInterrupt interrupt;
    const int kWaiters = 3;
    std::atomic<int> nReturned{0};
    KoRunGuarded("one interrupt per waiter", [&]() {
        std::vector<std::thread> vecWaiters;
        for (int i = 0; i < kWaiters; ++i)
        {
            vecWaiters.emplace_back([&]() {
                interrupt.Wait();
                ++nReturned;
            });
        }
        for (int i = 1; i <= kWaiters; ++i)
        {
            interrupt.Interrupt();
            // Each Interrupt is consumed before the next one is raised, so
            // none is lost by counting as one with another.
            ASSERT_TRUE(KoWaitUntil([&]() { return nReturned.load() == i; }));
        }
        for (std::thread& t : vecWaiters)
            t.join();
    }, kGuard);
    EXPECT_EQ(kWaiters, nReturned.load());
}
