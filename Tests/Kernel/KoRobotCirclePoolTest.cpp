#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "IKoRobotMemoryBlock.h"
#include "KoRobotMemoryBlock.h"
#include "KoTestWatchdog.h"

// Buffers are reserved but mostly left untouched, so these tests cost
// address space rather than resident memory; pieces are released promptly.

namespace
{

const unsigned int g_nMiB = 1024 * 1024;
const unsigned int g_nBufferSize = 24 * g_nMiB;

class CirclePoolTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(KoCreateRobotCircleMemoryBlockPool(&m_pPool)); }
    void TearDown() override
    {
        for (IKoRobotMemoryBlock*& pPiece : m_pieces)
            KoRefRelease(&pPiece);
        KoRefRelease(&m_pPool);
    }

    // Carves a piece, keeps it, and returns its memory.
    unsigned char* Carve(unsigned int nSize)
    {
        IKoRobotMemoryBlock* pPiece = nullptr;
        EXPECT_TRUE(m_pPool->QueryMemBuff(nSize, &pPiece)) << "size " << nSize;
        if (pPiece == nullptr)
            return nullptr;
        m_pieces.push_back(pPiece);
        unsigned int nUsed = 0;
        unsigned char* pData = pPiece->QueryMemory(nUsed);
        EXPECT_EQ(nSize, nUsed);
        return pData;
    }

    void ReleasePiece(size_t nIndex) { KoRefRelease(&m_pieces.at(nIndex)); }

    IKoRobotMemoryBlockPool* m_pPool = nullptr;
    std::vector<IKoRobotMemoryBlock*> m_pieces;
};

}  // namespace

TEST_F(CirclePoolTest, CarvesConsecutivePiecesAndParksAFullBufferWithPiecesOut)
{
    unsigned char* p1 = Carve(10 * g_nMiB);
    unsigned char* p2 = Carve(10 * g_nMiB);
    unsigned char* p3 = Carve(10 * g_nMiB);
    ASSERT_NE(nullptr, p1);
    EXPECT_EQ(p1 + 10 * g_nMiB, p2);
    // 4 MiB left in the first buffer: the third piece opens the next one.
    EXPECT_TRUE(p3 < p1 || p3 >= p1 + g_nBufferSize);
    // The rest of the second buffer is used next.
    unsigned char* p4 = Carve(14 * g_nMiB);
    EXPECT_EQ(p3 + 10 * g_nMiB, p4);
}

TEST_F(CirclePoolTest, ServesFourFullBuffersThenAddsAnother)
{
    std::vector<unsigned char*> starts;
    for (int i = 0; i < 5; ++i)
    {
        unsigned char* p = Carve(g_nBufferSize);
        ASSERT_NE(nullptr, p);
        p[0] = 1;
        p[g_nBufferSize - 1] = 2;
        starts.push_back(p);
    }
    std::sort(starts.begin(), starts.end());
    for (size_t i = 1; i < starts.size(); ++i)
        EXPECT_GE(starts[i] - starts[i - 1], static_cast<std::ptrdiff_t>(g_nBufferSize));
}

TEST_F(CirclePoolTest, BusyBufferIsRewoundWhenItsLastPieceReturnsAndQueuedLast)
{
    unsigned char* pFirstBuffer = Carve(10 * g_nMiB);
    Carve(10 * g_nMiB);
    Carve(10 * g_nMiB);  // first buffer now busy; second buffer at the front
    ReleasePiece(0);
    ReleasePiece(1);     // first buffer rewound, behind the two fresh ones

    // Full-size requests walk the active list: second (parked, a piece out),
    // third, fourth, then the rewound first buffer.
    Carve(g_nBufferSize);
    Carve(g_nBufferSize);
    unsigned char* pRewound = Carve(g_nBufferSize);
    EXPECT_EQ(pFirstBuffer, pRewound);
}

TEST_F(CirclePoolTest, ActiveBufferIsRewoundOnlyWhenFoundFullAndReusesBlockObjects)
{
    struct SStep
    {
        unsigned int nSize;
        unsigned int nExpectedOffset;
    };
    // Each piece is released before the next query, so the front buffer
    // keeps carving forward until a request does not fit; then it rewinds.
    const SStep steps[] = {
        {10 * g_nMiB, 0},
        {10 * g_nMiB, 10 * g_nMiB},
        {4 * g_nMiB, 20 * g_nMiB},
        {1, 0},
        {0, 1},
        {g_nBufferSize - 1, 1},
        {g_nBufferSize, 0},
    };
    unsigned char* pBase = nullptr;
    IKoRobotMemoryBlock* pPreviousObject = nullptr;
    for (const SStep& step : steps)
    {
        SCOPED_TRACE(step.nSize);
        IKoRobotMemoryBlock* pPiece = nullptr;
        ASSERT_TRUE(m_pPool->QueryMemBuff(step.nSize, &pPiece));
        unsigned int nUsed = 0;
        unsigned char* pData = pPiece->QueryMemory(nUsed);
        EXPECT_EQ(step.nSize, nUsed);
        if (pBase == nullptr)
            pBase = pData;
        EXPECT_EQ(static_cast<std::ptrdiff_t>(step.nExpectedOffset), pData - pBase);
        // The block object that came back is handed out again.
        if (pPreviousObject != nullptr)
        {
            EXPECT_EQ(pPreviousObject, pPiece);
        }
        pPreviousObject = pPiece;
        KoRefRelease(&pPiece);
    }
}

TEST_F(CirclePoolTest, RefusesMoreThanOneBufferAndLeavesTheOutPointer)
{
    IKoRobotMemoryBlock* const pUntouched = reinterpret_cast<IKoRobotMemoryBlock*>(0x1);
    IKoRobotMemoryBlock* pPiece = pUntouched;
    EXPECT_FALSE(m_pPool->QueryMemBuff(g_nBufferSize + 1, &pPiece));
    EXPECT_FALSE(m_pPool->QueryMemBuff(0xFFFFFFFFu, &pPiece));
    EXPECT_EQ(pUntouched, pPiece);
    EXPECT_FALSE(m_pPool->QueryMemBuff(16, nullptr));
    EXPECT_NE(nullptr, Carve(g_nBufferSize));
    m_pPool->FreeUnuseMemory();  // keeps every buffer: the piece stays valid
    m_pieces[0]->AddRef();
    EXPECT_EQ(2u, m_pieces[0]->Release());
}

TEST(CirclePoolLifetime, PiecesHeldAcrossPoolDestructionKeepValidMemory)
{
    IKoRobotMemoryBlockPool* pPool = nullptr;
    ASSERT_TRUE(KoCreateRobotCircleMemoryBlockPool(&pPool));
    std::vector<IKoRobotMemoryBlock*> pieces;
    // One piece in a buffer that was parked busy, one in the front buffer,
    // one that came back and waits as a spare.
    for (unsigned int nSize : {20 * g_nMiB, 1 * g_nMiB, 10 * g_nMiB, 2 * g_nMiB})
    {
        IKoRobotMemoryBlock* pPiece = nullptr;
        ASSERT_TRUE(pPool->QueryMemBuff(nSize, &pPiece));
        pieces.push_back(pPiece);
    }
    KoRefRelease(&pieces[3]);
    pieces[1]->AddRef();  // held twice

    KoRefRelease(&pPool);

    for (size_t i : {size_t(0), size_t(1), size_t(2)})
    {
        unsigned int nUsed = 0;
        unsigned char* pData = pieces[i]->QueryMemory(nUsed);
        // Touch the ends and a stretch in the middle: valid memory or ASan stops us.
        const unsigned int nStretch = std::min(nUsed, 64u * 1024u);
        std::memset(pData, 0x77, nStretch);
        std::memset(pData + nUsed - nStretch, 0x77, nStretch);
    }
    EXPECT_EQ(1u, pieces[1]->Release());
    unsigned int nUsed = 0;
    unsigned char* pData = pieces[1]->QueryMemory(nUsed);
    std::memset(pData, 0x33, nUsed);
    for (IKoRobotMemoryBlock*& pPiece : pieces)
        KoRefRelease(&pPiece);
}

TEST(CirclePoolConcurrency, ThreadsGetDisjointPieces)
{
    IKoRobotMemoryBlockPool* pPool = nullptr;
    ASSERT_TRUE(KoCreateRobotCircleMemoryBlockPool(&pPool));
    std::atomic<int> nFaults{0};
    KoRunGuarded("circle pool storm", [&]() {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
        {
            threads.emplace_back([&, t]() {
                std::vector<IKoRobotMemoryBlock*> held;
                for (int i = 0; i < 600; ++i)
                {
                    IKoRobotMemoryBlock* pPiece = nullptr;
                    const unsigned int nSize = 1 + static_cast<unsigned int>((i * 7919 + t * 104729) % 300000);
                    if (!pPool->QueryMemBuff(nSize, &pPiece))
                    {
                        ++nFaults;
                        continue;
                    }
                    unsigned int nUsed = 0;
                    unsigned char* pData = pPiece->QueryMemory(nUsed);
                    pData[0] = static_cast<unsigned char>(t);
                    pData[nUsed - 1] = static_cast<unsigned char>(t);
                    held.push_back(pPiece);
                    // Keep a few pieces out for a while so buffers fill and park.
                    if (held.size() > 4)
                    {
                        IKoRobotMemoryBlock* pOld = held.front();
                        held.erase(held.begin());
                        unsigned char* pOldData = pOld->QueryMemory(nUsed);
                        if (pOldData[0] != t || pOldData[nUsed - 1] != t)
                            ++nFaults;
                        pOld->Release();
                    }
                }
                for (IKoRobotMemoryBlock* pPiece : held)
                    pPiece->Release();
            });
        }
        for (std::thread& th : threads)
            th.join();
    });
    EXPECT_EQ(0, nFaults.load());
    KoRefRelease(&pPool);
}

TEST(CirclePoolConcurrency, ReleasingPiecesWhileThePoolIsDestroyedIsSafe)
{
    KoRunGuarded("circle release racing destruction", []() {
        for (int nRound = 0; nRound < 40; ++nRound)
        {
            IKoRobotMemoryBlockPool* pPool = nullptr;
            ASSERT_TRUE(KoCreateRobotCircleMemoryBlockPool(&pPool));
            const int nThreads = 4;
            std::vector<IKoRobotMemoryBlock*> pieces;
            // The third piece parks the first buffer busy, so returns race
            // with the rewind as well as with the destruction.
            for (unsigned int nSize : {12 * g_nMiB, 10 * g_nMiB, 4 * g_nMiB, 4096u})
            {
                IKoRobotMemoryBlock* pPiece = nullptr;
                ASSERT_TRUE(pPool->QueryMemBuff(nSize, &pPiece));
                pieces.push_back(pPiece);
            }
            std::atomic<bool> bGo{false};
            std::vector<std::thread> threads;
            for (int t = 0; t < nThreads; ++t)
            {
                threads.emplace_back([&, t]() {
                    while (!bGo)
                        std::this_thread::yield();
                    unsigned int nUsed = 0;
                    unsigned char* pData = pieces[t]->QueryMemory(nUsed);
                    std::memset(pData, t, 64);
                    pieces[t]->Release();
                });
            }
            bGo = true;
            pPool->Release();
            for (std::thread& th : threads)
                th.join();
        }
    });
}
