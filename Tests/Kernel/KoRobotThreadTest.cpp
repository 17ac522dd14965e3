#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "IKoRobotEvent.h"
#include "IKoRobotThread.h"
#include "KoTestWatchdog.h"

namespace
{

// Longer than the watchdog: a job that waits this long on its stop event
// ends before the watchdog fires only when the stop event is set.
const unsigned int kLongWaitMs = 600000;
const std::chrono::seconds kGuard(30);

class ThreadTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(KoCreateRobotThread(&m_pThread)); }

    void TearDown() override
    {
        KoRunGuarded("releasing the thread", [&]() { KoRefRelease(&m_pThread); }, kGuard);
    }

    void Guarded(const std::string& szWhat, const std::function<void()>& fn) { KoRunGuarded(szWhat, fn, kGuard); }

    IKoRobotThread* m_pThread = nullptr;
};

// A job that returns at once and counts its calls.
KoRobotThreadJob CountingJob(std::atomic<int>& nCalls)
{
    return [&nCalls](IKoRobotEvent*) { ++nCalls; };
}

// A job that blocks on its stop event, as the kit's receive and system loops do.
KoRobotThreadJob BlockingJob(std::atomic<int>& nCalls)
{
    return [&nCalls](IKoRobotEvent* pStop) {
        ++nCalls;
        pStop->WaitEvent(kLongWaitMs);
    };
}

}  // namespace

TEST_F(ThreadTest, RunWithoutJobFails)
{
    bool bRun = true;
    Guarded("Run without a job", [&]() { bRun = m_pThread->Run(); });
    EXPECT_FALSE(bRun);
}

TEST_F(ThreadTest, RunCallsJobAgainAndAgainUntilStop)
{
    std::atomic<int> nCalls{0};
    std::atomic<bool> bStopReturned{false};
    std::atomic<int> nCallsAfterStop{0};
    ASSERT_TRUE(m_pThread->SetWorkJob([&](IKoRobotEvent*) {
        ++nCalls;
        if (bStopReturned.load())
            ++nCallsAfterStop;
    }));

    Guarded("Run, repeated calls, Stop", [&]() {
        ASSERT_TRUE(m_pThread->Run());
        ASSERT_TRUE(KoWaitUntil([&]() { return nCalls.load() >= 3; }));
        m_pThread->Stop();
        bStopReturned = true;
        // Ending the loop gives an idle loop the chance to misbehave first.
        m_pThread->Exit(2000);
    });
    EXPECT_EQ(0, nCallsAfterStop.load());
}

TEST_F(ThreadTest, StopWakesJobWaitingOnStopEventAndRunResumes)
{
    std::atomic<int> nCalls{0};
    ASSERT_TRUE(m_pThread->SetWorkJob(BlockingJob(nCalls)));
    Guarded("Run, Stop twice, Run again", [&]() {
        ASSERT_TRUE(m_pThread->Run());
        ASSERT_TRUE(KoWaitUntil([&]() { return nCalls.load() >= 1; }));
        m_pThread->Stop();
        m_pThread->Stop();  // already stopped: returns at once
        const int nBefore = nCalls.load();
        ASSERT_TRUE(m_pThread->Run());
        ASSERT_TRUE(KoWaitUntil([&]() { return nCalls.load() > nBefore; }));
        m_pThread->Stop();
    });
}

TEST_F(ThreadTest, RunAfterStopCallsNewlySetJob)
{
    std::atomic<int> nFirst{0};
    std::atomic<int> nSecond{0};
    ASSERT_TRUE(m_pThread->SetWorkJob(CountingJob(nFirst)));
    Guarded("Run, Stop, new job, Run", [&]() {
        ASSERT_TRUE(m_pThread->Run());
        m_pThread->Stop();
        ASSERT_TRUE(m_pThread->SetWorkJob(CountingJob(nSecond)));
        ASSERT_TRUE(m_pThread->Run());
        ASSERT_TRUE(KoWaitUntil([&]() { return nSecond.load() >= 1; }));
        m_pThread->Stop();
    });
}

TEST_F(ThreadTest, ExitWakesJobBlockedOnStopEvent)
{
    std::atomic<int> nCalls{0};
    ASSERT_TRUE(m_pThread->SetWorkJob(BlockingJob(nCalls)));
    Guarded("Exit while the job waits on its stop event", [&]() {
        ASSERT_TRUE(m_pThread->Run());
        ASSERT_TRUE(KoWaitUntil([&]() { return nCalls.load() >= 1; }));
        m_pThread->Exit(2000);
    });
}

// Sequences whose loop is not running (never run, or ended) must return
// instead of waiting for a state the loop never reports.
TEST_F(ThreadTest, CallsOnLoopThatIsNotRunningReturn)
{
    struct SCase
    {
        const char* szName;
        bool bRunFirst;
        std::function<void(IKoRobotThread*)> fnBefore;
        bool bRunResult;  // what a Run at the end gives
    };
    const SCase cases[] = {
        {"Stop on a never-run thread", false, [](IKoRobotThread* p) { p->Stop(); }, true},
        {"Exit on a never-run thread", false, [](IKoRobotThread* p) { p->Exit(2000); }, false},
        {"Stop then Exit on a never-run thread", false, [](IKoRobotThread* p) { p->Stop(); p->Exit(2000); }, false},
        {"Exit twice", true, [](IKoRobotThread* p) { p->Exit(2000); p->Exit(2000); }, false},
        {"Stop after Exit", true, [](IKoRobotThread* p) { p->Exit(2000); p->Stop(); }, false},
        {"Stop, Exit, Stop", true, [](IKoRobotThread* p) { p->Stop(); p->Exit(2000); p->Stop(); }, false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        IKoRobotThread* pThread = nullptr;
        ASSERT_TRUE(KoCreateRobotThread(&pThread));
        std::atomic<int> nCalls{0};
        ASSERT_TRUE(pThread->SetWorkJob(BlockingJob(nCalls)));
        Guarded(c.szName, [&]() {
            if (c.bRunFirst)
            {
                ASSERT_TRUE(pThread->Run());
            }
            c.fnBefore(pThread);
            EXPECT_EQ(c.bRunResult, pThread->Run());
            KoRefRelease(&pThread);
        });
        KoRefRelease(&pThread);
    }
}

TEST(ThreadRelease, ReleaseWhileRunningEndsLoopAndDestroysJob)
{
    IKoRobotThread* pThread = nullptr;
    ASSERT_TRUE(KoCreateRobotThread(&pThread));
    auto pToken = std::make_shared<int>(0);
    std::weak_ptr<int> wpToken = pToken;
    std::atomic<int> nCalls{0};
    ASSERT_TRUE(pThread->SetWorkJob([pToken, &nCalls](IKoRobotEvent* pStop) {
        ++nCalls;
        pStop->WaitEvent(kLongWaitMs);
    }));
    pToken.reset();
    KoRunGuarded("releasing a running thread", [&]() {
        ASSERT_TRUE(pThread->Run());
        ASSERT_TRUE(KoWaitUntil([&]() { return nCalls.load() >= 1; }));
        KoRefRelease(&pThread);
    }, kGuard);
    // The loop was joined and the job destroyed before Release returned.
    EXPECT_TRUE(wpToken.expired());
}

TEST(ThreadRelease, ReleaseOfNeverRunThreadDestroysJob)
{
    IKoRobotThread* pThread = nullptr;
    ASSERT_TRUE(KoCreateRobotThread(&pThread));
    auto pToken = std::make_shared<int>(0);
    std::weak_ptr<int> wpToken = pToken;
    ASSERT_TRUE(pThread->SetWorkJob([pToken](IKoRobotEvent*) {}));
    pToken.reset();
    KoRunGuarded("releasing a never-run thread", [&]() { KoRefRelease(&pThread); }, kGuard);
    EXPECT_TRUE(wpToken.expired());
}

TEST(ThreadRelease, LastReleaseFromInsideJobEndsThreadWithoutJoiningItself)
{
    IKoRobotThread* pThread = nullptr;
    ASSERT_TRUE(KoCreateRobotThread(&pThread));

    // Once told to, the job drops the last reference to its own thread and
    // then keeps using its captures and its stop event, as a job may. The
    // token is destroyed with the job, which the loop must do after that
    // call returns, without the freed object.
    std::atomic<bool> bDropNow{false};
    std::atomic<int> nDrops{0};
    std::atomic<bool> bStopReadable{false};
    auto pToken = std::make_shared<IKoRobotThread*>(pThread);
    std::weak_ptr<IKoRobotThread*> wpToken = pToken;
    pThread->AddRef();  // the job's reference
    ASSERT_TRUE(pThread->SetWorkJob([pToken, &bDropNow, &nDrops, &bStopReadable](IKoRobotEvent* pStop) {
        if (!bDropNow.load() || *pToken == nullptr)
            return;
        KoRefRelease(pToken.get());
        ++nDrops;
        bStopReadable = !pStop->WaitEvent(0);
    }));
    pToken.reset();

    KoRunGuarded("job releasing its own thread", [&]() {
        ASSERT_TRUE(pThread->Run());
        KoRefRelease(&pThread);  // now the job holds the only reference
        bDropNow = true;
        ASSERT_TRUE(KoWaitUntil([&]() { return wpToken.expired(); }));
    }, kGuard);
    EXPECT_EQ(1, nDrops.load());
    EXPECT_TRUE(bStopReadable.load());
}

// A host may run a thread object from one thread and stop it from another.
// One loop runs the job however the calls meet (a second loop would run on
// after the object's release had freed it), and no call waits for good: a
// Stop that lands between a Run's reset and the loop's first look ends that
// Run.
TEST(ThreadRace, RunsAndStopsOnSeveralThreadsAtOnceStartOneLoop)
{
    KoRunGuarded("runs and stops at once", []() {
        for (int nRound = 0; nRound < 200; ++nRound)
        {
            IKoRobotThread* pThread = nullptr;
            ASSERT_TRUE(KoCreateRobotThread(&pThread));
            std::mutex mutexSeen;
            std::set<std::thread::id> setLoops;
            ASSERT_TRUE(pThread->SetWorkJob([&](IKoRobotEvent* pStop) {
                {
                    std::lock_guard<std::mutex> lock(mutexSeen);
                    setLoops.insert(std::this_thread::get_id());
                }
                pStop->WaitEvent(1);
            }));
            std::atomic<int> nReady{0};
            std::vector<std::thread> callers;
            for (int nCaller = 0; nCaller < 3; ++nCaller)
            {
                callers.emplace_back([&, nCaller]() {
                    ++nReady;
                    while (nReady.load() < 3)
                        std::this_thread::yield();
                    if (nCaller < 2)
                        pThread->Run();
                    else
                        pThread->Stop();
                });
            }
            for (std::thread& caller : callers)
                caller.join();
            KoRefRelease(&pThread);
            ASSERT_LE(setLoops.size(), 1u) << "round " << nRound << ": " << setLoops.size() << " loops ran the job";
        }
    }, kGuard);
}
