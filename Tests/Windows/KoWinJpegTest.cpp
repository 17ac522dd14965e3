// JPEG through the kernel DLL's image helpers, as a Windows host uses them,
// and the files the Linux side checks with an independent decoder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <windows.h>
// <windows.h> maps LoadImage to the user interface's LoadImageA; a host that
// includes both undoes the macro before the kit's header.
#undef LoadImage

#include "IKoRobotMemoryBlock.h"
#include "KoRobotImageUtils.h"
#include "KoWinTestFolder.h"
#include "../Kernel/KoTestImageCompare.h"

namespace
{

typedef std::vector<unsigned char> TBytes;

// Smooth enough for a fair PSNR floor, channels far enough apart that a
// swapped order shows, and no wrap-around up to 32 x 24.
unsigned char Value(uint32_t x, uint32_t y, uint32_t c)
{
    return static_cast<unsigned char>(5 + 3 * x + 3 * y + 30 * c + (x * y + c) % 3);
}

SKoNLImageData Record(TBytes& pixels, uint32_t nWidth, uint32_t nHeight, EKoNLImageType eType)
{
    const uint32_t nChannels = KoImageChannels(eType);
    pixels.resize(size_t(nWidth) * nHeight * nChannels);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = Value(static_cast<uint32_t>(i / nChannels % nWidth), static_cast<uint32_t>(i / nChannels / nWidth),
                          static_cast<uint32_t>(i % nChannels));
    SKoNLImageData sImage{};
    sImage.pBuffer = pixels.data();
    sImage.nBufferSize = static_cast<uint32_t>(pixels.size());
    sImage.nWidth = nWidth;
    sImage.nHeight = nHeight;
    sImage.eImageType = eType;
    sImage.byBitCount = 8;
    sImage.byChannel = static_cast<uint8_t>(nChannels);
    return sImage;
}

// A loaded surface holds blue, green, red.
TBytes AsBgr(const TBytes& pixels, EKoNLImageType eType)
{
    TBytes out;
    const uint32_t nChannels = KoImageChannels(eType);
    for (size_t i = 0; i < pixels.size(); i += nChannels)
    {
        if (nChannels == 1)
            out.insert(out.end(), 3, pixels[i]);
        else if (eType == KO_NL_IMAGE_RGB)
            out.insert(out.end(), {pixels[i + 2], pixels[i + 1], pixels[i]});
        else
            out.insert(out.end(), {pixels[i], pixels[i + 1], pixels[i + 2]});
    }
    return out;
}

void WriteAll(const std::string& strPath, const TBytes& vec)
{
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(vec.data()), static_cast<std::streamsize>(vec.size()));
}

class WinJpegTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(KoCreateRobotMemoryBlockPool(&m_pBlocks));
        ASSERT_TRUE(KoCreateRobotSurfacePool(m_pBlocks, &m_pPool));
    }
    void TearDown() override
    {
        KoRefRelease(&m_pPool);
        KoRefRelease(&m_pBlocks);
    }

    IKoRobotMemoryBlockPool* m_pBlocks = nullptr;
    IKoRobotSurfacePool* m_pPool = nullptr;
};

} // namespace

TEST_F(WinJpegTest, HostSavesAndLoadsFilesAndBlocksOfEveryType)
{
    const std::string strPath = KoWinExeFolder() + "\\KoWinJpeg_" + std::to_string(GetCurrentProcessId()) + ".jpg";
    for (EKoNLImageType eType : {KO_NL_IMAGE_BGR, KO_NL_IMAGE_RGB, KO_NL_IMAGE_GRAY})
    {
        SCOPED_TRACE(::testing::Message() << "type " << eType);
        TBytes pixels;
        const SKoNLImageData sImage = Record(pixels, 19, 11, eType);
        const TBytes expected = AsBgr(pixels, eType);

        ASSERT_EQ(0, KoRobotImageUtils::SaveImage(strPath.c_str(), &sImage));
        IKoRobotSurface* pLoaded = nullptr;
        ASSERT_EQ(0, KoRobotImageUtils::LoadImage(strPath.c_str(), m_pPool, &pLoaded));
        EXPECT_GE(KoTestPsnr(expected, KoTestSurfacePixels(pLoaded)), 35.0);

        // The loaded surface goes to a memory block and back.
        IKoRobotMemoryBlock* pBlock = nullptr;
        ASSERT_EQ(0, KoRobotImageUtils::SaveImage(pLoaded, m_pBlocks, &pBlock));
        IKoRobotSurface* pAgain = nullptr;
        ASSERT_EQ(0, KoRobotImageUtils::LoadImage(pBlock, m_pPool, &pAgain));
        EXPECT_GE(KoTestPsnr(KoTestSurfacePixels(pLoaded), KoTestSurfacePixels(pAgain)), 35.0);
        KoRefRelease(&pAgain);
        KoRefRelease(&pBlock);
        KoRefRelease(&pLoaded);
    }
    DeleteFileA(strPath.c_str());

    // A truncated file is refused, not half-loaded.
    TBytes pixels;
    const SKoNLImageData sImage = Record(pixels, 8, 8, KO_NL_IMAGE_BGR);
    IKoRobotMemoryBlock* pBlock = nullptr;
    ASSERT_EQ(0, KoRobotImageUtils::SaveImage(sImage, m_pBlocks, &pBlock));
    unsigned int nSize = 0;
    const unsigned char* pData = pBlock->QueryMemory(nSize);
    IKoRobotSurface* pLoaded = nullptr;
    EXPECT_EQ(-1, KoRobotImageUtils::LoadImage(pData, nSize / 2, m_pPool, &pLoaded));
    EXPECT_EQ(nullptr, pLoaded);
    KoRefRelease(&pBlock);
}

// Run by the lane with KOROBOT_WIN_JPEG_EXPORT naming a folder beside the
// program: JPEG files of every type and widths 1 to 9 with the pixels they
// were made from and a manifest, for PIL on the Linux side to decode, and
// one fixed image whose bytes it compares with its own encoder's.
TEST_F(WinJpegTest, WritesFilesForTheLinuxSide)
{
    const char* szExport = std::getenv("KOROBOT_WIN_JPEG_EXPORT");
    if (szExport == nullptr || szExport[0] == '\0')
        GTEST_SKIP() << "KOROBOT_WIN_JPEG_EXPORT not set";
    const std::string strDir = KoWinExeFolder() + "\\" + szExport;
    CreateDirectoryA(strDir.c_str(), nullptr);

    std::ostringstream manifest;
    for (EKoNLImageType eType : {KO_NL_IMAGE_BGR, KO_NL_IMAGE_RGB, KO_NL_IMAGE_GRAY})
    {
        for (uint32_t nWidth = 1; nWidth <= 9; ++nWidth)
        {
            TBytes pixels;
            const SKoNLImageData sImage = Record(pixels, nWidth, 5, eType);
            // PIL's own order: red, green, blue or grey.
            TBytes raw = pixels;
            if (eType == KO_NL_IMAGE_BGR)
                for (size_t i = 0; i < raw.size(); i += 3)
                    std::swap(raw[i], raw[i + 2]);
            const std::string strBase = "win_" + std::to_string(eType) + "_" + std::to_string(nWidth);
            WriteAll(strDir + "\\" + strBase + ".raw", raw);
            ASSERT_EQ(0, KoRobotImageUtils::SaveImage((strDir + "\\" + strBase + ".jpg").c_str(), &sImage));
            manifest << strBase << ".jpg " << (eType == KO_NL_IMAGE_GRAY ? "L" : "RGB") << " " << nWidth << " 5 "
                     << strBase << ".raw psnr\n";
        }
    }
    for (EKoNLImageType eType : {KO_NL_IMAGE_RGB, KO_NL_IMAGE_GRAY})
    {
        TBytes pixels;
        const SKoNLImageData sImage = Record(pixels, 32, 24, eType);
        const std::string strBase = std::string("win_fixed_") + (eType == KO_NL_IMAGE_GRAY ? "L" : "RGB");
        WriteAll(strDir + "\\" + strBase + ".raw", pixels);
        ASSERT_EQ(0, KoRobotImageUtils::SaveImage((strDir + "\\" + strBase + ".jpg").c_str(), &sImage));
        manifest << strBase << ".jpg " << (eType == KO_NL_IMAGE_GRAY ? "L" : "RGB") << " 32 24 " << strBase
                 << ".raw bytes\n";
    }
    const std::string strManifest = manifest.str();
    WriteAll(strDir + "\\manifest.txt", TBytes(strManifest.begin(), strManifest.end()));
}
