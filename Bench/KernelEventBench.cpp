// Manual-event ping-pong between two threads against the same ping-pong on
// a bare mutex and condition variable. Each iteration is one round trip.
// The ratio of the two times is what matters: goal within 1.2x. Beside it,
// what the kit's priority-inheriting lock costs where nobody waits: one lock
// and unlock, against std::mutex.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "IKoRobotEvent.h"
#include "KoBenchBareSignal.h"
#include "KoRobotLock.h"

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

void BM_MutexConditionPingPong(benchmark::State& state)
{
    KoBench::SBareSignal ping;
    KoBench::SBareSignal pong;
    std::atomic<bool> bDone{false};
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
        ping.Set();
        pong.WaitAndClear();
    }
    bDone = true;
    ping.Set();
    partner.join();
}

template <class TLock>
void BM_LockUnlock(benchmark::State& state)
{
    TLock lock;
    for (auto _ : state)
    {
        lock.lock();
        benchmark::ClobberMemory();
        lock.unlock();
    }
}

}  // namespace

// Kit/ and Base/ with the same rest of the name are a pair (scripts/bench.sh).
BENCHMARK(BM_MutexConditionPingPong)->Name("Base/EventPingPong")->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ManualEventPingPong)->Name("Kit/EventPingPong")->UseRealTime()->MinTime(1.0);
BENCHMARK_TEMPLATE(BM_LockUnlock, std::mutex)->Name("Base/LockUnlock");
BENCHMARK_TEMPLATE(BM_LockUnlock, CKoRobotLock)->Name("Kit/LockUnlock");

BENCHMARK_MAIN();
