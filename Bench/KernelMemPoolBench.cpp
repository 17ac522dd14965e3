#include <benchmark/benchmark.h>

#include <cstdlib>

#include "IKoRobotMemoryBlock.h"

// Random block pool against glibc malloc/free for the block sizes the kit
// sees (small frames up to large payloads). Both sides touch the memory the
// same way: one byte in every 4 KiB page and the last byte, so that pages an
// allocator hands back fresh from the system are paid for, without a full
// memset drowning the allocator's own cost.

namespace
{

IKoRobotMemoryBlockPool* SharedPool()
{
    // One pool for every benchmark and thread, as the movement library uses it.
    static IKoRobotMemoryBlockPool* s_pPool = []() {
        IKoRobotMemoryBlockPool* pPool = nullptr;
        KoCreateRobotMemoryBlockPool(&pPool);
        return pPool;
    }();
    return s_pPool;
}

inline void Touch(unsigned char* pData, size_t nSize)
{
    for (size_t i = 0; i < nSize; i += 4096)
        pData[i] = static_cast<unsigned char>(i);
    pData[nSize - 1] = 1;
    benchmark::ClobberMemory();
}

void BM_PoolQueryRelease(benchmark::State& state)
{
    const unsigned int nSize = static_cast<unsigned int>(state.range(0));
    IKoRobotMemoryBlockPool* pPool = SharedPool();
    if (pPool == nullptr)
    {
        state.SkipWithError("pool creation failed");
        return;
    }
    for (auto _ : state)
    {
        IKoRobotMemoryBlock* pBlock = nullptr;
        if (!pPool->QueryMemBuff(nSize, &pBlock))
        {
            state.SkipWithError("query failed");
            break;
        }
        unsigned int nUsed = 0;
        unsigned char* pData = pBlock->QueryMemory(nUsed);
        Touch(pData, nUsed);
        pBlock->Release();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * nSize);
}

void BM_MallocFree(benchmark::State& state)
{
    const size_t nSize = static_cast<size_t>(state.range(0));
    for (auto _ : state)
    {
        unsigned char* pData = static_cast<unsigned char*>(std::malloc(nSize));
        if (pData == nullptr)
        {
            state.SkipWithError("malloc failed");
            break;
        }
        Touch(pData, nSize);
        std::free(pData);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(nSize));
}

void SizesAndThreads(benchmark::internal::Benchmark* pBench)
{
    for (int nSize : {64, 4096, 32768, 1 << 20})
        pBench->Arg(nSize);
    pBench->Threads(1)->Threads(8)->UseRealTime();
}

}  // namespace

// Kit/ and Base/ with the same rest of the name are a pair (scripts/bench.sh).
BENCHMARK(BM_PoolQueryRelease)->Name("Kit/BlockQueryRelease")->Apply(SizesAndThreads);
BENCHMARK(BM_MallocFree)->Name("Base/BlockQueryRelease")->Apply(SizesAndThreads);

BENCHMARK_MAIN();
