/*
 * Exercises CKoRobotPool over a test element whose allocator counts allocations and
 * reinitialisations and can be made to fail or to hand back the wrong type. A pool is made through
 * MakePool, elements are taken with Query and given back by releasing them. Global counters record
 * destructions and clears, so each test can check what the pool's last release did. SetUp zeroes
 * those counters, and the last test zeroes them again each round.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KoRobotPool.h"
#include "KoTestWatchdog.h"

namespace
{

// Bumped from destructors and ClearResource, possibly on several threads at once, and compared
// with exact totals.
std::atomic<int> g_nElementsDestroyed{0};
std::atomic<int> g_nAllocsDestroyed{0};
std::atomic<int> g_nClears{0};

class ITestItem : public IKoPoolElement
{
public:
    virtual int GetValue() = 0;
};

// ClearResource marks a returned element by setting its value to -1 and counts the clear both on
// the element and globally, so a test can tell a cleared element from a fresh one and catch a
// second clear.
class CTestItem : public ITestItem
{
public:
    explicit CTestItem(int nValue) : m_nValue(nValue) {}
    ~CTestItem() override { ++g_nElementsDestroyed; }
    int GetValue() override { return m_nValue; }
    void ClearResource() override
    {
        m_nValue = -1;
        ++m_nCleared;
        ++g_nClears;
    }
    // Reads the inherited reference count, so tests can check how many references a handed-out
    // element carries.
    uint32_t Count() const { return m_nRefCount.load(); }

    int m_nValue;
    int m_nCleared = 0;
};

// A different element type, to show the pool refuses what is not a T.
class COtherItem : public IKoPoolElement
{
public:
    void ClearResource() override {}
};

// Parameter: a pointer to the int the element should hold.
class CTestAlloc : public IKoElementAlloc
{
public:
    ~CTestAlloc() override { ++g_nAllocsDestroyed; }

    // Every call is counted, refused ones too. With m_bFail it returns false and leaves the out
    // pointer unwritten. With m_bWrongType it makes a COtherItem, so the pool's type check can be
    // tested.
    bool AllocElement(void* pParam, IKoPoolElement** ppElement) override
    {
        ++m_nAllocs;
        if (m_bFail)
            return false;
        if (m_bWrongType)
            *ppElement = new COtherItem();
        else
            *ppElement = new CTestItem(*static_cast<int*>(pParam));
        return true;
    }

    // The reuse test expects one call for one reuse, with no new allocation. The cast relies on
    // the element being a CTestItem.
    void SetElementParam(IKoPoolElement* pElement, void* pParam) override
    {
        ++m_nReinits;
        static_cast<CTestItem*>(pElement)->m_nValue = *static_cast<int*>(pParam);
    }

    std::atomic<int> m_nAllocs{0};
    std::atomic<int> m_nReinits{0};
    bool m_bFail = false;
    bool m_bWrongType = false;
};

typedef CKoRobotPool<ITestItem> CTestPool;

class RobotPoolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_nElementsDestroyed = 0;
        g_nAllocsDestroyed = 0;
        g_nClears = 0;
    }

    // The owner's pattern: make the allocator, hand it over, drop our reference.
    CTestPool* MakePool(unsigned int nMax, CTestAlloc** ppAlloc)
    {
        CTestAlloc* pAlloc = new CTestAlloc();
        CTestPool* pPool = nullptr;
        EXPECT_TRUE(CTestPool::CreateInstance(pAlloc, nMax, &pPool));
        *ppAlloc = pAlloc;
        // The pool keeps its own reference, so from here the allocator lives as long as the pool,
        // and the pointer handed back is usable only while the pool is.
        pAlloc->Release();
        return pPool;
    }

    ITestItem* Query(CTestPool* pPool, int nValue)
    {
        ITestItem* pItem = nullptr;
        if (!pPool->QueryPoolElement(0, &nValue, &pItem))
            return nullptr;
        return pItem;
    }
};

} // namespace

TEST_F(RobotPoolTest, ReusesReleasedElementReinitialisedWithoutAllocating)
{
    CTestAlloc* pAlloc = nullptr;
    CTestPool* pPool = MakePool(0xFFFFFFFFu, &pAlloc);

    ITestItem* pFirst = Query(pPool, 5);
    ASSERT_NE(nullptr, pFirst);
    EXPECT_EQ(5, pFirst->GetValue());
    // The test expects a handed-out element to count 2 and to drop to 1, not 0, when released: the
    // reference left keeps it alive and idle in the pool.
    EXPECT_EQ(2u, static_cast<CTestItem*>(pFirst)->Count());
    EXPECT_EQ(1, pAlloc->m_nAllocs.load());

    EXPECT_EQ(1u, pFirst->Release());
    EXPECT_EQ(-1, pFirst->GetValue()) << "a returned element is cleared";
    EXPECT_EQ(0, g_nElementsDestroyed.load());

    // Reused rather than allocated: same address, value 7 from SetElementParam, still one
    // allocation.
    ITestItem* pSecond = Query(pPool, 7);
    EXPECT_EQ(pFirst, pSecond);
    EXPECT_EQ(7, pSecond->GetValue());
    EXPECT_EQ(1, pAlloc->m_nAllocs.load());
    EXPECT_EQ(1, pAlloc->m_nReinits.load());
    pSecond->Release();

    // The pool held the only reference on the allocator and every element.
    pPool->Release();
    EXPECT_EQ(1, g_nElementsDestroyed.load());
    EXPECT_EQ(1, g_nAllocsDestroyed.load());
}

TEST_F(RobotPoolTest, ReusesIdleElementsOldestReturnedFirst)
{
    CTestAlloc* pAlloc = nullptr;
    CTestPool* pPool = MakePool(0xFFFFFFFFu, &pAlloc);
    // Released B, A, C and handed out again as B, A, C: idle elements come back in the order they
    // were returned, not as a stack.
    ITestItem* pA = Query(pPool, 1);
    ITestItem* pB = Query(pPool, 2);
    ITestItem* pC = Query(pPool, 3);

    pB->Release();
    pA->Release();
    pC->Release();

    ITestItem* pR1 = Query(pPool, 0);
    ITestItem* pR2 = Query(pPool, 0);
    ITestItem* pR3 = Query(pPool, 0);
    EXPECT_EQ(pB, pR1);
    EXPECT_EQ(pA, pR2);
    EXPECT_EQ(pC, pR3);
    EXPECT_EQ(3, pAlloc->m_nAllocs.load());

    pR1->Release();
    pR2->Release();
    pR3->Release();
    pPool->Release();
    EXPECT_EQ(3, g_nElementsDestroyed.load());
}

TEST_F(RobotPoolTest, MaximumCountRefusesUntilAnElementComesBack)
{
    CTestAlloc* pAlloc = nullptr;
    CTestPool* pPool = MakePool(1, &pAlloc);
    ITestItem* pFirst = Query(pPool, 1);
    ASSERT_NE(nullptr, pFirst);

    ITestItem* pRefused = reinterpret_cast<ITestItem*>(0x1);
    int nValue = 2;
    // With one element out and a maximum of 1, the query fails before the allocator is asked.
    // Releasing the first element lets it come back reinitialised to 3.
    EXPECT_FALSE(pPool->QueryPoolElement(0, &nValue, &pRefused));
    EXPECT_EQ(1, pAlloc->m_nAllocs.load()) << "a full pool does not ask the allocator";

    pFirst->Release();
    ITestItem* pAgain = Query(pPool, 3);
    EXPECT_EQ(pFirst, pAgain);
    EXPECT_EQ(3, pAgain->GetValue());
    pAgain->Release();
    pPool->Release();
}

TEST_F(RobotPoolTest, CreationAndQueryFailuresHandOutNothing)
{
    CTestAlloc* pAlloc = new CTestAlloc();
    struct SCase
    {
        const char* szName;
        IKoElementAlloc* pAlloc;
        unsigned int nMax;
    };
    const SCase cases[] = {
        {"null allocator", nullptr, 10},
        {"maximum count 0", pAlloc, 0},
    };
    for (const SCase& c : cases)
    {
        CTestPool* pPool = reinterpret_cast<CTestPool*>(0x1);
        EXPECT_FALSE(CTestPool::CreateInstance(c.pAlloc, c.nMax, &pPool)) << c.szName;
        EXPECT_EQ(nullptr, pPool) << c.szName;
    }
    // A null out pointer fails too, and none of the three failures releases pAlloc.
    EXPECT_FALSE(CTestPool::CreateInstance(pAlloc, 1, nullptr));
    EXPECT_EQ(0, g_nAllocsDestroyed.load()) << "a failed creation must not drop the caller's reference";

    CTestPool* pPool = nullptr;
    ASSERT_TRUE(CTestPool::CreateInstance(pAlloc, 10, &pPool));
    int nValue = 1;
    EXPECT_FALSE(pPool->QueryPoolElement(0, &nValue, nullptr));

    // An allocator failure reaches the caller as false, with the out pointer still null.
    pAlloc->m_bFail = true;
    ITestItem* pItem = nullptr;
    EXPECT_FALSE(pPool->QueryPoolElement(0, &nValue, &pItem));
    EXPECT_EQ(nullptr, pItem);

#ifdef NDEBUG
    // Debug builds stop at the pool's assertion instead.
    pAlloc->m_bFail = false;
    pAlloc->m_bWrongType = true;
    EXPECT_FALSE(pPool->QueryPoolElement(0, &nValue, &pItem));
    EXPECT_EQ(nullptr, pItem);
#endif

    EXPECT_FALSE(pPool->RecoveryResource(nullptr));
    pPool->Release();
    // Here the test made pAlloc itself and kept its reference, so the allocator is destroyed only
    // after both the pool and the test release it.
    pAlloc->Release();
    EXPECT_EQ(1, g_nAllocsDestroyed.load());
}

TEST_F(RobotPoolTest, ElementsHeldWhenThePoolGoesAreClearedDetachedAndLiveOn)
{
    CTestAlloc* pAlloc = nullptr;
    CTestPool* pPool = MakePool(0xFFFFFFFFu, &pAlloc);
    ITestItem* pIdle = Query(pPool, 1);
    ITestItem* pHeld = Query(pPool, 2);
    // Held twice, as when a holder also keeps the element in a container.
    ITestItem* pShared = Query(pPool, 3);
    // pShared now counts one more than pHeld, and pIdle is back in the pool, so the pool's release
    // meets one idle element and two held ones.
    pShared->AddRef();
    pIdle->Release();

    pPool->Release();
    EXPECT_EQ(1, g_nElementsDestroyed.load()) << "only the idle element goes with the pool";
    EXPECT_EQ(1, static_cast<CTestItem*>(pHeld)->m_nCleared);
    EXPECT_EQ(-1, pHeld->GetValue());
    EXPECT_EQ(1, static_cast<CTestItem*>(pShared)->m_nCleared);

    // Without a pool these releases must neither reach it nor clear again.
    EXPECT_EQ(0u, pHeld->Release());
    EXPECT_EQ(1u, pShared->Release());
    EXPECT_EQ(1, static_cast<CTestItem*>(pShared)->m_nCleared);
    EXPECT_EQ(0u, pShared->Release());
    EXPECT_EQ(3, g_nElementsDestroyed.load());
}

TEST_F(RobotPoolTest, ThreadsQueryAndReleaseConcurrently)
{
    CTestAlloc* pAlloc = nullptr;
    CTestPool* pPool = MakePool(0xFFFFFFFFu, &pAlloc);
    const int nThreads = 4;
    std::atomic<int> nWrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; ++t)
    {
        threads.emplace_back([&, t]() {
            for (int i = 0; i < 2000; ++i)
            {
                // Values are unique per thread and iteration, so a wrong value means an element
                // was shared between holders or not reinitialised.
                const int nValue = t * 100000 + i;
                ITestItem* pItem = Query(pPool, nValue);
                if (pItem == nullptr || pItem->GetValue() != nValue)
                    ++nWrong;
                if (pItem != nullptr)
                    pItem->Release();
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(0, nWrong.load());
    // Each thread releases before it queries again, so at most four elements are ever out; with
    // reuse, at most four are allocated.
    EXPECT_LE(pAlloc->m_nAllocs.load(), nThreads) << "each thread holds at most one element at a time";
    const int nAllocs = pAlloc->m_nAllocs.load();
    pPool->Release();
    EXPECT_EQ(nAllocs, g_nElementsDestroyed.load());
}

TEST_F(RobotPoolTest, PoolReleasedWhileOtherThreadsReleaseItsElements)
{
    // Each holder keeps elements alone and elements shared with a second
    // reference, so that the pool's last release meets elements at every
    // count: some already back, some on their way back, some still held.
    const int nHolders = 4;
    const int nPerHolder = 32;
    const int nElements = nHolders * nPerHolder;
    const int nRounds = 200;
    // Bounds all rounds together, so a deadlock between the releases fails the test instead of
    // hanging it.
    CKoTestWatchdog watchdog("pool released against element releases", std::chrono::seconds(120));
    for (int nRound = 0; nRound < nRounds; ++nRound)
    {
        g_nElementsDestroyed = 0;
        g_nAllocsDestroyed = 0;
        g_nClears = 0;
        CTestAlloc* pAlloc = nullptr;
        CTestPool* pPool = MakePool(0xFFFFFFFFu, &pAlloc);
        std::vector<ITestItem*> held;
        for (int i = 0; i < nElements; ++i)
        {
            ITestItem* pItem = Query(pPool, i);
            ASSERT_NE(nullptr, pItem);
            if (i % 2 == 1)
                pItem->AddRef();
            held.push_back(pItem);
        }

        std::atomic<bool> bGo{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < nHolders; ++t)
        {
            threads.emplace_back([&, t]() {
                while (!bGo.load())
                    std::this_thread::yield();
                // Holders take elements from the front, the pool too: they meet.
                for (int i = t; i < nElements; i += nHolders)
                {
                    held[i]->Release();
                    if (i % 2 == 1)
                        held[i]->Release();
                }
            });
        }
        // The pool's last release runs on its own thread, started by the same flag as the holders,
        // so it races their releases.
        threads.emplace_back([&]() {
            while (!bGo.load())
                std::this_thread::yield();
            pPool->Release();
        });
        bGo = true;
        for (std::thread& th : threads)
            th.join();

        EXPECT_EQ(nElements, g_nElementsDestroyed.load()) << "round " << nRound;
        // However the race falls, each element is cleared and destroyed once, and the allocator is
        // destroyed once.
        EXPECT_EQ(nElements, g_nClears.load()) << "every element is cleared exactly once, round " << nRound;
        EXPECT_EQ(1, g_nAllocsDestroyed.load()) << "round " << nRound;
        // Stops at the first failing round, so one fault is not reported 200 times.
        if (HasFailure())
            break;
    }
}
