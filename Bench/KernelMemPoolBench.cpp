#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "IKoRobotMemoryBlock.h"

// Random block pool against glibc malloc/free. Every pair is named
// "<case>/kit" and "<case>/base" with the same case, so that a runner can
// put each kit figure over its baseline. The sizes fall in different 32 KiB
// size classes (64 B and 4 KiB share the smallest, 40 KiB, 100 KiB and
// 1 MiB each have their own), on one thread and on eight, and a block taken
// on one thread and released on another, as the receive thread's frames are.
// Both sides touch the memory the same way: one byte in every 4 KiB page and
// the last byte, so that pages an allocator hands back fresh from the system
// are paid for, without a full memset drowning the allocator's own cost.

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

// The two allocators behind one face, so that each case is written once.
struct SKitAlloc
{
    static void* Take(size_t nSize, unsigned char*& pData)
    {
        IKoRobotMemoryBlock* pBlock = nullptr;
        if (!SharedPool()->QueryMemBuff(static_cast<unsigned int>(nSize), &pBlock))
            return nullptr;
        unsigned int nUsed = 0;
        pData = pBlock->QueryMemory(nUsed);
        return pBlock;
    }
    static void Give(void* pHandle) { static_cast<IKoRobotMemoryBlock*>(pHandle)->Release(); }
};

struct SBaseAlloc
{
    static void* Take(size_t nSize, unsigned char*& pData)
    {
        pData = static_cast<unsigned char*>(std::malloc(nSize));
        return pData;
    }
    static void Give(void* pHandle) { std::free(pHandle); }
};

template <class TAlloc>
void QueryRelease(benchmark::State& state, size_t nSize)
{
    for (auto _ : state)
    {
        unsigned char* pData = nullptr;
        void* pHandle = TAlloc::Take(nSize, pData);
        if (pHandle == nullptr)
        {
            state.SkipWithError("allocation failed");
            break;
        }
        Touch(pData, nSize);
        TAlloc::Give(pHandle);
    }
    state.SetItemsProcessed(state.iterations());
}

// Single producer, single consumer ring of batches of handles: the
// benchmark thread takes and fills, a second thread releases. Handing over
// a batch at a time keeps the threads' meeting out of the per-block cost,
// so that what is measured is the allocator's cross-thread path.
const size_t c_nBatch = 64;
// Batches in circulation; every ring has room for all of them.
const size_t c_nBatches = 8;

struct SHandleBatch
{
    void* handles[c_nBatch];
    size_t nCount = 0;
};

class CBatchRing
{
public:
    bool Push(SHandleBatch* p)
    {
        const size_t nTail = m_nTail.load(std::memory_order_relaxed);
        if (nTail - m_nHead.load(std::memory_order_acquire) == c_nSlots)
            return false;
        m_slots[nTail % c_nSlots] = p;
        m_nTail.store(nTail + 1, std::memory_order_release);
        return true;
    }
    SHandleBatch* Pop()
    {
        const size_t nHead = m_nHead.load(std::memory_order_relaxed);
        if (nHead == m_nTail.load(std::memory_order_acquire))
            return nullptr;
        SHandleBatch* p = m_slots[nHead % c_nSlots];
        m_nHead.store(nHead + 1, std::memory_order_release);
        return p;
    }

private:
    static constexpr size_t c_nSlots = c_nBatches;
    SHandleBatch* m_slots[c_nSlots] = {};
    alignas(64) std::atomic<size_t> m_nHead{0};
    alignas(64) std::atomic<size_t> m_nTail{0};
};

template <class TAlloc>
void CrossThread(benchmark::State& state, size_t nSize)
{
    // Batches travel to the releaser full and come back empty.
    std::vector<SHandleBatch> vecBatches(c_nBatches);
    CBatchRing toReleaser;
    CBatchRing toProducer;
    for (SHandleBatch& sBatch : vecBatches)
        toProducer.Push(&sBatch);
    std::atomic<bool> bDone{false};
    std::thread releaser([&]() {
        for (;;)
        {
            SHandleBatch* pBatch = toReleaser.Pop();
            if (pBatch != nullptr)
            {
                for (size_t i = 0; i < pBatch->nCount; ++i)
                    TAlloc::Give(pBatch->handles[i]);
                pBatch->nCount = 0;
                while (!toProducer.Push(pBatch))
                    std::this_thread::yield();
                continue;
            }
            if (bDone.load(std::memory_order_acquire))
                return;
            std::this_thread::yield();
        }
    });
    SHandleBatch* pBatch = nullptr;
    for (auto _ : state)
    {
        while (pBatch == nullptr && (pBatch = toProducer.Pop()) == nullptr)
            std::this_thread::yield();
        unsigned char* pData = nullptr;
        void* pHandle = TAlloc::Take(nSize, pData);
        if (pHandle == nullptr)
        {
            state.SkipWithError("allocation failed");
            break;
        }
        Touch(pData, nSize);
        pBatch->handles[pBatch->nCount++] = pHandle;
        if (pBatch->nCount == c_nBatch)
        {
            while (!toReleaser.Push(pBatch))
                std::this_thread::yield();
            pBatch = nullptr;
        }
    }
    // Wait until every batch is back empty, then stop the releaser.
    size_t nBack = 0;
    if (pBatch != nullptr && pBatch->nCount > 0)
    {
        while (!toReleaser.Push(pBatch))
            std::this_thread::yield();
    }
    else if (pBatch != nullptr)
    {
        ++nBack;
    }
    while (nBack < vecBatches.size())
    {
        if (toProducer.Pop() != nullptr)
            ++nBack;
        else
            std::this_thread::yield();
    }
    bDone.store(true, std::memory_order_release);
    releaser.join();
    state.SetItemsProcessed(state.iterations());
}

const int c_sizes[] = {64, 4096, 40 * 1024, 100 * 1024, 1 << 20};

std::string SizeName(int nSize)
{
    if (nSize >= (1 << 20) && nSize % (1 << 20) == 0)
        return std::to_string(nSize >> 20) + "MiB";
    if (nSize >= 1024 && nSize % 1024 == 0)
        return std::to_string(nSize >> 10) + "KiB";
    return std::to_string(nSize) + "B";
}

const bool g_bRegistered = []() {
    for (int nSize : c_sizes)
    {
        const size_t nBytes = static_cast<size_t>(nSize);
        const std::string szSize = SizeName(nSize);
        for (int nThreads : {1, 8})
        {
            benchmark::RegisterBenchmark(("Pool/" + szSize + "/kit").c_str(), QueryRelease<SKitAlloc>, nBytes)
                ->Threads(nThreads)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("Pool/" + szSize + "/base").c_str(), QueryRelease<SBaseAlloc>, nBytes)
                ->Threads(nThreads)
                ->UseRealTime();
        }
        benchmark::RegisterBenchmark(("CrossThread/" + szSize + "/kit").c_str(), CrossThread<SKitAlloc>, nBytes)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("CrossThread/" + szSize + "/base").c_str(), CrossThread<SBaseAlloc>, nBytes)
            ->UseRealTime();
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
