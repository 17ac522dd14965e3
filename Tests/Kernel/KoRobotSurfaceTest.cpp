/*
 * Tests the surface pool: how QuerySurface derives pitch and buffer size from width and image
 * type, how a released surface is handed out again resized, and how failures are reported without
 * touching the out-pointer. CDryingBlockPool wraps the kernel's memory-block pool so a test can
 * make every block request fail and count the requests made. The SurfacePoolTest fixture builds a
 * fresh block pool and surface pool for each test and releases them in that order in reverse. The
 * last two tests run queries and releases from several threads, including releasing the pool while
 * surfaces are being dropped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "IKoRobotMemoryBlock.h"
#include "IKoRobotSurface.h"
#include "KoRobotSurfacePool.h"

namespace
{

// A block pool that can be told to run dry, over the kernel's random pool.
class CDryingBlockPool final : public IKoRobotMemoryBlockPool
{
public:
    CDryingBlockPool() { KoCreateRobotMemoryBlockPool(&m_pInner); }
    ~CDryingBlockPool() override { KoRefRelease(&m_pInner); }

    // Every call is counted, even when the pool is dry, so a test can prove that no block was
    // requested at all.
    bool QueryMemBuff(unsigned int nSize, IKoRobotMemoryBlock** ppBlock) override
    {
        ++m_nQueries;
        if (m_bDry)
            return false;
        return m_pInner->QueryMemBuff(nSize, ppBlock);
    }
    void FreeUnuseMemory() override {}

    // These are atomic because QueryMemBuff is also reached from the worker threads of the
    // concurrent tests.
    std::atomic<bool> m_bDry{false};
    std::atomic<int> m_nQueries{0};

private:
    // Created in the constructor and released in the destructor; all real allocation is forwarded
    // to it.
    IKoRobotMemoryBlockPool* m_pInner = nullptr;
};

// Only size, type and pitch are set; every other field, such as the origin, keeps the descriptor's
// defaults.
IKoRobotSurface::SKoSurfaceDesc Desc(uint32_t nWidth, uint32_t nHeight, EKoNLImageType eType, uint32_t nPitch = 0)
{
    IKoRobotSurface::SKoSurfaceDesc sDesc;
    sDesc.nWidth = nWidth;
    sDesc.nHeight = nHeight;
    sDesc.eImageType = eType;
    sDesc.nPitch = nPitch;
    return sDesc;
}

// A non-null marker that is never dereferenced; if it is still there after a failed query, the
// out-pointer was left untouched.
IKoRobotSurface* const g_pUntouched = reinterpret_cast<IKoRobotSurface*>(0x1);

class SurfacePoolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pBlocks = new CDryingBlockPool();
        ASSERT_TRUE(KoCreateRobotSurfacePool(m_pBlocks, &m_pPool));
    }
    void TearDown() override
    {
        // The surface pool is dropped before the block pool it was built over.
        KoRefRelease(&m_pPool);
        KoRefRelease(&m_pBlocks);
    }

    CDryingBlockPool* m_pBlocks = nullptr;
    IKoRobotSurfacePool* m_pPool = nullptr;
};

}  // namespace

TEST_F(SurfacePoolTest, PitchAndSizeFollowTheImageType)
{
    struct SCase
    {
        uint32_t nWidth, nHeight;
        EKoNLImageType eType;
        int nResult;
        uint32_t nPitch;
    };
    // Five 3-byte RGB or BGR pixels are 15 bytes, rounded up to 16; 4 pixels are already 12, and 1
    // pixel rounds up to 4. Gray and CHANNEL3/6 use one byte per pixel, BGRX uses four, and YUV12
    // uses width * 3 / 2 truncated, so 5 gives 7 and 1 gives 1. Types 0 and 10, and a zero width
    // or height, are refused. In the overflow rows, 0x40000000 * 4, 65536 * 65536 and 0x80000000 *
    // 3 each reach 2^32 or more.
    const SCase cases[] = {
        {5, 5, KO_NL_IMAGE_RGB, 0, 16},   {5, 5, KO_NL_IMAGE_BGR, 0, 16},  {4, 3, KO_NL_IMAGE_RGB, 0, 12},
        {5, 5, KO_NL_IMAGE_CHANNEL3, 0, 5}, {5, 5, KO_NL_IMAGE_CHANNEL6, 0, 5}, {5, 5, KO_NL_IMAGE_GRAY, 0, 5},
        {5, 5, KO_NL_IMAGE_YUV12, 0, 7},  {5, 5, KO_NL_IMAGE_BGRX, 0, 20}, {1, 1, KO_NL_IMAGE_RGB, 0, 4},
        {5, 5, 0, -1, 0},                 {5, 5, 10, -1, 0},               {0, 5, KO_NL_IMAGE_BGR, -1, 0},
        {5, 0, KO_NL_IMAGE_BGR, -1, 0},   {1, 5, KO_NL_IMAGE_YUV12, 0, 1},
        // Sizes past 32 bits are refused rather than wrapped.
        {0x40000000u, 1, KO_NL_IMAGE_BGRX, -1, 0}, {65536, 65536, KO_NL_IMAGE_GRAY, -1, 0},
        {0x80000000u, 1, KO_NL_IMAGE_RGB, -1, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.nWidth << "x" << c.nHeight << " type " << c.eType);
        IKoRobotSurface* pSurface = g_pUntouched;
        // The pitch the caller gives is ignored.
        ASSERT_EQ(c.nResult, m_pPool->QuerySurface(Desc(c.nWidth, c.nHeight, c.eType, 999), &pSurface));
        // A refused query must leave the caller's pointer exactly as it was.
        if (c.nResult != 0)
        {
            EXPECT_EQ(g_pUntouched, pSurface);
            continue;
        }
        IKoRobotSurface::SKoSurfaceDesc sDesc;
        pSurface->GetSurfaceDesc(sDesc);
        EXPECT_EQ(c.nPitch, sDesc.nPitch);
        IKoRobotSurface::SKoLockSurface sLock;
        ASSERT_TRUE(pSurface->LockSurface(sLock));
        EXPECT_EQ(c.nPitch, sLock.nPitch);
        // The buffer size is always pitch times height; for YUV12 that gives 7 * 5 = 35.
        EXPECT_EQ(c.nPitch * c.nHeight, sLock.nBufferSize);
        EXPECT_EQ(c.eType, sLock.eImageType);
        // The surface is unlocked before its reference is dropped.
        pSurface->UnLockSurface();
        KoRefRelease(&pSurface);
    }
}

TEST_F(SurfacePoolTest, ReleasedSurfaceComesBackResizedWithItsTimeStamp)
{
    IKoRobotSurface* pFirst = nullptr;
    IKoRobotSurface::SKoSurfaceDesc sAsked = Desc(5, 5, KO_NL_IMAGE_BGR);
    sAsked.sOriPos = SKoNL2DPoint{3, 4};
    ASSERT_EQ(0, m_pPool->QuerySurface(sAsked, &pFirst));
    // A new surface starts with a zero time stamp, and its origin is taken from the descriptor.
    EXPECT_EQ(0u, pFirst->QueryTimeStamp());
    EXPECT_EQ(3, pFirst->GetOriPos().x);
    pFirst->SetTimeStamp(1234);
    pFirst->ResetOriPos(SKoNL2DPoint{-1, 7});
    EXPECT_EQ(7, pFirst->GetOriPos().y);
    // This pointer is kept only for comparing addresses after release; it is never used to reach
    // the surface.
    IKoRobotSurface* pKept = pFirst;
    KoRefRelease(&pFirst);

    IKoRobotSurface* pSecond = nullptr;
    ASSERT_EQ(0, m_pPool->QuerySurface(Desc(9, 2, KO_NL_IMAGE_BGRX), &pSecond));
    // The same object comes back, now sized 9x2 BGRX: pitch 9 * 4 = 36 and size 36 * 2 = 72.
    EXPECT_EQ(pKept, pSecond);
    EXPECT_EQ(1234u, pSecond->QueryTimeStamp());
    IKoRobotSurface::SKoLockSurface sLock;
    ASSERT_TRUE(pSecond->LockSurface(sLock));
    EXPECT_EQ(9u, sLock.nWidth);
    EXPECT_EQ(2u, sLock.nHeight);
    EXPECT_EQ(36u, sLock.nPitch);
    EXPECT_EQ(KO_NL_IMAGE_BGRX, sLock.eImageType);
    EXPECT_EQ(72u, sLock.nBufferSize);
    // The origin follows the new descriptor (0) and not the -1 set before release, while the time
    // stamp of 1234 is kept.
    EXPECT_EQ(0, pSecond->GetOriPos().x);

    // A second surface while the first is out is a new one.
    IKoRobotSurface* pThird = nullptr;
    ASSERT_EQ(0, m_pPool->QuerySurface(Desc(1, 1, KO_NL_IMAGE_GRAY), &pThird));
    EXPECT_NE(pSecond, pThird);
    KoRefRelease(&pThird);
    KoRefRelease(&pSecond);
}

TEST_F(SurfacePoolTest, FailedResizeIsReportedAndTheSurfaceStaysIdle)
{
    IKoRobotSurface* pSurface = nullptr;
    ASSERT_EQ(0, m_pPool->QuerySurface(Desc(8, 8, KO_NL_IMAGE_GRAY), &pSurface));
    IKoRobotSurface* pKept = pSurface;
    KoRefRelease(&pSurface);

    m_pBlocks->m_bDry = true;
    pSurface = g_pUntouched;
    // Even a query for the same 8x8 size fails, so reusing an idle surface requests a block from
    // the pool each time.
    EXPECT_EQ(-1, m_pPool->QuerySurface(Desc(8, 8, KO_NL_IMAGE_GRAY), &pSurface));
    EXPECT_EQ(g_pUntouched, pSurface);
    // A new surface cannot be made either.
    EXPECT_EQ(-1, m_pPool->QuerySurface(Desc(8, 8, KO_NL_IMAGE_GRAY), &pSurface));

    m_pBlocks->m_bDry = false;
    pSurface = nullptr;
    ASSERT_EQ(0, m_pPool->QuerySurface(Desc(4, 4, KO_NL_IMAGE_GRAY), &pSurface));
    // The failed attempts did not discard the idle surface; it comes back and is sized to 4 * 4 =
    // 16 bytes.
    EXPECT_EQ(pKept, pSurface);
    IKoRobotSurface::SKoLockSurface sLock;
    ASSERT_TRUE(pSurface->LockSurface(sLock));
    EXPECT_EQ(16u, sLock.nBufferSize);
    KoRefRelease(&pSurface);
}

TEST_F(SurfacePoolTest, InvalidDescriptorDoesNotTouchTheBlockPool)
{
    const int nBefore = m_pBlocks->m_nQueries;
    IKoRobotSurface* pSurface = g_pUntouched;
    EXPECT_EQ(-1, m_pPool->QuerySurface(Desc(4, 4, 11), &pSurface));
    EXPECT_EQ(-1, m_pPool->QuerySurface(Desc(4, 4, KO_NL_IMAGE_GRAY), nullptr));
    // Both refusals happen before any block request, since the counter has not moved.
    EXPECT_EQ(nBefore, m_pBlocks->m_nQueries);
    EXPECT_EQ(g_pUntouched, pSurface);
}

TEST_F(SurfacePoolTest, SurfaceHeldPastItsPoolIsClearedAndShowsNoMemory)
{
    IKoRobotSurface* pSurface = nullptr;
    ASSERT_EQ(0, m_pPool->QuerySurface(Desc(4, 4, KO_NL_IMAGE_GRAY), &pSurface));
    KoRefRelease(&m_pPool);
    IKoRobotSurface::SKoLockSurface sLock;
    // Once its pool is gone, a held surface no longer has memory to lock, but its final release
    // must still work.
    EXPECT_FALSE(pSurface->LockSurface(sLock));
    KoRefRelease(&pSurface);
}

TEST(SurfacePoolFactory, RefusesMissingArguments)
{
    IKoRobotMemoryBlockPool* pBlocks = nullptr;
    ASSERT_TRUE(KoCreateRobotMemoryBlockPool(&pBlocks));
    EXPECT_FALSE(KoCreateRobotSurfacePool(pBlocks, nullptr));
    IKoRobotSurfacePool* pPool = reinterpret_cast<IKoRobotSurfacePool*>(0x1);
    // Even when the block pool is missing, the factory clears the out-pointer.
    EXPECT_FALSE(KoCreateRobotSurfacePool(nullptr, &pPool));
    EXPECT_EQ(nullptr, pPool);
    EXPECT_FALSE(CKoRobotSurfacePool::CreateInstance(pBlocks, nullptr));
    KoRefRelease(&pBlocks);
}

TEST_F(SurfacePoolTest, ConcurrentQueriesNeverShareASurface)
{
    const EKoNLImageType types[] = {KO_NL_IMAGE_RGB, KO_NL_IMAGE_GRAY, KO_NL_IMAGE_YUV12, KO_NL_IMAGE_BGRX};
    std::atomic<int> nFailures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&, t]() {
            const unsigned char byMark = static_cast<unsigned char>(t + 1);
            for (int i = 0; i < 300; ++i)
            {
                IKoRobotSurface* pSurface = nullptr;
                // Widths cycle through 1 to 33, heights through 1 to 9, and the four types, so
                // reuse constantly resizes surfaces.
                const IKoRobotSurface::SKoSurfaceDesc sDesc = Desc(1 + (i * 7 + t) % 33, 1 + (i + t) % 9, types[(i + t) % 4]);
                if (m_pPool->QuerySurface(sDesc, &pSurface) != 0)
                {
                    ++nFailures;
                    continue;
                }
                IKoRobotSurface::SKoLockSurface sLock;
                if (!pSurface->LockSurface(sLock) || sLock.nBufferSize != sLock.nPitch * sLock.nHeight)
                    ++nFailures;
                else
                {
                    // Each thread fills its buffer with its own mark and yields; if another thread
                    // held the same surface, its mark would show up in the check below.
                    std::memset(sLock.pBuffer, byMark, sLock.nBufferSize);
                    std::this_thread::yield();
                    for (uint32_t n = 0; n < sLock.nBufferSize; ++n)
                        if (sLock.pBuffer[n] != byMark)
                        {
                            ++nFailures;
                            break;
                        }
                }
                KoRefRelease(&pSurface);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, nFailures.load());
}

TEST_F(SurfacePoolTest, PoolReleasedWhileOtherThreadsReleaseTheirSurfaces)
{
    // A host may drop the pool on one thread while others drop surfaces;
    // the sanitizer builds are what see a surface's way back reach a freed
    // pool, so the checks here are only that nothing else goes wrong.
    const int nHolders = 4;
    const int nPerHolder = 8;
    // The fixture's pool is dropped so that each round can build its own pool over the same block
    // pool.
    KoRefRelease(&m_pPool);
    for (int nRound = 0; nRound < 100; ++nRound)
    {
        ASSERT_TRUE(KoCreateRobotSurfacePool(m_pBlocks, &m_pPool));
        std::vector<IKoRobotSurface*> surfaces;
        for (int i = 0; i < nHolders * nPerHolder; ++i)
        {
            IKoRobotSurface* pSurface = nullptr;
            ASSERT_EQ(0, m_pPool->QuerySurface(Desc(8, 8, KO_NL_IMAGE_GRAY), &pSurface));
            surfaces.push_back(pSurface);
        }

        // All five threads wait on this flag so the surface releases and the pool release start
        // together.
        std::atomic<bool> bGo{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < nHolders; ++t)
        {
            threads.emplace_back([&, t]() {
                while (!bGo.load())
                    std::this_thread::yield();
                // Holder t releases indices t, t + 4, and so on, so each of the 32 surfaces is
                // released by exactly one of the four holders.
                for (int i = t; i < nHolders * nPerHolder; i += nHolders)
                    KoRefRelease(&surfaces[i]);
            });
        }
        threads.emplace_back([&]() {
            while (!bGo.load())
                std::this_thread::yield();
            KoRefRelease(&m_pPool);
        });
        bGo = true;
        for (std::thread& thread : threads)
            thread.join();
        // Stop repeating rounds after the first failed check, so one problem is not reported a
        // hundred times.
        if (HasFailure())
            break;
    }
}
