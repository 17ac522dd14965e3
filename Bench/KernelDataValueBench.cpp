#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "KoRobotDataValue.h"
#include "KoRobotDataValuePool.h"
#include "KoRobotKernelInnerUtils.h"

// Values from the library's pool against plain new/delete of the same
// object with the same content, registered side by side as <name>/kit and
// <name>/base; "allocs/op" counts every operator new of one operation.

namespace
{
std::atomic<long long> g_nAllocs(0);
}

// GCC pairs the replaced operator new with free() and warns of a mismatch;
// both sides of the pair below are ours and use malloc/free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t nSize)
{
    g_nAllocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(nSize == 0 ? 1 : nSize))
        return p;
    throw std::bad_alloc();
}

void* operator new(std::size_t nSize, const std::nothrow_t&) noexcept
{
    g_nAllocs.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(nSize == 0 ? 1 : nSize);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

namespace
{

void _CountAllocs(benchmark::State& state, long long nBefore)
{
    state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(g_nAllocs.load() - nBefore),
                                                     benchmark::Counter::kAvgIterations);
}

void BM_IntValueKit(benchmark::State& state)
{
    KoRobotKernelInnerUtils::Init();
    int n = 0;
    const long long nBefore = g_nAllocs.load();
    for (auto _ : state)
    {
        IKoRobotDataValue* pValue = nullptr;
        if (KoCreateRobotIntData(++n, &pValue) != 0)
        {
            state.SkipWithError("no value");
            break;
        }
        benchmark::DoNotOptimize(pValue->IntData());
        pValue->Release();
    }
    _CountAllocs(state, nBefore);
}

void BM_IntValueBase(benchmark::State& state)
{
    int n = 0;
    const long long nBefore = g_nAllocs.load();
    for (auto _ : state)
    {
        CKoRobotDataValue* pValue = new CKoRobotDataValue();
        ++n;
        pValue->ResetData(eKoDataInt, &n, sizeof(n));
        benchmark::DoNotOptimize(pValue->IntData());
        pValue->Release();
    }
    _CountAllocs(state, nBefore);
}

void BM_StringValueKit(benchmark::State& state)
{
    KoRobotKernelInnerUtils::Init();
    const long long nBefore = g_nAllocs.load();
    for (auto _ : state)
    {
        IKoRobotDataValue* pValue = nullptr;
        if (KoCreateRobotStringData("joint position of the left arm", &pValue) != 0)
        {
            state.SkipWithError("no value");
            break;
        }
        benchmark::DoNotOptimize(pValue->Convert2String());
        pValue->Release();
    }
    _CountAllocs(state, nBefore);
}

void BM_StringValueBase(benchmark::State& state)
{
    const char szText[] = "joint position of the left arm";
    const long long nBefore = g_nAllocs.load();
    for (auto _ : state)
    {
        CKoRobotDataValue* pValue = new CKoRobotDataValue();
        pValue->ResetData(eKoDataString, szText, sizeof(szText));
        benchmark::DoNotOptimize(pValue->Convert2String());
        pValue->Release();
    }
    _CountAllocs(state, nBefore);
}

} // namespace

BENCHMARK(BM_IntValueKit)->Name("IntValue/kit");
BENCHMARK(BM_IntValueBase)->Name("IntValue/base");
BENCHMARK(BM_StringValueKit)->Name("StringValue/kit");
BENCHMARK(BM_StringValueBase)->Name("StringValue/base");

BENCHMARK_MAIN();
