// Pooled tasks and the signal against what a program would write by hand,
// measured in the same run:
//   BM_TaskStartToRun/kit and /base: from the call that starts a job to the
//     job's first instruction, on a recycled pooled task against a worker
//     thread fed by a mutex and condition-variable queue (goal within 1.5x);
//   BM_SignalWake/kit and /base: a round trip of two wake-ups through two
//     signals against two flags under mutex and condition variable (goal
//     within 1.2x);
//   BM_IdleTasks/kit and /base: process processor time while 64 pooled tasks
//     (and the pool thread) idle against 64 threads blocked on condition
//     variables, reported per 10 s (goal: nothing measurable).
// Each pair runs base then kit, several rounds in turn (KOROBOT_BENCH_ROUNDS,
// default 5); the summary gives the median of the per-round ratios and
// their spread.

#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IKoRobotSignal.h"
#include "IKoRobotTask.h"
#include "KoBenchBareSignal.h"
#include "KoBenchSamples.h"
#include "KoRobotTaskRunner.h"

namespace
{

using KoBench::Clock;
using KoBench::Median;
using KoBench::Micros;

// Length of each signal wait in WaitAndClear. A timeout only loops back, so this bounds one wait,
// not a round trip.
const unsigned int kLongWaitMs = 60000;
// The base side starts kIdleTasks + 1 threads, matching the 64 tasks plus the pool thread.
const int kIdleTasks = 64;
// Each idle measurement lasts this long; IdleCpuMsPer10s scales the result to 10 s.
const double kIdleWindowSeconds = 1.0;

// Per-round figures by benchmark name. The library calls a benchmark more
// than once while it sizes the run; the last call of a round is its figure.
std::mutex g_mutexRounds;
// The key is the pair name plus /kit or /base, and the vector is indexed by round. SetRound and
// both print functions access it only under g_mutexRounds.
std::map<std::string, std::vector<double>> g_mapRounds;

// Pads the vector with zeros up to nRound and overwrites that slot. Repeated calls for one round
// keep the last value, and rounds that never ran stay 0.
void SetRound(const char* szPair, bool bKit, int nRound, double dValue)
{
    std::lock_guard<std::mutex> lock(g_mutexRounds);
    std::vector<double>& vec = g_mapRounds[std::string(szPair) + (bKit ? "/kit" : "/base")];
    if (vec.size() <= static_cast<size_t>(nRound))
        vec.resize(static_cast<size_t>(nRound) + 1, 0.0);
    vec[static_cast<size_t>(nRound)] = dValue;
}

// The job's side of one start: when it began, and that it did.
struct SRunMark
{
    std::mutex mutex;
    std::condition_variable cv;
    bool bRan = false;
    Clock::time_point tRun;

    void Mark()
    {
        // The time is taken before the lock, so waiting for the mutex does not count as start
        // latency.
        const Clock::time_point t = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        tRun = t;
        bRan = true;
        cv.notify_all();
    }

    Clock::time_point WaitAndTake()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate catches a Mark made before the wait began. Clearing bRan afterwards makes
        // the next call block until the next Mark.
        cv.wait(lock, [this]() { return bRan; });
        bRan = false;
        return tRun;
    }
};

// Manual time: each iteration reports only the span from just before Start, or the queue push, to
// the job's own timestamp. The round's figure is the median of those samples.
void BM_TaskStartToRun(benchmark::State& state, bool bKit, int nRound)
{
    std::vector<double> vecSamples;
    SRunMark mark;
    if (bKit)
    {
        IKoRobotTaskPool* pPool = nullptr;
        IKoRobotTaskRunner* pRunner = nullptr;
        if (!KoCreateRobotTaskPool(&pPool) ||
            !CKoRobotTaskRunner::CreateInstance([&mark](IKoRobotEvent*) { mark.Mark(); }, &pRunner))
        {
            KoRefRelease(&pPool);
            state.SkipWithError("cannot create the pool");
            return;
        }
        int nWarm = 0;
        for (auto _ : state)
        {
            // Measure a recycled task: wait (untimed) until the pool has the
            // last one back, else a new task with a new thread is handed out.
            while (pPool->GetTaskCount() == 0 && nWarm > 0)
                std::this_thread::yield();
            // nWarm is 0 on the first pass, so the first task is fetched without waiting for one
            // to come back.
            ++nWarm;
            IKoRobotTask* pTask = nullptr;
            if (!pPool->CreateTask(pRunner, &pTask))
            {
                state.SkipWithError("no task");
                break;
            }
            // t0 is taken after CreateTask, so fetching the task stays outside the measured start.
            const Clock::time_point t0 = Clock::now();
            pTask->Start();
            const double dMicros = Micros(t0, mark.WaitAndTake());
            state.SetIterationTime(dMicros / 1e6);
            vecSamples.push_back(dMicros);
            KoRefRelease(&pTask);
        }
        KoRefRelease(&pRunner);
        KoRefRelease(&pPool);
    }
    else
    {
        std::mutex mutexQueue;
        std::condition_variable cvQueue;
        std::deque<std::function<void()>> dequeJobs;
        bool bDone = false;
        std::thread worker([&]() {
            // The worker holds the lock except while a job runs, so a push only waits out the
            // worker's own hand-over.
            std::unique_lock<std::mutex> lock(mutexQueue);
            for (;;)
            {
                // Wakes for a job or for bDone. Once bDone is set, it still runs any queued jobs
                // and returns only when the queue is empty.
                cvQueue.wait(lock, [&]() { return bDone || !dequeJobs.empty(); });
                if (dequeJobs.empty())
                    return;
                std::function<void()> job = std::move(dequeJobs.front());
                dequeJobs.pop_front();
                lock.unlock();
                job();
                lock.lock();
            }
        });
        // This std::function is copied into the queue on every push, and that copy falls inside
        // the timed span.
        const std::function<void()> job = [&mark]() { mark.Mark(); };
        for (auto _ : state)
        {
            const Clock::time_point t0 = Clock::now();
            {
                std::lock_guard<std::mutex> lock(mutexQueue);
                dequeJobs.push_back(job);
            }
            cvQueue.notify_one();
            const double dMicros = Micros(t0, mark.WaitAndTake());
            state.SetIterationTime(dMicros / 1e6);
            vecSamples.push_back(dMicros);
        }
        {
            std::lock_guard<std::mutex> lock(mutexQueue);
            // Set under the lock, so the worker's predicate cannot miss it between its check and
            // its wait.
            bDone = true;
        }
        cvQueue.notify_one();
        worker.join();
    }
    SetRound("BM_TaskStartToRun", bKit, nRound, Median(vecSamples));
}

void WaitAndClear(IKoRobotSignal* pSignal)
{
    // Wait is retried after each timeout, and any other result counts as a wake. ClearResource
    // then resets the signal, so the next Wait blocks until the next Signal.
    while (pSignal->Wait(kLongWaitMs) == IKoRobotSignal::KO_SIGNAL_TIMEOUT)
    {
    }
    pSignal->ClearResource();
}

void BM_SignalWake(benchmark::State& state, bool bKit, int nRound)
{
    std::atomic<bool> bDone{false};
    std::vector<double> vecSamples;
    if (bKit)
    {
        IKoRobotSignal* pPing = nullptr;
        IKoRobotSignal* pPong = nullptr;
        if (!KoCreateRobotSignal(&pPing) || !KoCreateRobotSignal(&pPong))
        {
            KoRefRelease(&pPing);
            state.SkipWithError("cannot create signals");
            return;
        }
        std::thread partner([&]() {
            for (;;)
            {
                WaitAndClear(pPing);
                if (bDone.load())
                    break;
                pPong->Signal();
            }
        });
        for (auto _ : state)
        {
            const Clock::time_point t0 = Clock::now();
            pPing->Signal();
            WaitAndClear(pPong);
            vecSamples.push_back(Micros(t0, Clock::now()));
        }
        // bDone must be set before the last ping. The partner checks it right after waking;
        // reading false, it would signal pong and wait for a ping that never comes, and join would
        // not return.
        bDone = true;
        pPing->Signal();
        partner.join();
        KoRefRelease(&pPing);
        KoRefRelease(&pPong);
    }
    else
    {
        KoBench::SBareSignal ping;
        KoBench::SBareSignal pong;
        std::thread partner([&]() {
            for (;;)
            {
                ping.WaitAndClear();
                if (bDone.load())
                    break;
                pong.Set();
            }
        });
        for (auto _ : state)
        {
            const Clock::time_point t0 = Clock::now();
            ping.Set();
            pong.WaitAndClear();
            vecSamples.push_back(Micros(t0, Clock::now()));
        }
        // Same shutdown order as the kit branch, for the same reason.
        bDone = true;
        ping.Set();
        partner.join();
    }
    SetRound("BM_SignalWake", bKit, nRound, Median(vecSamples));
}

double ProcessCpuSeconds()
{
    timespec ts{};
    // CLOCK_PROCESS_CPUTIME_ID sums processor time over every thread of the process.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Processor time of the whole process over the window, per 10 s, while this
// thread sleeps.
double IdleCpuMsPer10s()
{
    const double dCpu0 = ProcessCpuSeconds();
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kIdleWindowSeconds));
    const double dCpu = ProcessCpuSeconds() - dCpu0;
    const double dWall = std::chrono::duration<double>(Clock::now() - t0).count();
    // Dividing by the measured wall time corrects for a sleep that runs long. For example, 0.002 s
    // over 1.0 s gives 0.002 * 1000 * 10 / 1.0 = 20 ms per 10 s.
    return dCpu * 1000.0 * 10.0 / dWall;
}

void BM_IdleTasks(benchmark::State& state, bool bKit, int nRound)
{
    double dCpuMs = 0;
    if (bKit)
    {
        IKoRobotTaskPool* pPool = nullptr;
        IKoRobotTaskRunner* pRunner = nullptr;
        if (!KoCreateRobotTaskPool(&pPool) || !CKoRobotTaskRunner::CreateInstance([](IKoRobotEvent*) {}, &pRunner))
        {
            KoRefRelease(&pPool);
            state.SkipWithError("cannot create the pool");
            return;
        }
        // 64 tasks with threads, used once and back in the pool.
        std::vector<IKoRobotTask*> vecTasks(kIdleTasks, nullptr);
        for (IKoRobotTask*& p : vecTasks)
            pPool->CreateTask(pRunner, &p);
        for (IKoRobotTask* p : vecTasks)
        {
            if (p != nullptr)
                p->Start();
        }
        for (IKoRobotTask*& p : vecTasks)
            KoRefRelease(&p);
        // Polls every 1 ms until GetTaskCount reaches kIdleTasks, so the window starts only after
        // all 64 tasks are back.
        while (pPool->GetTaskCount() < static_cast<unsigned int>(kIdleTasks))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (auto _ : state)
        {
            dCpuMs = IdleCpuMsPer10s();
            // Iterations(1) gives one window per round, and the reported time is fixed to that
            // window.
            state.SetIterationTime(kIdleWindowSeconds);
        }
        KoRefRelease(&pRunner);
        KoRefRelease(&pPool);
    }
    else
    {
        std::mutex mutex;
        std::condition_variable cv;
        bool bDone = false;
        std::vector<std::thread> vecThreads;
        for (int i = 0; i < kIdleTasks + 1; ++i)
        {
            // All threads block on the one condition variable and leave only after bDone is set
            // under the lock and notify_all runs.
            vecThreads.emplace_back([&]() {
                std::unique_lock<std::mutex> lock(mutex);
                cv.wait(lock, [&]() { return bDone; });
            });
        }
        for (auto _ : state)
        {
            dCpuMs = IdleCpuMsPer10s();
            state.SetIterationTime(kIdleWindowSeconds);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            bDone = true;
        }
        cv.notify_all();
        for (std::thread& t : vecThreads)
            t.join();
    }
    // Shown as a user counter beside the times in the library's output.
    state.counters["cpu_ms_per_10s"] = dCpuMs;
    SetRound("BM_IdleTasks", bKit, nRound, dCpuMs);
}

int Rounds()
{
    const char* sz = std::getenv("KOROBOT_BENCH_ROUNDS");
    const int n = sz != nullptr ? std::atoi(sz) : 0;
    // An unset, non-numeric or non-positive value falls back to 5; "abc" parses as 0 and gives 5.
    return n > 0 ? n : 5;
}

void RegisterAll()
{
    const int nRounds = Rounds();
    // The benchmarks run in registration order: per round, base then kit for start-to-run, then
    // base then kit for wake. Every idle round comes after all of those. All rounds share names,
    // and only the bound argument r tells them apart.
    for (int r = 0; r < nRounds; ++r)
    {
        for (bool bKit : {false, true})
        {
            const std::string szSuffix = bKit ? "/kit" : "/base";
            benchmark::RegisterBenchmark(("BM_TaskStartToRun" + szSuffix).c_str(), BM_TaskStartToRun, bKit, r)
                ->UseManualTime()
                ->MinTime(0.3);
            benchmark::RegisterBenchmark(("BM_SignalWake" + szSuffix).c_str(), BM_SignalWake, bKit, r)
                ->UseRealTime()
                ->MinTime(0.3);
        }
    }
    for (int r = 0; r < nRounds; ++r)
    {
        for (bool bKit : {false, true})
        {
            benchmark::RegisterBenchmark(bKit ? "BM_IdleTasks/kit" : "BM_IdleTasks/base", BM_IdleTasks, bKit, r)
                ->UseManualTime()
                ->Iterations(1);
        }
    }
}

// Median, lowest and highest of the per-round kit/base ratios.
void PrintRatio(const char* szPair, double dGoal)
{
    std::lock_guard<std::mutex> lock(g_mutexRounds);
    const std::vector<double>& vecBase = g_mapRounds[std::string(szPair) + "/base"];
    const std::vector<double>& vecKit = g_mapRounds[std::string(szPair) + "/kit"];
    // Only rounds present on both sides pair up. Under the lock, operator[] yields an empty vector
    // for a pair that never ran, and then nothing prints.
    const size_t nPairs = std::min(vecBase.size(), vecKit.size());
    std::vector<double> vecRatios;
    for (size_t i = 0; i < nPairs; ++i)
    {
        // Rounds whose base is 0, never filled, are dropped. For example, kit 12 us over base 10
        // us gives 1.2, which meets a goal of 1.2.
        if (vecBase[i] > 0)
            vecRatios.push_back(vecKit[i] / vecBase[i]);
    }
    if (vecRatios.empty())
        return;
    const auto mm = std::minmax_element(vecRatios.begin(), vecRatios.end());
    const double dMedian = Median(vecRatios);
    std::printf("%-20s kit %8.2f us  base %8.2f us  ratio %.2f (spread %.2f-%.2f over %zu rounds)  goal <= %.1f: %s\n",
                szPair, Median(vecKit), Median(vecBase), dMedian, *mm.first, *mm.second, vecRatios.size(), dGoal,
                dMedian <= dGoal ? "met" : "not met");
}

void PrintIdle()
{
    std::lock_guard<std::mutex> lock(g_mutexRounds);
    const std::vector<double>& vecBase = g_mapRounds["BM_IdleTasks/base"];
    const std::vector<double>& vecKit = g_mapRounds["BM_IdleTasks/kit"];
    // No ratio is printed, since the base figure can be near zero. The line appears only if both
    // sides ran.
    if (vecBase.empty() || vecKit.empty())
        return;
    const auto mmKit = std::minmax_element(vecKit.begin(), vecKit.end());
    std::printf("%-20s kit %.2f ms (spread %.2f-%.2f)  base %.2f ms of processor time per 10 s with %d idle tasks\n",
                "BM_IdleTasks", Median(vecKit), *mmKit.first, *mmKit.second, Median(vecBase), kIdleTasks);
}

}  // namespace

int main(int argc, char** argv)
{
    RegisterAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The summary reads g_mapRounds, which the benchmarks filled while running; a pair excluded by
    // a filter prints nothing.
    std::printf("\nMedians of the per-round medians and kit/base ratios:\n");
    PrintRatio("BM_TaskStartToRun", 1.5);
    PrintRatio("BM_SignalWake", 1.2);
    PrintIdle();
    return 0;
}
