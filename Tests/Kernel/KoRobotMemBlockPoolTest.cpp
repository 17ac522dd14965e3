/*
 * Tests the memory block pools: a random pool that rounds every request up to a multiple of 32768
 * bytes and serves each such size class from a fixed pool of its own, fixed pools that bound their
 * block count and trim blocks that have waited longer than a period, and custom blocks that view a
 * range of another block. Blocks are reference counted, and their home pool holds one reference:
 * releasing the last outside reference sends a block home, where the most recently returned block
 * is served first, while a block whose pool is gone frees itself. Released blocks may be parked
 * per thread, bounded in number and handed back when the thread exits or trims. Several tests race
 * release, trim and pool destruction under KoRunGuarded, using period 0 to make every trim free
 * what waits and 3600 seconds to make trims free nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "IKoRobotMemoryBlock.h"
#include "KoRobotFixedMemBlockPool.h"
#include "KoRobotMemoryBlock.h"
#include "KoRobotRandomMemBlockPool.h"
#include "KoTestWatchdog.h"

// Waiting times must not jump with the wall clock.
static_assert(std::is_same<CKoRobotMemoryBlock::TKoTimePoint::clock, std::chrono::steady_clock>::value,
              "pool time points run on the steady clock");

namespace
{

// A value no pool hands out and no test dereferences; a refused query must leave the out pointer
// at it.
IKoRobotMemoryBlock* const g_pUntouched = reinterpret_cast<IKoRobotMemoryBlock*>(0x1);

// Null for a block that is not a pool block, such as a custom view.
CKoRobotMemoryBlock* AsPoolBlock(IKoRobotMemoryBlock* pBlock)
{
    return dynamic_cast<CKoRobotMemoryBlock*>(pBlock);
}

// The fixed pool a random-pool block goes home to, with a reference of our
// own so that the test can watch it even after the random pool drops it.
CKoRobotFixedMemBlockPool* HoldFixedPoolOf(IKoRobotMemoryBlock* pBlock)
{
    // For a block from the random pool the parent is its size class's fixed pool; the added
    // reference keeps that pool alive for the test and must be dropped with KoRefRelease.
    CKoRobotFixedMemBlockPool* pFixed = dynamic_cast<CKoRobotFixedMemBlockPool*>(AsPoolBlock(pBlock)->GetParent());
    KoRefAdd(pFixed);
    return pFixed;
}

// EXPECT rather than ASSERT, because an ASSERT cannot return a value; a refused query gives null.
IKoRobotMemoryBlock* Query(IKoRobotMemoryBlockPool* pPool, unsigned int nSize)
{
    IKoRobotMemoryBlock* pBlock = nullptr;
    EXPECT_TRUE(pPool->QueryMemBuff(nSize, &pBlock)) << "size " << nSize;
    return pBlock;
}

class RandomPoolTest : public ::testing::Test
{
protected:
    // A period of an hour, so that no trim during a test frees anything.
    void SetUp() override { ASSERT_TRUE(CKoRobotRandomMemBlockPool::CreateInstance(3600.0, &m_pPool)); }
    void TearDown() override { KoRefRelease(&m_pPool); }

    IKoRobotMemoryBlockPool* m_pPool = nullptr;
};

}  // namespace

TEST(MemBlockFactories, RefuseNullOutPointerBeforeTakingAnything)
{
    // Each factory refuses a null out pointer before it makes anything.
    EXPECT_FALSE(KoCreateRobotMemoryBlockPool(nullptr));
    EXPECT_FALSE(CKoRobotRandomMemBlockPool::CreateInstance(1.0, nullptr));
    EXPECT_FALSE(CKoRobotFixedMemBlockPool::CreateInstance(64, 1, 1.0, nullptr));
    EXPECT_FALSE(KoCreateRobotCircleMemoryBlockPool(nullptr));

    IKoRobotMemoryBlockPool* pPool = nullptr;
    ASSERT_TRUE(KoCreateRobotMemoryBlockPool(&pPool));
    EXPECT_FALSE(pPool->QueryMemBuff(10, nullptr));

    IKoRobotMemoryBlock* pBlock = Query(pPool, 10);
    unsigned int nSize = 0;
    unsigned char* pData = pBlock->QueryMemory(nSize);
    // A refused view must not hold the block: it still goes home on release.
    EXPECT_FALSE(KoCreateRobotCustomMemBlock(pBlock, pData, nSize, nullptr));
    IKoRobotMemoryBlock* pFirst = pBlock;
    KoRefRelease(&pBlock);
    // The block came home on release and, being the most recently returned, is served again.
    IKoRobotMemoryBlock* pAgain = Query(pPool, 10);
    EXPECT_EQ(pFirst, pAgain);
    KoRefRelease(&pAgain);
    KoRefRelease(&pPool);
}

TEST_F(RandomPoolTest, RoundsSizesUpToThirtyTwoKibClassesAndRefusesZeroOrWrap)
{
    struct SCase
    {
        unsigned int nSize;
        bool bServed;
        unsigned int nCapacity;
    };
    // Capacities are the size rounded up to a multiple of 32768: 32769 gives 65536, and 100000,
    // about 3.05 classes, gives 4 times 32768 = 131072. A size of 0 is refused, and so is
    // 0xFFFF8001, because adding 32767 to round it reaches 0x100000000 and wraps; 0xFFFFFFFF wraps
    // in the same way.
    const SCase cases[] = {
        {1, true, 32768},
        {32767, true, 32768},
        {32768, true, 32768},
        {32769, true, 65536},
        {65536, true, 65536},
        {100000, true, 131072},
        {0, false, 0},
        {0xFFFF8001u, false, 0},
        {0xFFFFFFFFu, false, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.nSize);
        IKoRobotMemoryBlock* pBlock = g_pUntouched;
        ASSERT_EQ(c.bServed, m_pPool->QueryMemBuff(c.nSize, &pBlock));
        if (!c.bServed)
        {
            EXPECT_EQ(g_pUntouched, pBlock);
            continue;
        }
        unsigned int nUsed = 0;
        unsigned char* pData = pBlock->QueryMemory(nUsed);
        ASSERT_NE(nullptr, pData);
        EXPECT_EQ(c.nSize, nUsed);
        EXPECT_EQ(c.nCapacity, AsPoolBlock(pBlock)->GetCapacity());
        // Writes the whole rounded capacity, not only the requested size, so that memory short of
        // the capacity would be caught by the sanitizer builds.
        std::memset(pData, 0xA5, c.nCapacity);
        KoRefRelease(&pBlock);
    }
}

TEST_F(RandomPoolTest, SizesOfOneClassShareOneFixedPool)
{
    IKoRobotMemoryBlock* pOne = Query(m_pPool, 1);
    IKoRobotMemoryBlock* pFull = Query(m_pPool, 32768);
    IKoRobotMemoryBlock* pNext = Query(m_pPool, 32769);
    // 1 and 32768 fall into the first size class and share its fixed pool, while 32769 falls into
    // the second.
    EXPECT_EQ(AsPoolBlock(pOne)->GetParent(), AsPoolBlock(pFull)->GetParent());
    EXPECT_NE(AsPoolBlock(pOne)->GetParent(), AsPoolBlock(pNext)->GetParent());
    EXPECT_NE(pOne, pFull);
    KoRefRelease(&pOne);
    KoRefRelease(&pFull);
    KoRefRelease(&pNext);
}

// A is returned first and B second, so B is served first, then A, and the third query needs a new
// block.
TEST_F(RandomPoolTest, ReusesMostRecentlyReturnedBlockFirstWithTheNewSize)
{
    IKoRobotMemoryBlock* pA = Query(m_pPool, 100);
    IKoRobotMemoryBlock* pB = Query(m_pPool, 200);
    IKoRobotMemoryBlock* const pFirstA = pA;
    IKoRobotMemoryBlock* const pFirstB = pB;
    KoRefRelease(&pA);
    KoRefRelease(&pB);

    IKoRobotMemoryBlock* pTaken1 = Query(m_pPool, 5);
    IKoRobotMemoryBlock* pTaken2 = Query(m_pPool, 6);
    IKoRobotMemoryBlock* pTaken3 = Query(m_pPool, 7);
    EXPECT_EQ(pFirstB, pTaken1);
    EXPECT_EQ(pFirstA, pTaken2);
    EXPECT_NE(pFirstA, pTaken3);
    EXPECT_NE(pFirstB, pTaken3);
    unsigned int nUsed = 0;
    pTaken1->QueryMemory(nUsed);
    // A reused block reports the size of the new query, 5, not the 200 it had before.
    EXPECT_EQ(5u, nUsed);
    KoRefRelease(&pTaken1);
    KoRefRelease(&pTaken2);
    KoRefRelease(&pTaken3);
}

TEST_F(RandomPoolTest, BlockStaysAwayWhileAnyHolderRemains)
{
    IKoRobotMemoryBlock* pBlock = Query(m_pPool, 64);
    IKoRobotMemoryBlock* const pFirst = pBlock;
    pBlock->AddRef();
    // The count reported includes the pool's own reference: 2 while the test still holds the
    // block.
    EXPECT_EQ(2u, pBlock->Release());  // pool + us
    pBlock->AddRef();
    EXPECT_EQ(2u, pBlock->Release());
    // While any outside holder remains, the block stays away from the pool and another is made.
    IKoRobotMemoryBlock* pOther = Query(m_pPool, 64);
    EXPECT_NE(pFirst, pOther);
    // Down to the pool's reference alone, the block is home again and served next.
    EXPECT_EQ(1u, pBlock->Release());  // back home, the pool's reference left
    IKoRobotMemoryBlock* pAgain = Query(m_pPool, 64);
    EXPECT_EQ(pFirst, pAgain);
    KoRefRelease(&pOther);
    KoRefRelease(&pAgain);
}

// Releasing the pool does not free blocks that are still held: their parent becomes null and they
// stay usable until their own last release. pWaiting is the one already home when the pool goes.
TEST(RandomPoolLifetime, BlocksHeldAcrossPoolDestructionStayUsableUntilLastRelease)
{
    IKoRobotMemoryBlockPool* pPool = nullptr;
    ASSERT_TRUE(KoCreateRobotMemoryBlockPool(&pPool));
    IKoRobotMemoryBlock* pSmall = Query(pPool, 10);
    IKoRobotMemoryBlock* pLarge = Query(pPool, 70000);
    IKoRobotMemoryBlock* pWaiting = Query(pPool, 10);
    KoRefRelease(&pWaiting);
    pLarge->AddRef();  // a second holder

    KoRefRelease(&pPool);

    for (IKoRobotMemoryBlock* pBlock : {pSmall, pLarge})
    {
        unsigned int nUsed = 0;
        unsigned char* pData = pBlock->QueryMemory(nUsed);
        // Writes the full capacity to show the memory is still there after the pool is gone.
        std::memset(pData, 0x5A, AsPoolBlock(pBlock)->GetCapacity());
        EXPECT_EQ(nullptr, AsPoolBlock(pBlock)->GetParent());
    }
    EXPECT_EQ(1u, pLarge->Release());  // no parent: nothing to go home to
    unsigned int nUsed = 0;
    EXPECT_NE(nullptr, pLarge->QueryMemory(nUsed));
    EXPECT_EQ(70000u, nUsed);
    // The last release of each block returns 0.
    EXPECT_EQ(0u, pLarge->Release());
    EXPECT_EQ(0u, pSmall->Release());
}

TEST(RandomPoolTrim, DoesNothingWithinThePeriodOfCreation)
{
    IKoRobotMemoryBlockPool* pPool = nullptr;
    ASSERT_TRUE(CKoRobotRandomMemBlockPool::CreateInstance(3600.0, &pPool));
    IKoRobotMemoryBlock* pBlock = Query(pPool, 10);
    IKoRobotMemoryBlock* const pFirst = pBlock;
    CKoRobotFixedMemBlockPool* pFixed = HoldFixedPoolOf(pBlock);
    KoRefRelease(&pBlock);

    // Within the hour since creation this trim frees nothing: the waiting block is still counted
    // and served again.
    pPool->FreeUnuseMemory();
    // GetCount counts the blocks the fixed pool has made, held or waiting; it drops only when a
    // block is freed.
    EXPECT_EQ(1u, pFixed->GetCount());
    IKoRobotMemoryBlock* pAgain = Query(pPool, 10);
    EXPECT_EQ(pFirst, pAgain);
    KoRefRelease(&pAgain);
    KoRefRelease(&pFixed);
    KoRefRelease(&pPool);
}

TEST(RandomPoolTrim, FreesWaitingBlocksAndDropsSizeClassesLeftEmpty)
{
    // Period 0: every trim runs and every waiting block has waited long enough.
    IKoRobotMemoryBlockPool* pPool = nullptr;
    ASSERT_TRUE(CKoRobotRandomMemBlockPool::CreateInstance(0.0, &pPool));
    IKoRobotMemoryBlock* pHeld = Query(pPool, 10);
    IKoRobotMemoryBlock* pWaitingSmall = Query(pPool, 10);
    IKoRobotMemoryBlock* pWaitingLarge = Query(pPool, 40000);
    CKoRobotFixedMemBlockPool* pSmallClass = HoldFixedPoolOf(pHeld);
    CKoRobotFixedMemBlockPool* pLargeClass = HoldFixedPoolOf(pWaitingLarge);
    KoRefRelease(&pWaitingSmall);
    KoRefRelease(&pWaitingLarge);
    EXPECT_EQ(2u, pSmallClass->GetCount());
    // 65536 is the two blocks of this class times 32768 bytes each.
    EXPECT_EQ(65536u, pSmallClass->GetMemorySize());
    EXPECT_EQ(1u, pLargeClass->GetCount());

    pPool->FreeUnuseMemory();
    // Only the block waiting in the small class is freed; the held one stays counted.
    EXPECT_EQ(1u, pSmallClass->GetCount());  // the held block stays
    EXPECT_EQ(0u, pLargeClass->GetCount());

    // The emptied class was dropped: a new query makes a new fixed pool,
    // while the class that still had a block keeps its pool.
    IKoRobotMemoryBlock* pNewLarge = Query(pPool, 40000);
    IKoRobotMemoryBlock* pNewSmall = Query(pPool, 10);
    // Both sides are cast to the parent interface so that the pointers compare as the same type.
    EXPECT_NE(static_cast<IKoRobotMemoryBlockParent*>(pLargeClass), AsPoolBlock(pNewLarge)->GetParent());
    EXPECT_EQ(static_cast<IKoRobotMemoryBlockParent*>(pSmallClass), AsPoolBlock(pNewSmall)->GetParent());
    // The new small block is made afresh in the kept class, since the trim freed the one that
    // waited there.
    EXPECT_EQ(2u, pSmallClass->GetCount());

    KoRefRelease(&pNewLarge);
    KoRefRelease(&pNewSmall);
    KoRefRelease(&pHeld);
    KoRefRelease(&pSmallClass);
    KoRefRelease(&pLargeClass);
    KoRefRelease(&pPool);
}

TEST(RandomPoolTrim, SkipsATrimWithinThePeriodOfThePreviousOne)
{
    // Half a second between effective trims; the loop trims until one frees pFirst, leaving only
    // the held pSecond counted.
    const double dPeriod = 0.5;
    IKoRobotMemoryBlockPool* pPool = nullptr;
    ASSERT_TRUE(CKoRobotRandomMemBlockPool::CreateInstance(dPeriod, &pPool));
    IKoRobotMemoryBlock* pFirst = Query(pPool, 10);
    IKoRobotMemoryBlock* pSecond = Query(pPool, 10);
    CKoRobotFixedMemBlockPool* pFixed = HoldFixedPoolOf(pFirst);
    KoRefRelease(&pFirst);

    std::chrono::steady_clock::time_point tTrimmed;
    ASSERT_TRUE(KoWaitUntil([&]() {
        pPool->FreeUnuseMemory();
        tTrimmed = std::chrono::steady_clock::now();
        return pFixed->GetCount() == 1;
    }));

    KoRefRelease(&pSecond);
    // Trims right after pSecond comes home; if that falls within the period of the last effective
    // trim, nothing is freed.
    pPool->FreeUnuseMemory();
    // The gap is measured after the trim, so a gap below the period proves the trim began within
    // it; a slower run checks nothing rather than fail.
    const std::chrono::duration<double> gap = std::chrono::steady_clock::now() - tTrimmed;
    if (gap.count() < dPeriod)
    {
        EXPECT_EQ(1u, pFixed->GetCount());
    }
    KoRefRelease(&pFixed);
    KoRefRelease(&pPool);
}

// 8 threads each run 2000 queries over sizes that straddle the class bounds at 32768 and 65536;
// each fills its block with its thread number, yields, then checks every 512th byte, so a block
// handed to two threads at once shows as a fault. A refused query counts as a fault too.
TEST(RandomPoolConcurrency, ThreadsQueryReleaseAndTrimWithoutSharingABlock)
{
    IKoRobotMemoryBlockPool* pPool = nullptr;
    ASSERT_TRUE(CKoRobotRandomMemBlockPool::CreateInstance(0.0, &pPool));
    std::atomic<bool> bStop{false};
    std::atomic<int> nFaults{0};
    KoRunGuarded("query/release/trim storm", [&]() {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
        {
            threads.emplace_back([&, t]() {
                const unsigned int sizes[] = {1, 100, 4096, 32768, 32769, 70000};
                for (int i = 0; i < 2000; ++i)
                {
                    IKoRobotMemoryBlock* pBlock = nullptr;
                    if (!pPool->QueryMemBuff(sizes[(i + t) % 6], &pBlock))
                    {
                        ++nFaults;
                        continue;
                    }
                    unsigned int nUsed = 0;
                    unsigned char* pData = pBlock->QueryMemory(nUsed);
                    std::memset(pData, t, nUsed);
                    std::this_thread::yield();
                    for (unsigned int n = 0; n < nUsed; n += 512)
                    {
                        if (pData[n] != static_cast<unsigned char>(t))
                            ++nFaults;
                    }
                    pBlock->Release();
                }
            });
        }
        // Two trimmers, so that the last-trim time itself is contended.
        std::vector<std::thread> trimmers;
        for (int i = 0; i < 2; ++i)
        {
            // Trimmers run until all workers are done; with period 0 each trim may free blocks
            // that were just returned.
            trimmers.emplace_back([&]() {
                while (!bStop)
                    pPool->FreeUnuseMemory();
            });
        }
        for (std::thread& th : threads)
            th.join();
        bStop = true;
        for (std::thread& th : trimmers)
            th.join();
    });
    EXPECT_EQ(0, nFaults.load());
    KoRefRelease(&pPool);
}

TEST(RandomPoolConcurrency, ReleasingBlocksWhileThePoolIsDestroyedIsSafe)
{
    // 200 rounds: each makes 8 blocks alternating 100 and 40100 bytes, so two size classes, and 4
    // threads spin until all are ready, then release them while the main thread releases the pool.
    KoRunGuarded("release racing pool destruction", []() {
        for (int nRound = 0; nRound < 200; ++nRound)
        {
            IKoRobotMemoryBlockPool* pPool = nullptr;
            ASSERT_TRUE(KoCreateRobotMemoryBlockPool(&pPool));
            const int nThreads = 4;
            std::vector<IKoRobotMemoryBlock*> blocks;
            for (int i = 0; i < nThreads * 2; ++i)
                blocks.push_back(Query(pPool, 100 + 40000 * (i % 2)));
            std::atomic<int> nReady{0};
            std::atomic<bool> bGo{false};
            std::vector<std::thread> threads;
            for (int t = 0; t < nThreads; ++t)
            {
                threads.emplace_back([&, t]() {
                    ++nReady;
                    while (!bGo)
                        std::this_thread::yield();
                    blocks[2 * t]->Release();
                    blocks[2 * t + 1]->Release();
                });
            }
            while (nReady != nThreads)
                std::this_thread::yield();
            bGo = true;
            // Races the workers' releases, so a block may come home to a pool being destroyed or
            // find it already gone.
            pPool->Release();
            for (std::thread& th : threads)
                th.join();
        }
    });
}

namespace
{

// Blocks handed from one thread to another, as the receive thread hands
// frames to the callers that keep them.
class CBlockQueue
{
public:
    // Wakes one waiting consumer per pushed block.
    void Push(IKoRobotMemoryBlock* pBlock)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_blocks.push_back(pBlock);
        m_cv.notify_one();
    }
    void Close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Wakes every waiting consumer so that each can see the queue closed.
        m_bClosed = true;
        m_cv.notify_all();
    }
    // Null once the queue is closed and empty.
    IKoRobotMemoryBlock* Pop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&]() { return !m_blocks.empty() || m_bClosed; });
        // Blocks pushed before Close are still handed out; null comes only once the queue is also
        // empty.
        if (m_blocks.empty())
            return nullptr;
        IKoRobotMemoryBlock* pBlock = m_blocks.front();
        m_blocks.pop_front();
        return pBlock;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<IKoRobotMemoryBlock*> m_blocks;
    bool m_bClosed = false;
};

std::vector<IKoRobotMemoryBlock*> QueryMany(IKoRobotMemoryBlockPool* pPool, unsigned int nSize, int nCount)
{
    std::vector<IKoRobotMemoryBlock*> blocks;
    for (int i = 0; i < nCount; ++i)
        blocks.push_back(Query(pPool, nSize));
    return blocks;
}

// The lambda takes the vector by reference, which is safe because join returns only after the
// thread has ended, and with it any blocks it parked have been handed back.
void ReleaseOnOtherThread(const std::vector<IKoRobotMemoryBlock*>& blocks)
{
    std::thread([&]() {
        for (IKoRobotMemoryBlock* pBlock : blocks)
            pBlock->Release();
    }).join();
}

}  // namespace

TEST(PoolThreadCache, BlocksReleasedOnAnExitedThreadAreReusedByOthers)
{
    IKoRobotMemoryBlockPool* pPool = nullptr;
    ASSERT_TRUE(CKoRobotRandomMemBlockPool::CreateInstance(3600.0, &pPool));
    // 10 and 40000 fall into the first and second size classes, and 1 MiB into a class of 32
    // blocks of 32768.
    for (unsigned int nSize : {10u, 40000u, 1u << 20})
    {
        SCOPED_TRACE(nSize);
        // More than any thread parks, so that the releasing thread spills
        // while it runs and hands the rest back when it exits.
        const int nCount = 40;
        std::vector<IKoRobotMemoryBlock*> first = QueryMany(pPool, nSize, nCount);
        CKoRobotFixedMemBlockPool* pFixed = HoldFixedPoolOf(first[0]);
        ReleaseOnOtherThread(first);
        // All 40 blocks made are still counted after the releasing thread has ended: none was
        // freed on the way home.
        EXPECT_EQ(static_cast<unsigned int>(nCount), pFixed->GetCount());

        std::vector<IKoRobotMemoryBlock*> again = QueryMany(pPool, nSize, nCount);
        // The count is still 40, so every block of the second round was one of the 40 reused.
        EXPECT_EQ(static_cast<unsigned int>(nCount), pFixed->GetCount()) << "blocks were made instead of reused";
        ReleaseOnOtherThread(again);
        KoRefRelease(&pFixed);
    }
    KoRefRelease(&pPool);
}

TEST(PoolThreadCache, ALiveThreadParksBoundedBlocksAndTrimsItsOwn)
{
    IKoRobotMemoryBlockPool* pPool = nullptr;
    // Period 0, so any trim frees whatever waits.
    ASSERT_TRUE(CKoRobotRandomMemBlockPool::CreateInstance(0.0, &pPool));
    const int nCount = 64;
    std::vector<IKoRobotMemoryBlock*> first = QueryMany(pPool, 10, nCount);
    CKoRobotFixedMemBlockPool* pFixed = HoldFixedPoolOf(first[0]);

    // The releasing thread stays alive, holding whatever it parked.
    std::mutex mutex;
    std::condition_variable cv;
    int nStep = 0;
    std::thread releaser([&]() {
        for (IKoRobotMemoryBlock* pBlock : first)
            pBlock->Release();
        std::unique_lock<std::mutex> lock(mutex);
        nStep = 1;
        cv.notify_all();
        cv.wait(lock, [&]() { return nStep == 2; });
        // Its own trim frees what it parked: the period is 0.
        pPool->FreeUnuseMemory();
        nStep = 3;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&]() { return nStep == 1; });
    }
    // At most 16 blocks of the smallest class stay parked with it.
    std::vector<IKoRobotMemoryBlock*> again = QueryMany(pPool, 10, nCount);
    // At most 16 blocks stay parked with the living releaser and cannot be reused here, so at most
    // 16 new ones are made: 64 + 16 = 80.
    EXPECT_LE(pFixed->GetCount(), static_cast<unsigned int>(nCount + 16));
    for (IKoRobotMemoryBlock* pBlock : again)
        pBlock->Release();
    // Trimming here frees this thread's blocks, not the other thread's.
    pPool->FreeUnuseMemory();
    // After this thread's trim, the count left is what is still parked with the other thread.
    const unsigned int nParkedThere = pFixed->GetCount();
    {
        std::unique_lock<std::mutex> lock(mutex);
        nStep = 2;
        cv.notify_all();
        cv.wait(lock, [&]() { return nStep == 3; });
    }
    releaser.join();
    EXPECT_LE(nParkedThere, 16u);
    // Once the releaser has trimmed its own parked blocks, every block the fixed pool made has
    // been freed.
    EXPECT_EQ(0u, pFixed->GetCount());
    KoRefRelease(&pFixed);
    KoRefRelease(&pPool);
}

// With a maximum of one block, the second thread's query can only succeed if the released block
// went straight back to the fixed pool.
TEST(PoolThreadCache, FixedPoolUsedDirectlyKeepsItsMaximumAcrossThreads)
{
    CKoRobotFixedMemBlockPool* pPool = nullptr;
    ASSERT_TRUE(CKoRobotFixedMemBlockPool::CreateInstance(64, 1, 3600.0, &pPool));
    IKoRobotMemoryBlock* pBlock = nullptr;
    ASSERT_TRUE(pPool->QueryBlock(&pBlock));
    IKoRobotMemoryBlock* const pFirst = pBlock;
    KoRefRelease(&pBlock);
    // The block released here must be there for another thread at once.
    std::thread([&]() {
        IKoRobotMemoryBlock* pOther = nullptr;
        EXPECT_TRUE(pPool->QueryBlock(&pOther));
        EXPECT_EQ(pFirst, pOther);
        KoRefRelease(&pOther);
    }).join();
    KoRefRelease(&pPool);
}

// The parker releases four blocks, then waits while the main thread destroys the pool, so those
// four are parked with it when the pool goes.
TEST(PoolThreadCache, ThreadsParkingBlocksOutliveThePool)
{
    IKoRobotMemoryBlockPool* pPool = nullptr;
    ASSERT_TRUE(KoCreateRobotMemoryBlockPool(&pPool));
    std::vector<IKoRobotMemoryBlock*> blocks = QueryMany(pPool, 100, 8);
    std::mutex mutex;
    std::condition_variable cv;
    int nStep = 0;
    std::thread parker([&]() {
        for (int i = 0; i < 4; ++i)
            blocks[i]->Release();
        std::unique_lock<std::mutex> lock(mutex);
        nStep = 1;
        cv.notify_all();
        cv.wait(lock, [&]() { return nStep == 2; });
        // The pool is gone: these free themselves, and so do the parked ones
        // when this thread exits.
        for (int i = 4; i < 8; ++i)
            EXPECT_EQ(0u, blocks[i]->Release());
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&]() { return nStep == 1; });
    }
    // The pool goes while the parker still holds four blocks and has parked the other four.
    KoRefRelease(&pPool);
    {
        std::lock_guard<std::mutex> lock(mutex);
        nStep = 2;
        cv.notify_all();
    }
    parker.join();
}

// Several producers and consumers, blocks released on other threads than
// the ones that took them, trims running, and the pool destroyed while
// consumers still hold, release and park blocks. Checks that no block is
// ever held twice; the sanitizer builds check the rest.
TEST(PoolThreadCache, StressCrossThreadReleaseTrimAndDestruction)
{
    KoRunGuarded("cross-thread pool stress", []() {
        for (int nRound = 0; nRound < 10; ++nRound)
        {
            IKoRobotMemoryBlockPool* pPool = nullptr;
            // Each round: 4 producers make 300 blocks each, marked with t + 1 and so never with 0,
            // releasing every fifth and pushing the rest; 3 consumers check and release them while
            // one thread trims with period 0.
            ASSERT_TRUE(CKoRobotRandomMemBlockPool::CreateInstance(0.0, &pPool));
            CBlockQueue queue;
            std::atomic<int> nFaults{0};
            std::atomic<bool> bTrim{true};
            std::vector<std::thread> producers;
            for (int t = 0; t < 4; ++t)
            {
                producers.emplace_back([&, t]() {
                    const unsigned int sizes[] = {1, 5000, 40000, 100000};
                    for (int i = 0; i < 300; ++i)
                    {
                        IKoRobotMemoryBlock* pBlock = nullptr;
                        if (!pPool->QueryMemBuff(sizes[(i + t) % 4], &pBlock))
                        {
                            ++nFaults;
                            continue;
                        }
                        unsigned int nUsed = 0;
                        unsigned char* pData = pBlock->QueryMemory(nUsed);
                        std::memset(pData, t + 1, nUsed);
                        // Some blocks are released by their producer.
                        if (i % 5 == 0)
                            pBlock->Release();
                        else
                            queue.Push(pBlock);
                    }
                });
            }
            std::vector<std::thread> consumers;
            for (int c = 0; c < 3; ++c)
            {
                consumers.emplace_back([&]() {
                    std::vector<IKoRobotMemoryBlock*> kept;
                    while (IKoRobotMemoryBlock* pBlock = queue.Pop())
                    {
                        unsigned int nUsed = 0;
                        unsigned char* pData = pBlock->QueryMemory(nUsed);
                        // A producer filled the whole block with one value, so any byte that
                        // differs from the first shows that another holder wrote to it.
                        const unsigned char byMark = pData[0];
                        for (unsigned int n = 0; n < nUsed; n += 997)
                        {
                            if (pData[n] != byMark)
                                ++nFaults;
                        }
                        // A few are held past the pool's end.
                        if (kept.size() < 4 && nUsed % 2 == 0)
                            kept.push_back(pBlock);
                        else
                            pBlock->Release();
                    }
                    for (IKoRobotMemoryBlock* pBlock : kept)
                        pBlock->Release();
                });
            }
            std::thread trimmer([&]() {
                while (bTrim)
                    pPool->FreeUnuseMemory();
            });
            for (std::thread& th : producers)
                th.join();
            // The trimmer stops before the pool is released, so no trim runs on a pool that is
            // gone.
            bTrim = false;
            trimmer.join();
            // Consumers may still be working through the queue.
            KoRefRelease(&pPool);
            // Close comes after every producer has joined, so no Push can follow it.
            queue.Close();
            for (std::thread& th : consumers)
                th.join();
            EXPECT_EQ(0, nFaults.load());
        }
    });
}

// The pool time is taken between two steady clock readings: it must not pass the later one, and
// may trail the earlier one by a coarse tick, up to 100 ms.
TEST(PoolClock, FollowsTheSteadyClock)
{
    // Same epoch and pace as the steady clock, at most a tick behind it.
    for (int i = 0; i < 3; ++i)
    {
        const auto tBefore = std::chrono::steady_clock::now();
        const CKoRobotMemoryBlock::TKoTimePoint tPool = CKoRobotMemoryBlock::Now();
        const auto tAfter = std::chrono::steady_clock::now();
        EXPECT_LE(tPool, tAfter);
        EXPECT_GT(tPool, tBefore - std::chrono::milliseconds(100));
    }
}

TEST(FixedPool, RefusesZeroBlockSizeOrMaximumCount)
{
    // Zero block size, zero maximum count, or both; unlike a refused query, a refused creation
    // sets the out pointer to null.
    const unsigned int cases[][2] = {{0, 1}, {64, 0}, {0, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c[0] << "x" << c[1]);
        CKoRobotFixedMemBlockPool* pPool = reinterpret_cast<CKoRobotFixedMemBlockPool*>(0x1);
        EXPECT_FALSE(CKoRobotFixedMemBlockPool::CreateInstance(c[0], c[1], 1.0, &pPool));
        EXPECT_EQ(nullptr, pPool);
    }
}

TEST(FixedPool, RefusesBeyondMaximumCountUntilABlockComesBack)
{
    CKoRobotFixedMemBlockPool* pPool = nullptr;
    // Blocks of 256 bytes, at most 2.
    ASSERT_TRUE(CKoRobotFixedMemBlockPool::CreateInstance(256, 2, 3600.0, &pPool));
    IKoRobotMemoryBlock* pA = nullptr;
    IKoRobotMemoryBlock* pB = nullptr;
    IKoRobotMemoryBlock* pC = g_pUntouched;
    EXPECT_FALSE(pPool->QueryBlock(nullptr));
    ASSERT_TRUE(pPool->QueryBlock(&pA));
    ASSERT_TRUE(pPool->QueryBlock(&pB));
    // A third block would pass the maximum, so the query is refused and pC keeps its sentinel.
    EXPECT_FALSE(pPool->QueryBlock(&pC));
    EXPECT_EQ(g_pUntouched, pC);
    EXPECT_EQ(2u, pPool->GetCount());
    // 512 is two blocks of 256 bytes.
    EXPECT_EQ(512u, pPool->GetMemorySize());

    // A returned block comes back with its whole capacity in use.
    AsPoolBlock(pA)->SetUsedSize(10);
    // 257 is more than the block's 256-byte capacity, so the used size is refused.
    EXPECT_FALSE(AsPoolBlock(pA)->SetUsedSize(257));
    IKoRobotMemoryBlock* const pFirstA = pA;
    KoRefRelease(&pA);
    ASSERT_TRUE(pPool->QueryBlock(&pC));
    EXPECT_EQ(pFirstA, pC);
    unsigned int nUsed = 0;
    pC->QueryMemory(nUsed);
    // The used size of 10 set before the release is gone; the block comes back reporting its whole
    // capacity of 256.
    EXPECT_EQ(256u, nUsed);
    EXPECT_EQ(2u, pPool->GetCount());

    KoRefRelease(&pB);
    KoRefRelease(&pC);
    KoRefRelease(&pPool);
}

TEST(FixedPool, TrimFreesTheLongestWaitingBlockFirst)
{
    // A waits more than 0.4 seconds, twice the idle time, before B is returned and the trim runs
    // at once; A has waited past the idle time and B has not, so only A is freed and B is served
    // next.
    const double dIdle = 0.2;
    // The check needs B to be trimmed within the idle time after its return;
    // a badly stalled run retries instead of failing.
    bool bChecked = false;
    for (int nAttempt = 0; nAttempt < 5 && !bChecked; ++nAttempt)
    {
        CKoRobotFixedMemBlockPool* pPool = nullptr;
        ASSERT_TRUE(CKoRobotFixedMemBlockPool::CreateInstance(128, 10, dIdle, &pPool));
        IKoRobotMemoryBlock* pA = nullptr;
        IKoRobotMemoryBlock* pB = nullptr;
        ASSERT_TRUE(pPool->QueryBlock(&pA));
        ASSERT_TRUE(pPool->QueryBlock(&pB));
        IKoRobotMemoryBlock* const pKeptB = pB;
        KoRefRelease(&pA);
        const auto tAReturned = std::chrono::steady_clock::now();
        // Pool time points may trail by a clock tick: wait well past the idle time.
        ASSERT_TRUE(KoWaitUntil([&]() {
            return std::chrono::steady_clock::now() - tAReturned > std::chrono::duration<double>(2 * dIdle);
        }));
        const auto tBReturned = std::chrono::steady_clock::now();
        KoRefRelease(&pB);
        pPool->FreeUnuseMemory();
        const std::chrono::duration<double> gap = std::chrono::steady_clock::now() - tBReturned;
        // Half the idle time as margin: a run stalled past it proves nothing and takes another
        // attempt, up to 5.
        if (gap.count() < dIdle / 2)
        {
            EXPECT_EQ(1u, pPool->GetCount());
            IKoRobotMemoryBlock* pAgain = nullptr;
            ASSERT_TRUE(pPool->QueryBlock(&pAgain));
            EXPECT_EQ(pKeptB, pAgain);
            KoRefRelease(&pAgain);
            bChecked = true;
        }
        KoRefRelease(&pPool);
    }
    EXPECT_TRUE(bChecked);
}

TEST(FixedPool, ReleasingBlocksWhileThePoolIsDestroyedIsSafe)
{
    KoRunGuarded("fixed pool release racing destruction", []() {
        for (int nRound = 0; nRound < 300; ++nRound)
        {
            CKoRobotFixedMemBlockPool* pPool = nullptr;
            // 300 rounds of three blocks; an extra reference on the third block means threads 2
            // and 3 both release it.
            ASSERT_TRUE(CKoRobotFixedMemBlockPool::CreateInstance(512, 16, 3600.0, &pPool));
            IKoRobotMemoryBlock* blocks[3] = {};
            for (IKoRobotMemoryBlock*& pBlock : blocks)
                ASSERT_TRUE(pPool->QueryBlock(&pBlock));
            // One block is held by two threads: its second release may run
            // after the pool is gone and must destroy it with its memory.
            blocks[2]->AddRef();
            std::atomic<bool> bGo{false};
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t)
            {
                threads.emplace_back([&, t]() {
                    while (!bGo)
                        std::this_thread::yield();
                    IKoRobotMemoryBlock* pBlock = blocks[t < 3 ? t : 2];
                    unsigned int nUsed = 0;
                    // Writes 16 bytes first, so that memory freed too early would show under the
                    // sanitizer builds.
                    std::memset(pBlock->QueryMemory(nUsed), t, 16);
                    pBlock->Release();
                });
            }
            bGo = true;
            pPool->Release();
            for (std::thread& th : threads)
                th.join();
        }
    });
}

TEST(CustomBlock, ViewReportsItsRangeAndKeepsItsBlockFromThePool)
{
    IKoRobotMemoryBlockPool* pPool = nullptr;
    ASSERT_TRUE(KoCreateRobotMemoryBlockPool(&pPool));
    IKoRobotMemoryBlock* pBlock = Query(pPool, 100);
    IKoRobotMemoryBlock* const pFirst = pBlock;
    unsigned int nSize = 0;
    unsigned char* pData = pBlock->QueryMemory(nSize);
    for (unsigned int i = 0; i < nSize; ++i)
        pData[i] = static_cast<unsigned char>(i);

    IKoRobotMemoryBlock* pView = nullptr;
    // A view of bytes 4 to 99 of the 100-byte block; the view holds the block, so releasing the
    // test's own reference does not send it home.
    ASSERT_TRUE(KoCreateRobotCustomMemBlock(pBlock, pData + 4, nSize - 4, &pView));
    KoRefRelease(&pBlock);

    unsigned int nViewSize = 0;
    unsigned char* pViewData = pView->QueryMemory(nViewSize);
    EXPECT_EQ(96u, nViewSize);
    ASSERT_EQ(pData + 4, pViewData);
    // Bytes were filled with their own index, so the view's first and last bytes read 4 and 99.
    EXPECT_EQ(4, pViewData[0]);
    EXPECT_EQ(99, pViewData[95]);

    // Still held by the view, so the pool serves another block.
    IKoRobotMemoryBlock* pOther = Query(pPool, 100);
    EXPECT_NE(pFirst, pOther);
    KoRefRelease(&pOther);

    // Release returns 0, and the view's end drops the last reference to the block.
    EXPECT_EQ(0u, pView->Release());
    pView = nullptr;
    // The view was the block's last holder: it went home and is served first.
    IKoRobotMemoryBlock* pAgain = Query(pPool, 100);
    EXPECT_EQ(pFirst, pAgain);
    KoRefRelease(&pAgain);
    KoRefRelease(&pPool);
}

TEST(CustomBlock, ViewWithoutParentHoldsNothing)
{
    unsigned char buffer[16] = {};
    IKoRobotMemoryBlock* pView = nullptr;
    // Without a parent the view only reports the caller's buffer; its release frees the view and
    // leaves the buffer alone.
    ASSERT_TRUE(KoCreateRobotCustomMemBlock(nullptr, buffer, sizeof(buffer), &pView));
    unsigned int nSize = 0;
    EXPECT_EQ(buffer, pView->QueryMemory(nSize));
    EXPECT_EQ(16u, nSize);
    EXPECT_EQ(0u, pView->Release());
}

TEST(CustomBlock, ViewOutlivesThePoolOfItsBlock)
{
    IKoRobotMemoryBlockPool* pPool = nullptr;
    ASSERT_TRUE(KoCreateRobotMemoryBlockPool(&pPool));
    IKoRobotMemoryBlock* pBlock = Query(pPool, 1000);
    unsigned int nSize = 0;
    unsigned char* pData = pBlock->QueryMemory(nSize);
    IKoRobotMemoryBlock* pView = nullptr;
    // A 20-byte view starting at offset 10; it alone keeps the block after both the block
    // reference and the pool are released.
    ASSERT_TRUE(KoCreateRobotCustomMemBlock(pBlock, pData + 10, 20, &pView));
    KoRefRelease(&pBlock);
    KoRefRelease(&pPool);

    unsigned int nViewSize = 0;
    unsigned char* pViewData = pView->QueryMemory(nViewSize);
    ASSERT_EQ(20u, nViewSize);
    // Writes the view's whole range after the pool is gone, to show that its memory is still
    // there.
    std::memset(pViewData, 0x11, nViewSize);
    EXPECT_EQ(0u, pView->Release());
}
