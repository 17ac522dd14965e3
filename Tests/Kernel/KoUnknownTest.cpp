/*
 * Checks reference counting on IKoUnknown and IKoPoolElement through small subclasses whose
 * destructors bump one shared counter, which the fixture zeroes before each test. The tests show
 * that Release returns the count left, destroys the object at zero, and hands a pooled element
 * that has a parent back to it at the release from two to one. Further tests cover the
 * null-tolerant release helpers, clean-up after a failed initialisation, and counts kept exact
 * under eight threads releasing concurrently.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <map>
#include <thread>
#include <vector>

#include "IKoUnknown.h"

namespace
{

// Counts destructor runs for every test class. It is atomic because the storm tests release from
// eight threads.
std::atomic<int> g_nDestroyed{0};

class CCounted : public IKoUnknown
{
public:
    ~CCounted() override { ++g_nDestroyed; }
    // A fresh object starts at 1, as the first test checks.
    uint32_t Count() const { return m_nRefCount.load(); }
};

class CElement : public IKoPoolElement
{
public:
    ~CElement() override { ++g_nDestroyed; }
    void ClearResource() override { ++m_nCleared; }
    int m_nCleared = 0;
};

class CPool : public IKoPoolUnknown
{
public:
    // Keeps each handed-back element for the test to inspect, clears it, and unhooks it from this
    // pool.
    bool RecoveryResource(IKoPoolElement* pElement) override
    {
        m_recovered.push_back(pElement);
        pElement->ClearResource();
        pElement->SetParent(nullptr);
        return true;
    }
    std::vector<IKoPoolElement*> m_recovered;
};

class CFailingInit : public IKoUnknown
{
public:
    // A null ppOut returns false before anything is allocated. A failed _Init releases the fresh
    // object, whose count of 1 drops to 0, so it is destroyed and null is stored.
    static bool CreateInstance(bool bInitResult, CFailingInit** ppOut)
    {
        if (ppOut == nullptr)
            return false;
        CFailingInit* p = KO_NEW CFailingInit();
        if (p != nullptr && !p->_Init(bInitResult))
            KoRefRelease(&p);
        *ppOut = p;
        return p != nullptr;
    }
    ~CFailingInit() override { ++g_nDestroyed; }

private:
    bool _Init(bool bResult) { return bResult; }
};

class UnknownTest : public ::testing::Test
{
protected:
    void SetUp() override { g_nDestroyed = 0; }
};

}  // namespace

TEST_F(UnknownTest, ReleaseReturnsCountLeftAndDestroysAtZero)
{
    CCounted* p = new CCounted();
    EXPECT_EQ(1u, p->Count());
    p->AddRef();
    EXPECT_EQ(1u, p->Release());
    EXPECT_EQ(0, g_nDestroyed.load());
    EXPECT_EQ(0u, p->Release());
    EXPECT_EQ(1, g_nDestroyed.load());
}

TEST_F(UnknownTest, PoolElementGoesBackToItsParentAtCountTwo)
{
    CPool pool;
    CElement* p = new CElement();
    p->SetParent(&pool);
    p->AddRef();
    EXPECT_EQ(1u, p->Release());
    ASSERT_EQ(1u, pool.m_recovered.size());
    EXPECT_EQ(p, pool.m_recovered[0]);
    EXPECT_EQ(1, p->m_nCleared);
    EXPECT_EQ(0, g_nDestroyed.load());
    EXPECT_EQ(0u, p->Release());
    EXPECT_EQ(1, g_nDestroyed.load());
}

TEST_F(UnknownTest, PoolElementWithoutParentStaysAliveAtCountOne)
{
    CElement* p = new CElement();
    p->AddRef();
    EXPECT_EQ(1u, p->Release());
    EXPECT_EQ(0, p->m_nCleared);
    EXPECT_EQ(0, g_nDestroyed.load());
    EXPECT_EQ(0u, p->Release());
    EXPECT_EQ(1, g_nDestroyed.load());
}

TEST_F(UnknownTest, ReleaseHelpersAreNullSafeAndReleaseOnce)
{
    CCounted* pNull = nullptr;
    KoRefRelease(&pNull);
    // The null pointer-to-pointer form is accepted as well.
    KoRefRelease<CCounted>(nullptr);
    KoRefAdd<CCounted>(nullptr);
    EXPECT_EQ(nullptr, pNull);

    CCounted* p = new CCounted();
    KoRefRelease(&p);
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(1, g_nDestroyed.load());
    // A second release on the nulled pointer does nothing, so the count stays at 1.
    KoRefRelease(&p);
    EXPECT_EQ(1, g_nDestroyed.load());

    int* pArray = new int[4];
    KoArrayDelete(&pArray);
    EXPECT_EQ(nullptr, pArray);
    KoArrayDelete(&pArray);

    CCounted* pOwned = new CCounted();
    KoPtrDelete(&pOwned);
    EXPECT_EQ(nullptr, pOwned);
    EXPECT_EQ(2, g_nDestroyed.load());
}

TEST_F(UnknownTest, ReleaseAllEmptiesEveryContainerKind)
{
    std::map<int, CCounted*> map{{1, new CCounted()}, {2, new CCounted()}};
    std::list<CCounted*> list{new CCounted(), new CCounted()};
    std::deque<CCounted*> deque{new CCounted()};
    KoRefReleaseAll(map);
    KoRefReleaseAll(list);
    KoRefReleaseAll(deque);
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(deque.empty());
    // Five objects in all: two in the map, two in the list and one in the deque.
    EXPECT_EQ(5, g_nDestroyed.load());
}

TEST_F(UnknownTest, FailedInitStoresNullAndDestroysTheObject)
{
    // Pre-set to a non-null value, so the test proves that CreateInstance overwrites it with null.
    CFailingInit* p = reinterpret_cast<CFailingInit*>(0x1);
    EXPECT_FALSE(CFailingInit::CreateInstance(false, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(1, g_nDestroyed.load());
    EXPECT_FALSE(CFailingInit::CreateInstance(true, nullptr));
    ASSERT_TRUE(CFailingInit::CreateInstance(true, &p));
    KoRefRelease(&p);
}

// The count starts at 1 + 16000 = 16001. Each thread iteration adds one reference and drops two, a
// net of −1 over 8 × 2000 iterations, which brings it back to 1. No thread release may reach zero,
// and the test's final release destroys the object.
TEST_F(UnknownTest, ExactlyOneReleaserDestroysUnderAnEightThreadStorm)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    for (int round = 0; round < 20; ++round)
    {
        CCounted* p = new CCounted();
        for (int i = 0; i < kThreads * kRounds; ++i)
            p->AddRef();
        std::atomic<int> nZeros{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
        {
            threads.emplace_back([&]() {
                for (int i = 0; i < kRounds; ++i)
                {
                    p->AddRef();
                    if (p->Release() == 0)
                        ++nZeros;
                    if (p->Release() == 0)
                        ++nZeros;
                }
            });
        }
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(0, nZeros.load());
        EXPECT_EQ(0u, p->Release());
        // The counter is not reset between rounds, so it equals round + 1.
        EXPECT_EQ(round + 1, g_nDestroyed.load());
    }
}

// The count is 1 + 8 = 9. Eight concurrent releases bring it to 1, and only the step from two to
// one may hand the element back, hence exactly one recovery per round.
TEST_F(UnknownTest, ExactlyOneReleaserHandsAPooledElementBack)
{
    for (int round = 0; round < 200; ++round)
    {
        CPool pool;
        CElement* p = new CElement();
        p->SetParent(&pool);
        constexpr int kThreads = 8;
        for (int i = 0; i < kThreads; ++i)
            p->AddRef();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([p]() { p->Release(); });
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(1u, pool.m_recovered.size());
        p->Release();
    }
}
