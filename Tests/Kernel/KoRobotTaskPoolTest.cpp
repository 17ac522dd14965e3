#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "IKoRobotTask.h"
#include "KoRobotTask.h"
#include "KoRobotTaskRunner.h"
#include "KoTestWatchdog.h"

namespace
{

const std::chrono::seconds kGuard(30);

// A door a test opens once; waiting on it blocks until then.
class CGate
{
public:
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bOpen = true;
        m_cv.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this]() { return m_bOpen; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bOpen = false;
};

IKoRobotTaskRunner* MakeRunner(const KoRobotThreadJob& job)
{
    IKoRobotTaskRunner* pRunner = nullptr;
    EXPECT_TRUE(CKoRobotTaskRunner::CreateInstance(job, &pRunner));
    return pRunner;
}

// The count a holder sees, read through the counting calls alone.
uint32_t RefCount(IKoUnknown* p)
{
    p->AddRef();
    return p->Release();
}

// Waits in short polls until the run event is cleared, as a long job that
// honours Stop does.
void WaitForRunEventClear(IKoRobotEvent* pRunEvent)
{
    while (pRunEvent->WaitEvent(0))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int ProcessThreadCount()
{
    std::ifstream status("/proc/self/status");
    std::string szLine;
    while (std::getline(status, szLine))
    {
        if (szLine.rfind("Threads:", 0) == 0)
            return std::stoi(szLine.substr(8));
    }
    return -1;
}

// A task of another implementation, to see what the pool does with one and
// to hold the pool thread at a known point.
class CForeignTask : public IKoRobotTask
{
public:
    bool Start() override { return true; }
    void Stop() override
    {
        bStopEntered = true;
        gateStop.Wait();
    }
    bool IsRunning() override { return true; }
    uint32_t Release() override
    {
        ++nReleases;
        return IKoUnknown::Release();
    }

    std::atomic<bool> bStopEntered{false};
    std::atomic<int> nReleases{0};
    CGate gateStop;
};

class TaskPoolTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(KoCreateRobotTaskPool(&m_pPool)); }
    void TearDown() override
    {
        KoRunGuarded("releasing the pool", [&]() { KoRefRelease(&m_pPool); }, kGuard);
    }

    IKoRobotTaskParent* Parent() { return dynamic_cast<IKoRobotTaskParent*>(m_pPool); }

    IKoRobotTaskPool* m_pPool = nullptr;
};

}  // namespace

TEST(TaskRunner, RunsItsJobOncePerRunAndCloneCarriesNoJob)
{
    IKoRobotTaskRunner* pRunner = nullptr;
    EXPECT_FALSE(CKoRobotTaskRunner::CreateInstance(KoRobotThreadJob(), &pRunner));
    EXPECT_EQ(nullptr, pRunner);

    int nCalls = 0;
    IKoRobotEvent* pSeen = nullptr;
    pRunner = MakeRunner([&](IKoRobotEvent* pEvent) {
        ++nCalls;
        pSeen = pEvent;
    });
    ASSERT_NE(nullptr, pRunner);
    pRunner->Init();
    EXPECT_FALSE(pRunner->IsStop());
    IKoRobotEvent* pEvent = reinterpret_cast<IKoRobotEvent*>(&nCalls);
    EXPECT_EQ(0, pRunner->Execute(pEvent));
    EXPECT_TRUE(pRunner->IsStop());
    EXPECT_EQ(1, nCalls);
    EXPECT_EQ(pEvent, pSeen);
    pRunner->Init();
    EXPECT_FALSE(pRunner->IsStop());

    IKoRobotTaskRunner* pClone = pRunner->Clone();
    ASSERT_NE(nullptr, pClone);
    EXPECT_FALSE(pClone->IsStop());
    pClone->Init();
    pClone->Execute(pEvent);  // no job: must not end the process
    EXPECT_TRUE(pClone->IsStop());
    EXPECT_EQ(1, nCalls);
    KoRefRelease(&pClone);
    KoRefRelease(&pRunner);
}

TEST_F(TaskPoolTest, TaskRunsJobOnceAndIsReusedWithItsThread)
{
    std::atomic<int> nCalls{0};
    std::thread::id idFirst;
    std::thread::id idSecond;
    IKoRobotTaskRunner* pRunner = MakeRunner([&](IKoRobotEvent*) {
        (nCalls.load() == 0 ? idFirst : idSecond) = std::this_thread::get_id();
        ++nCalls;
    });
    KoRunGuarded("two uses of one pooled task", [&]() {
        IKoRobotTask* pTask = nullptr;
        ASSERT_TRUE(m_pPool->CreateTask(pRunner, &pTask));
        EXPECT_EQ(0u, m_pPool->GetTaskCount());
        ASSERT_TRUE(pTask->Start());
        // The pool stops the task once its job has returned.
        ASSERT_TRUE(KoWaitUntil([&]() { return !pTask->IsRunning(); }));
        EXPECT_EQ(1, nCalls.load());
        IKoRobotTask* pFirst = pTask;
        KoRefRelease(&pTask);
        ASSERT_TRUE(KoWaitUntil([&]() { return m_pPool->GetTaskCount() == 1; }));

        ASSERT_TRUE(m_pPool->CreateTask(pRunner, &pTask));
        EXPECT_EQ(pFirst, pTask);
        EXPECT_EQ(0u, m_pPool->GetTaskCount());
        ASSERT_TRUE(pTask->Start());
        ASSERT_TRUE(KoWaitUntil([&]() { return !pTask->IsRunning(); }));
        KoRefRelease(&pTask);
        ASSERT_TRUE(KoWaitUntil([&]() { return m_pPool->GetTaskCount() == 1; }));
    }, kGuard);
    EXPECT_EQ(2, nCalls.load());
    EXPECT_EQ(idFirst, idSecond);
    KoRefRelease(&pRunner);
}

TEST_F(TaskPoolTest, StartReturnsWhileJobRunsAndPoolStopsTaskAfterIt)
{
    CGate gateJob;
    std::atomic<int> nCalls{0};
    IKoRobotTaskRunner* pRunner = MakeRunner([&](IKoRobotEvent*) {
        ++nCalls;
        gateJob.Wait();
    });
    IKoRobotTask* pTask = nullptr;
    KoRunGuarded("start, job, stop", [&]() {
        ASSERT_TRUE(m_pPool->CreateTask(pRunner, &pTask));
        ASSERT_TRUE(pTask->Start());  // the job is still blocked
        EXPECT_TRUE(pTask->IsRunning());
        EXPECT_TRUE(pTask->Start());  // already started: no second run
        gateJob.Open();
        ASSERT_TRUE(KoWaitUntil([&]() { return !pTask->IsRunning(); }));
        KoRefRelease(&pTask);
    }, kGuard);
    EXPECT_EQ(1, nCalls.load());
    KoRefRelease(&pRunner);
}

TEST_F(TaskPoolTest, StartWithoutRunnerFailsAndStopOfIdleTaskReturns)
{
    IKoRobotTask* pTask = nullptr;
    KoRunGuarded("task without runner", [&]() {
        ASSERT_TRUE(m_pPool->CreateTask(nullptr, &pTask));
        pTask->Stop();
        EXPECT_FALSE(pTask->Start());
        EXPECT_FALSE(pTask->IsRunning());
        KoRefRelease(&pTask);
    }, kGuard);
    EXPECT_EQ(1u, m_pPool->GetTaskCount());
    EXPECT_FALSE(m_pPool->CreateTask(nullptr, nullptr));
}

TEST_F(TaskPoolTest, ReleaseDuringJobStopsTaskWaitsForJobAndFilesItAsFree)
{
    std::atomic<bool> bJobEntered{false};
    std::atomic<bool> bJobReturned{false};
    std::atomic<int> nCalls{0};
    IKoRobotTaskRunner* pRunner = MakeRunner([&](IKoRobotEvent* pRunEvent) {
        ++nCalls;
        bJobEntered = true;
        WaitForRunEventClear(pRunEvent);
        bJobReturned = true;
    });
    IKoRobotTask* pTask = nullptr;
    KoRunGuarded("release while the job runs", [&]() {
        ASSERT_TRUE(m_pPool->CreateTask(pRunner, &pTask));
        ASSERT_TRUE(pTask->Start());
        ASSERT_TRUE(KoWaitUntil([&]() { return bJobEntered.load(); }));
        IKoRobotTask* pReleased = pTask;
        KoRefRelease(&pTask);
        // The release itself stopped the task, waited for the job and filed
        // the task: no stop notice is left to hand it back a second time.
        EXPECT_TRUE(bJobReturned.load());
        EXPECT_EQ(1u, m_pPool->GetTaskCount());
        EXPECT_FALSE(pReleased->IsRunning());

        ASSERT_TRUE(m_pPool->CreateTask(pRunner, &pTask));
        EXPECT_EQ(pReleased, pTask);
        KoRefRelease(&pTask);
    }, kGuard);
    EXPECT_EQ(1, nCalls.load());
    EXPECT_EQ(1u, m_pPool->GetTaskCount());
    KoRefRelease(&pRunner);
}

// Stop promises that the job has returned. A second caller that finds the
// task already being stopped by someone else must wait for the job as well,
// or it frees what the job still uses.
TEST_F(TaskPoolTest, StopWaitsForTheJobEvenWhenAnotherStopIsUnderWay)
{
    CGate gateJob;
    std::atomic<bool> bJobEntered{false};
    std::atomic<bool> bJobReturned{false};
    IKoRobotTaskRunner* pRunner = MakeRunner([&](IKoRobotEvent*) {
        bJobEntered = true;
        gateJob.Wait();
        bJobReturned = true;
    });
    IKoRobotTask* pTask = nullptr;
    std::atomic<bool> bSecondReturned{false};
    bool bJobDoneAtSecondReturn = false;
    KoRunGuarded("two stops while the job runs", [&]() {
        ASSERT_TRUE(m_pPool->CreateTask(pRunner, &pTask));
        ASSERT_TRUE(pTask->Start());
        ASSERT_TRUE(KoWaitUntil([&]() { return bJobEntered.load(); }));
        std::thread first([&]() { pTask->Stop(); });
        // The first Stop has cleared the run event and now waits for the job.
        ASSERT_TRUE(KoWaitUntil([&]() { return !pTask->IsRunning(); }));
        std::thread second([&]() {
            pTask->Stop();
            bJobDoneAtSecondReturn = bJobReturned.load();
            bSecondReturned = true;
        });
        // A faulty second Stop returns at once; give it the chance before
        // the job is let go.
        KoWaitUntil([&]() { return bSecondReturned.load(); }, std::chrono::milliseconds(300));
        gateJob.Open();
        first.join();
        second.join();
        KoRefRelease(&pTask);
    }, kGuard);
    EXPECT_TRUE(bJobDoneAtSecondReturn);
    KoRefRelease(&pRunner);
}

// A stop notice still queued from the task's first run must not stop the
// run its user started after stopping the first one.
TEST_F(TaskPoolTest, StaleStopNoticeDoesNotStopLaterRun)
{
    CForeignTask holdPoolThread;
    CForeignTask marker;
    marker.gateStop.Open();

    std::atomic<int> nCalls{0};
    std::atomic<bool> bSecondRunEnd{false};
    std::atomic<bool> bSecondRunStopped{false};
    IKoRobotTaskRunner* pRunner = MakeRunner([&](IKoRobotEvent* pRunEvent) {
        if (++nCalls == 1)
            return;
        while (!bSecondRunEnd.load())
        {
            if (!pRunEvent->WaitEvent(0))
            {
                bSecondRunStopped = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    IKoRobotTask* pTask = nullptr;
    KoRunGuarded("stale stop notice", [&]() {
        // Hold the pool thread inside the foreign task's Stop, so notices
        // wait in the queue.
        Parent()->OnNotifyStop(&holdPoolThread);
        ASSERT_TRUE(KoWaitUntil([&]() { return holdPoolThread.bStopEntered.load(); }));

        ASSERT_TRUE(m_pPool->CreateTask(pRunner, &pTask));
        ASSERT_TRUE(pTask->Start());
        // pool + user + the first run's notice
        ASSERT_TRUE(KoWaitUntil([&]() { return RefCount(pTask) == 3; }));
        pTask->Stop();
        ASSERT_TRUE(pTask->Start());
        ASSERT_TRUE(KoWaitUntil([&]() { return nCalls.load() == 2; }));

        // The marker is handled after the stale notice.
        Parent()->OnNotifyStop(&marker);
        holdPoolThread.gateStop.Open();
        ASSERT_TRUE(KoWaitUntil([&]() { return marker.nReleases.load() == 1; }));
        EXPECT_TRUE(pTask->IsRunning());
        EXPECT_FALSE(bSecondRunStopped.load());

        bSecondRunEnd = true;
        ASSERT_TRUE(KoWaitUntil([&]() { return !pTask->IsRunning(); }));
        KoRefRelease(&pTask);
        ASSERT_TRUE(KoWaitUntil([&]() { return m_pPool->GetTaskCount() == 1; }));
    }, kGuard);
    EXPECT_FALSE(bSecondRunStopped.load());
    EXPECT_EQ(1, holdPoolThread.nReleases.load());
    KoRefRelease(&pRunner);
}

// Stands between a task and the pool: holds the task thread's stop notice
// at a gate and counts hand-backs, which it files like the pool does.
class CGatedParent : public IKoRobotTaskParent
{
public:
    explicit CGatedParent(IKoRobotTaskParent* pPool) : m_pPool(pPool) {}

    void RecoveryTask(IKoRobotTask* pTask) override
    {
        ++nRecoveries;
        if (pTask != nullptr)
            pTask->Stop();
    }
    void OnNotifyStop(IKoRobotTask* pTask) override
    {
        bNoticeEntered = true;
        gateNotice.Wait();
        m_pPool->OnNotifyStop(pTask);
    }

    std::atomic<int> nRecoveries{0};
    std::atomic<bool> bNoticeEntered{false};
    CGate gateNotice;

private:
    IKoRobotTaskParent* m_pPool;
};

// The user's release hands the task back while the task thread is on its
// way to report the finished job. The late notice must not take a
// reference on the handed-back task: dropping it would hand the task back
// a second time.
TEST_F(TaskPoolTest, StopNoticeArrivingAfterReleaseDoesNotHandTaskBackAgain)
{
    CGatedParent parent(Parent());
    CForeignTask marker;
    marker.gateStop.Open();
    CKoRobotTask* pTask = nullptr;
    ASSERT_TRUE(CKoRobotTask::CreateInstance(&parent, &pTask));  // the pool's reference
    IKoRobotTaskRunner* pRunner = MakeRunner([](IKoRobotEvent*) {});
    ASSERT_TRUE(pTask->BindRunner(pRunner));
    KoRefRelease(&pRunner);
    pTask->AddRef();  // the user's reference

    KoRunGuarded("release racing the stop notice", [&]() {
        ASSERT_TRUE(pTask->Start());
        ASSERT_TRUE(KoWaitUntil([&]() { return parent.bNoticeEntered.load(); }));
        // The release waits in the hand-back for the run to end, which
        // takes the notice to pass the gate first.
        std::thread user([&]() { pTask->Release(); });
        ASSERT_TRUE(KoWaitUntil([&]() { return parent.nRecoveries.load() == 1; }));
        parent.gateNotice.Open();
        user.join();
        // Whatever the pool thread does with the notice is done once the
        // marker queued after it is released.
        Parent()->OnNotifyStop(&marker);
        ASSERT_TRUE(KoWaitUntil([&]() { return marker.nReleases.load() == 1; }));
    }, kGuard);
    EXPECT_EQ(1, parent.nRecoveries.load());
    EXPECT_FALSE(pTask->IsRunning());
    KoRunGuarded("deleting the task", [&]() { EXPECT_EQ(0u, pTask->Release()); }, kGuard);
}

TEST_F(TaskPoolTest, ParentIgnoresNullAndForeignTasksForRecovery)
{
    CForeignTask foreign;
    foreign.gateStop.Open();
    KoRunGuarded("foreign and null tasks", [&]() {
        Parent()->RecoveryTask(nullptr);
        Parent()->OnNotifyStop(nullptr);
        Parent()->RecoveryTask(&foreign);
    }, kGuard);
    EXPECT_EQ(0u, m_pPool->GetTaskCount());
    EXPECT_FALSE(foreign.bStopEntered.load());
}

TEST_F(TaskPoolTest, CreateTaskWithJobRunsJobAndTaskComesBack)
{
    EXPECT_FALSE(m_pPool->CreateTask(KoRobotThreadJob()));
    std::atomic<int> nCalls{0};
    KoRunGuarded("job on a pooled task", [&]() {
        ASSERT_TRUE(m_pPool->CreateTask([&](IKoRobotEvent*) { ++nCalls; }));
        ASSERT_TRUE(KoWaitUntil([&]() { return m_pPool->GetTaskCount() == 1; }));
        ASSERT_TRUE(m_pPool->CreateTask([&](IKoRobotEvent*) { ++nCalls; }));
        ASSERT_TRUE(KoWaitUntil([&]() { return nCalls.load() == 2 && m_pPool->GetTaskCount() == 1; }));
    }, kGuard);
    EXPECT_EQ(2, nCalls.load());
}

TEST(TaskPoolEnd, TaskOutlivesItsPoolAndItsLastReleaseDeletesIt)
{
    IKoRobotTaskPool* pPool = nullptr;
    ASSERT_TRUE(KoCreateRobotTaskPool(&pPool));
    auto pToken = std::make_shared<int>(0);
    std::weak_ptr<int> wpToken = pToken;
    std::atomic<int> nCalls{0};
    IKoRobotTaskRunner* pRunner = MakeRunner([pToken, &nCalls](IKoRobotEvent*) { ++nCalls; });
    pToken.reset();
    IKoRobotTask* pTask = nullptr;
    KoRunGuarded("task after its pool", [&]() {
        ASSERT_TRUE(pPool->CreateTask(pRunner, &pTask));
        KoRefRelease(&pRunner);
        KoRefRelease(&pPool);

        ASSERT_TRUE(pTask->Start());
        ASSERT_TRUE(KoWaitUntil([&]() { return nCalls.load() == 1; }));
        // Nobody stops it now; a second Start finds it started and does not
        // run the job again.
        EXPECT_TRUE(pTask->IsRunning());
        EXPECT_TRUE(pTask->Start());
        EXPECT_EQ(1, nCalls.load());
        EXPECT_FALSE(wpToken.expired());
        KoRefRelease(&pTask);
    }, kGuard);
    EXPECT_TRUE(wpToken.expired());  // deleted with its runner
}

TEST(TaskPoolEnd, DestroyingPoolStopsJobsAndEndsEveryThreadItOwns)
{
    // A sanitizer runtime may start a helper thread with the first thread
    // of the process; start one before counting.
    std::thread([]() {}).join();
    const int nThreadsBefore = ProcessThreadCount();
    ASSERT_GT(nThreadsBefore, 0);
    IKoRobotTaskPool* pPool = nullptr;
    ASSERT_TRUE(KoCreateRobotTaskPool(&pPool));

    const int kTasks = 4;
    std::atomic<int> nEntered{0};
    std::atomic<int> nSawStop{0};
    IKoRobotTaskRunner* pQuick = MakeRunner([](IKoRobotEvent*) {});
    KoRunGuarded("destroying a busy pool", [&]() {
        // Threads for a few recycled tasks, one of which is left with a
        // notice on its way.
        std::vector<IKoRobotTask*> vecTasks(kTasks, nullptr);
        for (IKoRobotTask*& p : vecTasks)
            ASSERT_TRUE(pPool->CreateTask(pQuick, &p));
        for (IKoRobotTask* p : vecTasks)
            ASSERT_TRUE(p->Start());
        for (IKoRobotTask*& p : vecTasks)
            KoRefRelease(&p);
        // Jobs the pool runs on nobody's behalf, still running at its end.
        for (int i = 0; i < 2; ++i)
        {
            ASSERT_TRUE(pPool->CreateTask([&](IKoRobotEvent* pRunEvent) {
                ++nEntered;
                WaitForRunEventClear(pRunEvent);
                ++nSawStop;
            }));
        }
        ASSERT_TRUE(KoWaitUntil([&]() { return nEntered.load() == 2; }));
        KoRefRelease(&pPool);
    }, kGuard);
    EXPECT_EQ(2, nSawStop.load());
    EXPECT_EQ(nThreadsBefore, ProcessThreadCount());
    KoRefRelease(&pQuick);
}

// Users release their tasks while the task threads raise their stop
// notices. A task handed back twice would sit twice on the free list and go
// to two users at once.
TEST(TaskPoolStress, ReleaseRacingStopNoticeRecyclesEachTaskOnce)
{
    IKoRobotTaskPool* pPool = nullptr;
    ASSERT_TRUE(KoCreateRobotTaskPool(&pPool));
    IKoRobotTaskRunner* pRunner = MakeRunner([](IKoRobotEvent*) {});

    const int kUsers = 3;
    const int kTasksPerRound = 3;
    const int kRounds = 1500;
    std::mutex mutexLeased;
    std::set<IKoRobotTask*> setLeased;
    std::set<IKoRobotTask*> setSeen;
    std::atomic<int> nDoubleLeases{0};

    KoRunGuarded("recycle race", [&]() {
        std::vector<std::thread> vecUsers;
        for (int u = 0; u < kUsers; ++u)
        {
            vecUsers.emplace_back([&, u]() {
                for (int r = 0; r < kRounds; ++r)
                {
                    IKoRobotTask* apTasks[kTasksPerRound] = {};
                    for (IKoRobotTask*& p : apTasks)
                    {
                        if (!pPool->CreateTask(pRunner, &p))
                            continue;
                        std::lock_guard<std::mutex> lock(mutexLeased);
                        if (!setLeased.insert(p).second)
                            ++nDoubleLeases;
                        setSeen.insert(p);
                    }
                    for (IKoRobotTask* p : apTasks)
                    {
                        if (p != nullptr)
                            p->Start();
                    }
                    for (int i = 0; i < kTasksPerRound; ++i)
                    {
                        IKoRobotTask* p = apTasks[i];
                        if (p == nullptr)
                            continue;
                        // Vary the moment of release against the notice.
                        const int nSpins = ((r * 7 + i * 13 + u * 29) % 11) * 40;
                        for (volatile int s = 0; s < nSpins; s = s + 1)
                        {
                        }
                        {
                            std::lock_guard<std::mutex> lock(mutexLeased);
                            setLeased.erase(p);
                        }
                        KoRefRelease(&p);
                    }
                    (void)pPool->GetTaskCount();
                }
            });
        }
        for (std::thread& t : vecUsers)
            t.join();
        // Every task ends up on the free list exactly once.
        const unsigned int nSeen = static_cast<unsigned int>(setSeen.size());
        EXPECT_TRUE(KoWaitUntil([&]() { return pPool->GetTaskCount() == nSeen; }, std::chrono::seconds(10)))
            << "free " << pPool->GetTaskCount() << " of " << nSeen << " tasks";
        EXPECT_EQ(nSeen, pPool->GetTaskCount());
        KoRefRelease(&pPool);
    }, std::chrono::seconds(120));
    EXPECT_EQ(0, nDoubleLeases.load());
    KoRefRelease(&pRunner);
}
