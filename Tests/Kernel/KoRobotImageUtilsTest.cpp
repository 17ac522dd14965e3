/*
 * Tests the KoRobotImageUtils functions: saving and loading BMP and JPEG files and memory blocks,
 * converting between surfaces and SKoNLImageData records, and clipping and joining surfaces. Each
 * test gets a fresh memory block pool and surface pool from SetUp. Path records every file name so
 * TearDown deletes those files before releasing the pools. MakeSurface fills surfaces with the
 * deterministic Value pattern and marks pitch padding, and AsBgr predicts the blue-green-red bytes
 * a load should give, so results are compared with computed expectations. Failure cases check both
 * the return code and that out-pointers still hold the sentinel.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "IKoRobotMemoryBlock.h"
#include "KoBmpCodec.h"
#include "KoRobotImageRows.h"
#include "KoRobotImageUtils.h"
#include "KoTestImageCompare.h"

using namespace KoRobotImageUtils;

namespace
{

typedef std::vector<unsigned char> TBytes;

// A sentinel that is never dereferenced; comparing an out-pointer against it after a failing call
// shows the call did not write it.
IKoRobotSurface* const g_pUntouched = reinterpret_cast<IKoRobotSurface*>(0x1);

// Gives each byte a value that varies with column, row, channel and seed; results above 255 wrap
// modulo 256 through the cast. For example, x = 2, y = 1, c = 1, seed 0 gives 30 + 22 + 6 + 45 + 0
// + 2 = 105.
unsigned char Value(uint32_t x, uint32_t y, uint32_t c, uint32_t nSeed)
{
    return static_cast<unsigned char>(30 + 11 * x + 6 * y + 45 * c + nSeed + ((x + 2 * y + c) % 3));
}

bool FileExists(const std::string& str)
{
    // The file only needs to open for reading to count as existing; the handle is closed right
    // away.
    FILE* p = std::fopen(str.c_str(), "rb");
    if (p != nullptr)
        std::fclose(p);
    return p != nullptr;
}

class ImageUtilsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(KoCreateRobotMemoryBlockPool(&m_pBlocks));
        ASSERT_TRUE(KoCreateRobotSurfacePool(m_pBlocks, &m_pPool));
        // Path appends file names directly to this directory string, so it relies on TempDir
        // ending in a separator.
        m_strDir = ::testing::TempDir();
    }
    void TearDown() override
    {
        for (const std::string& str : m_files)
            std::remove(str.c_str());
        KoRefRelease(&m_pPool);
        KoRefRelease(&m_pBlocks);
    }

    std::string Path(const std::string& strName)
    {
        // Each test runs in a process of its own, at the same time as others.
        m_files.push_back(m_strDir + "KoImg_" + std::to_string(getpid()) + "_" + strName);
        return m_files.back();
    }

    // A surface whose meaningful bytes follow a pattern and whose row gaps
    // hold 0xEE, so that a copy that ignores the pitch shows.
    IKoRobotSurface* MakeSurface(uint32_t nWidth, uint32_t nHeight, EKoNLImageType eType, uint32_t nSeed = 0)
    {
        IKoRobotSurface::SKoSurfaceDesc sDesc;
        sDesc.nWidth = nWidth;
        sDesc.nHeight = nHeight;
        sDesc.eImageType = eType;
        // A non-zero origin lets later checks see whether operations carry the origin over
        // (ClipImage keeps x = 5).
        sDesc.sOriPos = SKoNL2DPoint{5, 6};
        IKoRobotSurface* pSurface = nullptr;
        // EXPECT rather than ASSERT, since this helper returns a pointer; on failure it returns
        // null for the caller to assert on.
        EXPECT_EQ(0, m_pPool->QuerySurface(sDesc, &pSurface));
        if (pSurface == nullptr)
            return nullptr;
        IKoRobotSurface::SKoLockSurface sLock;
        EXPECT_TRUE(pSurface->LockSurface(sLock));
        const uint32_t nChannels = KoImageChannels(eType);
        // Fills every byte of every row up to the pitch. The first width × channels bytes follow
        // Value, and the rest are 0xEE. When KoImageChannels returns 0, the whole row is 0xEE.
        for (uint32_t y = 0; y < nHeight; ++y)
            for (uint32_t i = 0; i < sLock.nPitch; ++i)
                sLock.pBuffer[y * sLock.nPitch + i] =
                    nChannels != 0 && i < nWidth * nChannels ? Value(i / nChannels, y, i % nChannels, nSeed) : 0xEE;
        pSurface->UnLockSurface();
        return pSurface;
    }

    // What a loaded blue-green-red surface of the surface's pixels holds.
    static TBytes AsBgr(IKoRobotSurface* pSurface)
    {
        IKoRobotSurface::SKoSurfaceDesc sDesc;
        pSurface->GetSurfaceDesc(sDesc);
        const TBytes in = KoTestSurfacePixels(pSurface);
        const uint32_t nChannels = KoImageChannels(sDesc.eImageType);
        TBytes out;
        // Steps by the surface's channel count. Grey bytes are tripled, RGB is reversed per pixel,
        // and any other layout keeps its first three bytes, so a four-channel pixel drops its
        // fourth byte.
        for (size_t i = 0; i < in.size(); i += nChannels)
        {
            if (nChannels == 1)
                out.insert(out.end(), 3, in[i]);
            else if (sDesc.eImageType == KO_NL_IMAGE_RGB)
                out.insert(out.end(), {in[i + 2], in[i + 1], in[i]});
            else
                out.insert(out.end(), {in[i], in[i + 1], in[i + 2]});
        }
        return out;
    }

    IKoRobotMemoryBlockPool* m_pBlocks = nullptr;
    IKoRobotSurfacePool* m_pPool = nullptr;
    std::string m_strDir;
    std::vector<std::string> m_files;
};

}  // namespace

TEST_F(ImageUtilsTest, SurfacesRoundTripThroughFilesOfBothFormats)
{
    struct SCase
    {
        EKoNLImageType eType;
        const char* szEnding;
        // nLoad is 0 when the file loads as a BGR surface, and the expected error code otherwise.
        int nLoad;  // what loading the saved file gives
    };
    // Grey and BGRX save to BMP but load back refused with -2, while every listed type loads from
    // JPEG. The ".JPG" ending shows that the extension match ignores case for JPEG.
    const SCase cases[] = {
        {KO_NL_IMAGE_RGB, ".bmp", 0},  {KO_NL_IMAGE_BGR, ".bmp", 0},  {KO_NL_IMAGE_GRAY, ".bmp", -2},
        {KO_NL_IMAGE_BGRX, ".bmp", -2}, {KO_NL_IMAGE_RGB, ".jpg", 0}, {KO_NL_IMAGE_BGR, ".JPG", 0},
        {KO_NL_IMAGE_GRAY, ".jpg", 0},  {KO_NL_IMAGE_CHANNEL4, ".jpg", 0}, {KO_NL_IMAGE_BGRX, ".jpg", 0},
    };
    for (const SCase& c : cases)
    {
        for (uint32_t nWidth = 1; nWidth <= 9; ++nWidth)
        {
            SCOPED_TRACE(::testing::Message() << "type " << c.eType << c.szEnding << " width " << nWidth);
            IKoRobotSurface* pSurface = MakeSurface(nWidth, 5, c.eType);
            ASSERT_NE(nullptr, pSurface);
            const std::string strPath = Path("rt" + std::to_string(c.eType) + "_" + std::to_string(nWidth) + c.szEnding);
            ASSERT_EQ(0, SaveImage(strPath.c_str(), pSurface));

            // Preset to the sentinel so the refused cases can prove LoadImage left the pointer
            // alone.
            IKoRobotSurface* pLoaded = g_pUntouched;
            ASSERT_EQ(c.nLoad, LoadImage(strPath.c_str(), m_pPool, &pLoaded));
            if (c.nLoad == 0)
            {
                IKoRobotSurface::SKoSurfaceDesc sDesc;
                pLoaded->GetSurfaceDesc(sDesc);
                EXPECT_EQ(KO_NL_IMAGE_BGR, sDesc.eImageType);
                EXPECT_EQ(nWidth, sDesc.nWidth);
                EXPECT_EQ(5u, sDesc.nHeight);
                // A loaded surface is always BGR, so it is compared with AsBgr of the source:
                // exactly for BMP, by PSNR of at least 35 for JPEG.
                if (c.szEnding == std::string(".bmp"))
                    EXPECT_EQ(AsBgr(pSurface), KoTestSurfacePixels(pLoaded));
                else
                    EXPECT_GE(KoTestPsnr(AsBgr(pSurface), KoTestSurfacePixels(pLoaded)), 35.0);
                KoRefRelease(&pLoaded);
            }
            else
            {
                EXPECT_EQ(g_pUntouched, pLoaded);
            }
            KoRefRelease(&pSurface);
        }
    }
}

TEST_F(ImageUtilsTest, CallerRecordsSaveWithPackedRowsAndRecordsOfSurfacesWithTheirPitch)
{
    for (uint32_t nWidth = 1; nWidth <= 9; ++nWidth)
    {
        SCOPED_TRACE(::testing::Message() << "width " << nWidth);
        // A caller's image: rows of exactly width x 3 bytes.
        TBytes pixels(nWidth * 3 * 4);
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = Value(static_cast<uint32_t>(i / 3 % nWidth), static_cast<uint32_t>(i / 3 / nWidth), i % 3, 1);
        SKoNLImageData sImage{};
        sImage.pBuffer = pixels.data();
        sImage.nBufferSize = static_cast<uint32_t>(pixels.size());
        sImage.nWidth = nWidth;
        sImage.nHeight = 4;
        sImage.eImageType = KO_NL_IMAGE_BGR;
        sImage.byBitCount = 8;
        sImage.byChannel = 3;
        for (const char* szEnding : {".bmp", ".jpg"})
        {
            const std::string strPath = Path("rec" + std::to_string(nWidth) + szEnding);
            ASSERT_EQ(0, SaveImage(strPath.c_str(), &sImage));
            IKoRobotSurface* pLoaded = nullptr;
            ASSERT_EQ(0, LoadImage(strPath.c_str(), m_pPool, &pLoaded));
            // The record is BGR, so a lossless BMP load must give back the identical packed bytes.
            if (szEnding == std::string(".bmp"))
                EXPECT_EQ(pixels, KoTestSurfacePixels(pLoaded));
            else
                EXPECT_GE(KoTestPsnr(pixels, KoTestSurfacePixels(pLoaded)), 35.0);

            // The loaded surface described as a record (rows at its pitch)
            // saves and reloads to the same pixels.
            SKoNLImageData sRecord{};
            // This record describes the surface's own buffer, with rows at its pitch, so the
            // following SaveImage must honour a buffer larger than packed rows.
            ASSERT_EQ(0, Surface2NlImage(pLoaded, sRecord));
            const std::string strAgain = Path("again" + std::to_string(nWidth) + ".bmp");
            ASSERT_EQ(0, SaveImage(strAgain.c_str(), &sRecord));
            IKoRobotSurface* pAgain = nullptr;
            ASSERT_EQ(0, LoadImage(strAgain.c_str(), m_pPool, &pAgain));
            EXPECT_EQ(KoTestSurfacePixels(pLoaded), KoTestSurfacePixels(pAgain));
            KoRefRelease(&pAgain);
            KoRefRelease(&pLoaded);
        }

        // And into a surface, keeping the rows apart by the pitch.
        IKoRobotSurface* pSurface = nullptr;
        // A packed record becomes a surface whose pixels, read back without padding, equal the
        // caller's bytes.
        ASSERT_EQ(0, NlImage2Surface(sImage, m_pPool, &pSurface));
        EXPECT_EQ(pixels, KoTestSurfacePixels(pSurface));
        KoRefRelease(&pSurface);
    }
}

TEST_F(ImageUtilsTest, JpegBlocksRoundTripAndOnlyJpegLoadsFromMemory)
{
    IKoRobotSurface* pSurface = MakeSurface(7, 6, KO_NL_IMAGE_BGR);
    IKoRobotMemoryBlock* pBlock = nullptr;
    // Saving to a memory block produces JPEG; FF D8 is the JPEG start-of-image marker.
    ASSERT_EQ(0, SaveImage(pSurface, m_pBlocks, &pBlock));
    unsigned int nSize = 0;
    const unsigned char* pData = pBlock->QueryMemory(nSize);
    ASSERT_GT(nSize, 2u);
    EXPECT_EQ(0xFF, pData[0]);
    EXPECT_EQ(0xD8, pData[1]);

    IKoRobotSurface* pLoaded = nullptr;
    // The same block loads both as a block object and as a raw pointer and size, each close to the
    // source by PSNR.
    ASSERT_EQ(0, LoadImage(pBlock, m_pPool, &pLoaded));
    EXPECT_GE(KoTestPsnr(KoTestSurfacePixels(pSurface), KoTestSurfacePixels(pLoaded)), 35.0);
    KoRefRelease(&pLoaded);
    ASSERT_EQ(0, LoadImage(pData, nSize, m_pPool, &pLoaded));
    EXPECT_GE(KoTestPsnr(KoTestSurfacePixels(pSurface), KoTestSurfacePixels(pLoaded)), 35.0);
    KoRefRelease(&pLoaded);

    SKoNLImageData sRecord{};
    ASSERT_EQ(0, Surface2NlImage(pSurface, sRecord));
    IKoRobotMemoryBlock* pBlock2 = nullptr;
    // A record saves to a block as well as a surface does.
    ASSERT_EQ(0, SaveImage(sRecord, m_pBlocks, &pBlock2));
    KoRefRelease(&pBlock2);

    // Failures leave the out-pointers alone or null as documented.
    IKoRobotMemoryBlock* pNoBlock = reinterpret_cast<IKoRobotMemoryBlock*>(0x1);
    // A null block pool, a null out-pointer or a null surface gives -1; a YUV12 record gives -6.
    // None of these writes the out-pointer.
    EXPECT_EQ(-1, SaveImage(pSurface, nullptr, &pNoBlock));
    EXPECT_EQ(-1, SaveImage(sRecord, m_pBlocks, nullptr));
    EXPECT_EQ(-1, SaveImage(static_cast<IKoRobotSurface*>(nullptr), m_pBlocks, &pNoBlock));
    SKoNLImageData sBad = sRecord;
    sBad.eImageType = KO_NL_IMAGE_YUV12;
    EXPECT_EQ(-6, SaveImage(sBad, m_pBlocks, &pNoBlock));
    EXPECT_EQ(reinterpret_cast<IKoRobotMemoryBlock*>(0x1), pNoBlock);

    // BMP bytes, garbage and empty input do not load from memory.
    CKoBmpEncoder bmp;
    // BMP bytes produced in memory, to show that memory loading accepts JPEG only.
    ASSERT_TRUE(bmp.Encode(sRecord));
    unsigned int nBmp = 0;
    const unsigned char* pBmp = bmp.GetEncodeData(nBmp);
    pLoaded = g_pUntouched;
    // BMP bytes, zero size, null data, a null block and a null pool all give -1, and pLoaded keeps
    // the sentinel throughout.
    EXPECT_EQ(-1, LoadImage(pBmp, nBmp, m_pPool, &pLoaded));
    EXPECT_EQ(-1, LoadImage(pData, 0, m_pPool, &pLoaded));
    EXPECT_EQ(-1, LoadImage(static_cast<const unsigned char*>(nullptr), 10, m_pPool, &pLoaded));
    EXPECT_EQ(-1, LoadImage(static_cast<IKoRobotMemoryBlock*>(nullptr), m_pPool, &pLoaded));
    EXPECT_EQ(-1, LoadImage(pData, nSize, nullptr, &pLoaded));
    EXPECT_EQ(g_pUntouched, pLoaded);

    KoRefRelease(&pBlock);
    KoRefRelease(&pSurface);
}

TEST_F(ImageUtilsTest, FileNamesAndUnwritablePaths)
{
    IKoRobotSurface* pSurface = MakeSurface(4, 4, KO_NL_IMAGE_BGR);
    // An uppercase .JPG name both saves and loads.
    const std::string strJpg = Path("name.JPG");
    ASSERT_EQ(0, SaveImage(strJpg.c_str(), pSurface));
    IKoRobotSurface* pLoaded = nullptr;
    EXPECT_EQ(0, LoadImage(strJpg.c_str(), m_pPool, &pLoaded));
    KoRefRelease(&pLoaded);

    const std::string strPng = Path("name.png");
    const std::string strJpeg = Path("name.jpeg");
    // .png and .jpeg endings, a bare "bmp" and ".bm" are refused for both saving and loading, and
    // no file is created. The last two are relative names, not paths under the temporary
    // directory.
    for (const std::string& str : {strPng, strJpeg, std::string("bmp"), std::string(".bm")})
    {
        SCOPED_TRACE(str);
        EXPECT_EQ(-1, SaveImage(str.c_str(), pSurface));
        EXPECT_FALSE(FileExists(str));
        pLoaded = g_pUntouched;
        EXPECT_EQ(-1, LoadImage(str.c_str(), m_pPool, &pLoaded));
        EXPECT_EQ(g_pUntouched, pLoaded);
    }
    // A missing directory, null path, null record, missing file and null pool each give -1.
    EXPECT_EQ(-1, SaveImage((m_strDir + "KoNoSuchDir/x.bmp").c_str(), pSurface));
    EXPECT_EQ(-1, SaveImage(static_cast<const char*>(nullptr), pSurface));
    EXPECT_EQ(-1, SaveImage(strJpg.c_str(), static_cast<const SKoNLImageData*>(nullptr)));
    EXPECT_EQ(-1, LoadImage((m_strDir + "KoNoSuchFile.bmp").c_str(), m_pPool, &pLoaded));
    EXPECT_EQ(-1, LoadImage(static_cast<const char*>(nullptr), m_pPool, &pLoaded));
    EXPECT_EQ(-1, LoadImage(strJpg.c_str(), nullptr, &pLoaded));
    KoRefRelease(&pSurface);
}

TEST_F(ImageUtilsTest, ClipMatchesAReferenceCopy)
{
    for (EKoNLImageType eType : {KO_NL_IMAGE_RGB, KO_NL_IMAGE_BGR, KO_NL_IMAGE_GRAY, KO_NL_IMAGE_BGRX})
    {
        IKoRobotSurface* pSource = MakeSurface(7, 5, eType);
        const uint32_t nChannels = KoImageChannels(eType);
        // Rects are {left, right, top, bottom}, half-open. For example, {1,6,2,4} gives 5 × 2
        // pixels, and {6,7,4,5} gives only the last pixel.
        const SKoNLROIRect rects[] = {{0, 7, 0, 5}, {1, 6, 2, 4}, {6, 7, 4, 5}, {0, 1, 0, 5}, {2, 5, 0, 1}};
        for (const SKoNLROIRect& r : rects)
        {
            SCOPED_TRACE(::testing::Message() << "type " << eType << " rect " << r.left << "," << r.right << ","
                                              << r.top << "," << r.bottom);
            IKoRobotSurface* pClip = nullptr;
            ASSERT_EQ(0, ClipImage(m_pPool, pSource, r, &pClip));
            IKoRobotSurface::SKoSurfaceDesc sDesc;
            pClip->GetSurfaceDesc(sDesc);
            EXPECT_EQ(uint32_t(r.right - r.left), sDesc.nWidth);
            EXPECT_EQ(uint32_t(r.bottom - r.top), sDesc.nHeight);
            EXPECT_EQ(eType, sDesc.eImageType);
            // The clip keeps the source's origin; it is not shifted by the rect's left edge.
            EXPECT_EQ(5, sDesc.sOriPos.x);
            TBytes expected;
            // Expected bytes use source coordinates, so a clip that ignored the source pitch or
            // the offset would not match.
            for (int y = r.top; y < r.bottom; ++y)
                for (int x = r.left; x < r.right; ++x)
                    for (uint32_t c = 0; c < nChannels; ++c)
                        expected.push_back(Value(x, y, c, 0));
            EXPECT_EQ(expected, KoTestSurfacePixels(pClip));
            KoRefRelease(&pClip);
        }
        KoRefRelease(&pSource);
    }

    IKoRobotSurface* pSource = MakeSurface(7, 5, KO_NL_IMAGE_BGR);
    // Refused rects: zero width, right past 7, negative left, zero height, bottom past 5, negative
    // top, and reversed edges in either direction.
    const SKoNLROIRect bad[] = {{3, 3, 0, 5}, {0, 8, 0, 5}, {-1, 4, 0, 5}, {0, 7, 2, 2}, {0, 7, 0, 6},
                                {0, 7, -2, 3}, {5, 2, 0, 5}, {0, 7, 4, 1}};
    for (const SKoNLROIRect& r : bad)
    {
        IKoRobotSurface* pClip = g_pUntouched;
        EXPECT_EQ(-1, ClipImage(m_pPool, pSource, r, &pClip));
        EXPECT_EQ(g_pUntouched, pClip);
    }
    IKoRobotSurface* pClip = g_pUntouched;
    const SKoNLROIRect full{0, 7, 0, 5};
    // A null pool, source or out-pointer gives -1, as does a YUV12 source, and pClip keeps the
    // sentinel.
    EXPECT_EQ(-1, ClipImage(nullptr, pSource, full, &pClip));
    EXPECT_EQ(-1, ClipImage(m_pPool, nullptr, full, &pClip));
    EXPECT_EQ(-1, ClipImage(m_pPool, pSource, full, nullptr));
    IKoRobotSurface* pYuv = MakeSurface(4, 4, KO_NL_IMAGE_YUV12);
    EXPECT_EQ(-1, ClipImage(m_pPool, pYuv, SKoNLROIRect{0, 2, 0, 2}, &pClip));
    EXPECT_EQ(g_pUntouched, pClip);
    KoRefRelease(&pYuv);
    KoRefRelease(&pSource);
}

TEST_F(ImageUtilsTest, PieceJoinsRowsSideBySide)
{
    for (EKoNLImageType eType : {KO_NL_IMAGE_GRAY, KO_NL_IMAGE_BGR, KO_NL_IMAGE_RGB, KO_NL_IMAGE_BGRX})
    {
        for (uint32_t nWidth : {3u, 5u})
        {
            SCOPED_TRACE(::testing::Message() << "type " << eType << " width " << nWidth);
            IKoRobotSurface* pLeft = MakeSurface(nWidth, 2, eType, 0);
            // Seeds 0 and 100 make the two halves differ, so a swapped or repeated half would
            // show.
            IKoRobotSurface* pRight = MakeSurface(nWidth, 2, eType, 100);
            IKoRobotSurface* pJoined = nullptr;
            ASSERT_EQ(0, PieceImage(m_pPool, pLeft, pRight, &pJoined));
            IKoRobotSurface::SKoSurfaceDesc sDesc;
            pJoined->GetSurfaceDesc(sDesc);
            EXPECT_EQ(2 * nWidth, sDesc.nWidth);
            EXPECT_EQ(2u, sDesc.nHeight);
            // Unlike ClipImage, the joined surface's origin x is 0 rather than either source's
            // origin.
            EXPECT_EQ(0, sDesc.sOriPos.x);
            const uint32_t nChannels = KoImageChannels(eType);
            TBytes expected;
            // Each output row is the left surface's row followed by the right surface's row. For
            // width 3 BGR, each row is 9 left bytes then 9 right bytes.
            for (uint32_t y = 0; y < 2; ++y)
                for (uint32_t nSeed : {0u, 100u})
                    for (uint32_t x = 0; x < nWidth; ++x)
                        for (uint32_t c = 0; c < nChannels; ++c)
                            expected.push_back(Value(x, y, c, nSeed));
            EXPECT_EQ(expected, KoTestSurfacePixels(pJoined));
            KoRefRelease(&pJoined);
            KoRefRelease(&pRight);
            KoRefRelease(&pLeft);
        }
    }

    IKoRobotSurface* pA = MakeSurface(3, 2, KO_NL_IMAGE_GRAY);
    IKoRobotSurface* pWider = MakeSurface(4, 2, KO_NL_IMAGE_GRAY);
    IKoRobotSurface* pTaller = MakeSurface(3, 3, KO_NL_IMAGE_GRAY);
    IKoRobotSurface* pOtherType = MakeSurface(3, 2, KO_NL_IMAGE_CHANNEL3);
    IKoRobotSurface* pYuv = MakeSurface(4, 2, KO_NL_IMAGE_YUV12);
    IKoRobotSurface* pOut = g_pUntouched;
    // Sources must match in width, height and type; YUV12 is refused even when joined with itself;
    // null pool, sources or out-pointer also give -1.
    EXPECT_EQ(-1, PieceImage(m_pPool, pA, pWider, &pOut));
    EXPECT_EQ(-1, PieceImage(m_pPool, pA, pTaller, &pOut));
    EXPECT_EQ(-1, PieceImage(m_pPool, pA, pOtherType, &pOut));
    EXPECT_EQ(-1, PieceImage(m_pPool, pYuv, pYuv, &pOut));
    EXPECT_EQ(-1, PieceImage(m_pPool, nullptr, pA, &pOut));
    EXPECT_EQ(-1, PieceImage(m_pPool, pA, nullptr, &pOut));
    EXPECT_EQ(-1, PieceImage(nullptr, pA, pA, &pOut));
    EXPECT_EQ(-1, PieceImage(m_pPool, pA, pA, nullptr));
    EXPECT_EQ(g_pUntouched, pOut);
    for (IKoRobotSurface* p : {pA, pWider, pTaller, pOtherType, pYuv})
        p->Release();
}

TEST_F(ImageUtilsTest, RecordsAndSurfacesConvert)
{
    // A packed 5 × 2 RGB buffer holding bytes 0 to 29.
    TBytes rgb(5 * 3 * 2);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = static_cast<unsigned char>(i);
    SKoNLImageData sImage{};
    sImage.pBuffer = rgb.data();
    sImage.nBufferSize = 30;
    sImage.nWidth = 5;
    sImage.nHeight = 2;
    sImage.eImageType = KO_NL_IMAGE_RGB;
    // The origin, including a negative x, is carried into the surface and back into the record.
    sImage.sOriPos = SKoNL2DPoint{-3, 9};
    IKoRobotSurface* pSurface = g_pUntouched;
    ASSERT_EQ(0, NlImage2Surface(sImage, m_pPool, &pSurface));
    IKoRobotSurface::SKoSurfaceDesc sDesc;
    pSurface->GetSurfaceDesc(sDesc);
    EXPECT_EQ(KO_NL_IMAGE_RGB, sDesc.eImageType);
    EXPECT_EQ(-3, sDesc.sOriPos.x);
    EXPECT_EQ(rgb, KoTestSurfacePixels(pSurface));

    SKoNLImageData sRecord{};
    // Preset to 77 to show that Surface2NlImage overwrites byChannel for RGB.
    sRecord.byChannel = 77;
    ASSERT_EQ(0, Surface2NlImage(pSurface, sRecord));
    EXPECT_EQ(32u, sRecord.nBufferSize);  // pitch 16 x 2 rows
    EXPECT_EQ(5u, sRecord.nWidth);
    EXPECT_EQ(3, sRecord.byChannel);
    EXPECT_EQ(8, sRecord.byBitCount);
    EXPECT_EQ(9, sRecord.sOriPos.y);
    KoRefRelease(&pSurface);

    IKoRobotSurface* pYuv = MakeSurface(4, 2, KO_NL_IMAGE_YUV12);
    // For YUV12, byChannel is left at 77 and the size is 12 bytes for 4 × 2.
    sRecord.byChannel = 77;
    ASSERT_EQ(0, Surface2NlImage(pYuv, sRecord));
    EXPECT_EQ(77, sRecord.byChannel);
    EXPECT_EQ(12u, sRecord.nBufferSize);
    KoRefRelease(&pYuv);
    EXPECT_EQ(-1, Surface2NlImage(nullptr, sRecord));

    struct SCase
    {
        const char* szWhat;
        uint32_t nBufferSize, nWidth, nHeight;
        EKoNLImageType eType;
        int nResult;
    };
    // Types 0, 10 and YUV12 give -2. Zero width, height or size gives -1. For RGB at 5 × 2, which
    // needs 30 bytes, both 29 and 32 are refused; grey at 5 × 2 with 10 bytes is accepted.
    const SCase cases[] = {
        {"type 8", 30, 5, 2, KO_NL_IMAGE_YUV12, -2}, {"type 0", 30, 5, 2, 0, -2},
        {"type 10", 30, 5, 2, 10, -2},              {"width 0", 30, 0, 2, KO_NL_IMAGE_RGB, -1},
        {"height 0", 30, 5, 0, KO_NL_IMAGE_RGB, -1}, {"size 0", 0, 5, 2, KO_NL_IMAGE_RGB, -1},
        {"short buffer", 29, 5, 2, KO_NL_IMAGE_RGB, -1}, {"rounded rows", 32, 5, 2, KO_NL_IMAGE_RGB, -1},
        {"grey", 10, 5, 2, KO_NL_IMAGE_GRAY, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szWhat);
        TBytes buffer(64);
        // Each case points at a 64-byte buffer, so whatever size a case claims stays inside real
        // memory.
        SKoNLImageData s = sImage;
        s.pBuffer = buffer.data();
        s.nBufferSize = c.nBufferSize;
        s.nWidth = c.nWidth;
        s.nHeight = c.nHeight;
        s.eImageType = c.eType;
        pSurface = g_pUntouched;
        EXPECT_EQ(c.nResult, NlImage2Surface(s, m_pPool, &pSurface));
        if (c.nResult == 0)
            KoRefRelease(&pSurface);
        else
            EXPECT_EQ(g_pUntouched, pSurface);
    }
    pSurface = g_pUntouched;
    // A null pool, a null out-pointer or a null buffer gives -1.
    EXPECT_EQ(-1, NlImage2Surface(sImage, nullptr, &pSurface));
    EXPECT_EQ(-1, NlImage2Surface(sImage, m_pPool, nullptr));
    sImage.pBuffer = nullptr;
    EXPECT_EQ(-1, NlImage2Surface(sImage, m_pPool, &pSurface));
}

TEST_F(ImageUtilsTest, SurfaceWithoutMemoryIsRefusedEverywhere)
{
    IKoRobotSurface* pSurface = MakeSurface(4, 4, KO_NL_IMAGE_BGR);
    IKoRobotSurface* pOther = MakeSurface(4, 4, KO_NL_IMAGE_BGR);
    // Destroying the pool clears the surfaces still held.
    KoRefRelease(&m_pPool);
    IKoRobotSurfacePool* pPool = nullptr;
    ASSERT_TRUE(KoCreateRobotSurfacePool(m_pBlocks, &pPool));
    SKoNLImageData sRecord{};
    // Once cleared, the surfaces are refused by record conversion, file and block saving, clipping
    // and joining alike, each with -1.
    EXPECT_EQ(-1, Surface2NlImage(pSurface, sRecord));
    EXPECT_EQ(-1, SaveImage(Path("empty.bmp").c_str(), pSurface));
    IKoRobotMemoryBlock* pBlock = nullptr;
    EXPECT_EQ(-1, SaveImage(pSurface, m_pBlocks, &pBlock));
    IKoRobotSurface* pOut = g_pUntouched;
    EXPECT_EQ(-1, ClipImage(pPool, pSurface, SKoNLROIRect{0, 2, 0, 2}, &pOut));
    EXPECT_EQ(-1, PieceImage(pPool, pSurface, pOther, &pOut));
    KoRefRelease(&pPool);
    KoRefRelease(&pOther);
    KoRefRelease(&pSurface);
}
