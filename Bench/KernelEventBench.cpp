// Manual-event ping-pong between two threads against the same ping-pong on
// a bare mutex and condition variable. Each iteration is one round trip.
// The ratio of the two times is what matters: goal within 1.2x.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "IKoRobotEvent.h"

namespace
{

// The kit waits in bounded steps; a round trip never comes near this.
const unsigned int kWaitStepMs = 1000;

void WaitAndReset(IKoRobotEvent* pEvent)
{
    while (!pEvent->WaitEvent(kWaitStepMs))
    {
    }
    pEvent->ResetEvent();
}

void BM_ManualEventPingPong(benchmark::State& state)
{
    IKoRobotEvent* pPing = nullptr;
    IKoRobotEvent* pPong = nullptr;
    if (!KoCreateRobotManualEvent(false, &pPing) || !KoCreateRobotManualEvent(false, &pPong))
    {
        KoRefRelease(&pPing);
        state.SkipWithError("cannot create events");
        return;
    }
    std::atomic<bool> bDone{false};
    std::thread partner([&]() {
        for (;;)
        {
            WaitAndReset(pPing);
            if (bDone.load())
                break;
            pPong->SetEvent();
        }
    });
    for (auto _ : state)
    {
        pPing->SetEvent();
        WaitAndReset(pPong);
    }
    bDone = true;
    pPing->SetEvent();
    partner.join();
    KoRefRelease(&pPing);
    KoRefRelease(&pPong);
}

// The hand-written form: one flag per direction under its own mutex, a
// waiter that loops on the flag and clears it in the same critical section.
struct SBareSignal
{
    std::mutex mutex;
    std::condition_variable condition;
    bool bSet = false;

    void Set()
    {
        std::lock_guard<std::mutex> lock(mutex);
        bSet = true;
        condition.notify_all();
    }

    void WaitAndReset()
    {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this]() { return bSet; });
        bSet = false;
    }
};

void BM_MutexConditionPingPong(benchmark::State& state)
{
    SBareSignal ping;
    SBareSignal pong;
    std::atomic<bool> bDone{false};
    std::thread partner([&]() {
        for (;;)
        {
            ping.WaitAndReset();
            if (bDone.load())
                break;
            pong.Set();
        }
    });
    for (auto _ : state)
    {
        ping.Set();
        pong.WaitAndReset();
    }
    bDone = true;
    ping.Set();
    partner.join();
}

}  // namespace

// Kit/ and Base/ with the same rest of the name are a pair (scripts/bench.sh).
BENCHMARK(BM_MutexConditionPingPong)->Name("Base/EventPingPong")->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ManualEventPingPong)->Name("Kit/EventPingPong")->UseRealTime()->MinTime(1.0);

BENCHMARK_MAIN();
