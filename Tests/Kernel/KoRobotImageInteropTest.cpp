/*
 * Checks that images saved by KoRobotImageUtils decode in Python's PIL, and that files PIL writes
 * load back here. Both directions go through an external script run by the system interpreter.
 * SetUp skips the test when PIL cannot be imported, then makes a fresh temporary directory and
 * pools; TearDown releases the pools and deletes the directory. The first test writes JPEG, BMP
 * and raw reference files plus a manifest, then runs the script in read mode and expects one "ok "
 * line per file. The second runs the script in write mode, parses the manifest it leaves, and
 * compares each loaded file against its raw bytes, either exactly or by PSNR.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "IKoRobotMemoryBlock.h"
#include "KoBmpCodec.h"
#include "KoRobotImageRows.h"
#include "KoRobotImageUtils.h"
#include "KoTestImageCompare.h"

// Our files read by PIL, and PIL's files read by us. PIL comes from the
// system interpreter (Debian's python3-pil); without it the tests skip.

namespace
{

typedef std::vector<unsigned char> TBytes;

const char* const g_szPython = "/usr/bin/python3";

// Runs the interpreter with an import of PIL and discards all output. Only a zero exit status from
// std::system counts as PIL present; a missing interpreter or a failed import both read as absent.
bool HavePil()
{
    const std::string strCommand = std::string(g_szPython) + " -c 'import PIL' >/dev/null 2>&1";
    return std::system(strCommand.c_str()) == 0;
}

// Joins the interpreter, the script path macro, the mode word and the single-quoted directory into
// one shell command, with stderr merged into stdout so the caller sees every message. The result
// is everything read from the pipe. A failed popen returns a fixed message instead, and a non-zero
// pclose status is appended as a last line, so callers only need to examine the text.
std::string RunScript(const std::string& strMode, const std::string& strDir)
{
    const std::string strCommand = std::string(g_szPython) + " " + KO_IMAGE_INTEROP_SCRIPT + " " + strMode + " '" +
                                   strDir + "' 2>&1";
    std::string strOut;
    FILE* pPipe = popen(strCommand.c_str(), "r");
    if (pPipe == nullptr)
        return "popen failed";
    char buffer[512];
    size_t n = 0;
    // fread returns 0 at end of output or on error, which ends the loop; partial chunks are
    // appended with their real length.
    while ((n = std::fread(buffer, 1, sizeof(buffer), pPipe)) > 0)
        strOut.append(buffer, n);
    const int nStatus = pclose(pPipe);
    if (nStatus != 0)
        strOut += "\nexit status " + std::to_string(nStatus);
    return strOut;
}

TBytes ReadAll(const std::string& strPath)
{
    // A file that cannot be opened yields an empty vector, because the stream iterator starts at
    // its end.
    std::ifstream in(strPath, std::ios::binary);
    return TBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& strPath, const TBytes& vec)
{
    // Writes the bytes verbatim in binary mode, replacing any earlier file of that name.
    std::ofstream out(strPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(vec.data()), static_cast<std::streamsize>(vec.size()));
}

// An image record over rows of exactly width x channels bytes.
SKoNLImageData ImageOver(TBytes& pixels, uint32_t nWidth, uint32_t nHeight, EKoNLImageType eType, uint32_t nChannels)
{
    // The buffer size is the whole vector, so rows count as packed with no padding. The record
    // points into the caller's vector and stays valid only while that vector lives unchanged.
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

class ImageInteropTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip inside SetUp also skips the test body; m_strDir stays empty, so TearDown removes
        // nothing.
        if (!HavePil())
            GTEST_SKIP() << g_szPython << " has no PIL (install python3-pil)";
        // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's writable buffer;
        // the result is a directory unique to this run.
        std::string strTemplate = ::testing::TempDir() + "KoImageInteropXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&strTemplate[0]));
        m_strDir = strTemplate;
        ASSERT_TRUE(KoCreateRobotMemoryBlockPool(&m_pBlocks));
        ASSERT_TRUE(KoCreateRobotSurfacePool(m_pBlocks, &m_pPool));
    }
    void TearDown() override
    {
        KoRefRelease(&m_pPool);
        KoRefRelease(&m_pBlocks);
        if (!m_strDir.empty())
            std::system(("rm -rf '" + m_strDir + "'").c_str());
    }

    std::string m_strDir;
    IKoRobotMemoryBlockPool* m_pBlocks = nullptr;
    IKoRobotSurfacePool* m_pPool = nullptr;
};

}  // namespace

TEST_F(ImageInteropTest, PilReadsOurFiles)
{
    std::ostringstream manifest;
    int nFiles = 0;
    for (EKoNLImageType eType : {KO_NL_IMAGE_BGR, KO_NL_IMAGE_RGB, KO_NL_IMAGE_GRAY})
    {
        const uint32_t nChannels = KoImageChannels(eType);
        for (uint32_t nWidth = 1; nWidth <= 9; ++nWidth)
        {
            const uint32_t nHeight = 5;
            TBytes pixels(nWidth * nHeight * nChannels);
            // Each byte depends on column, row and channel. For example, BGR at width 2 with i = 4
            // is pixel 1, so x = 1, y = 0, c = 1, giving 20 + 13 + 0 + 60 = 93.
            for (size_t i = 0; i < pixels.size(); ++i)
                pixels[i] = static_cast<unsigned char>(20 + 13 * (i / nChannels % nWidth) + 9 * (i / nChannels / nWidth) +
                                                       60 * (i % nChannels));
            // PIL's own order: red, green, blue or grey.
            TBytes raw = pixels;
            // The kit's BGR buffer is reordered so the .raw reference holds red, green, blue,
            // which is what PIL reports.
            if (eType == KO_NL_IMAGE_BGR)
                for (size_t i = 0; i < raw.size(); i += 3)
                    std::swap(raw[i], raw[i + 2]);
            SKoNLImageData sImage = ImageOver(pixels, nWidth, nHeight, eType, nChannels);

            // The type's numeric value and the width make each base name distinct across all
            // loops.
            const std::string strBase = "kit_" + std::to_string(eType) + "_" + std::to_string(nWidth);
            const char* szMode = nChannels == 1 ? "L" : "RGB";
            WriteAll(m_strDir + "/" + strBase + ".raw", raw);
            ASSERT_EQ(0, KoRobotImageUtils::SaveImage((m_strDir + "/" + strBase + ".jpg").c_str(), &sImage));
            // Each manifest line reads: file, PIL mode, width, height, reference file, check kind.
            // JPEG is lossy, so it is compared by "psnr".
            manifest << strBase << ".jpg " << szMode << " " << nWidth << " " << nHeight << " " << strBase << ".raw psnr\n";
            ++nFiles;
            // The kit's BMP rows are unpadded; standard readers expect rows
            // padded to 4 bytes, so they agree only where no padding is due.
            if ((nWidth * nChannels) % 4 == 0)
            {
                ASSERT_EQ(0, KoRobotImageUtils::SaveImage((m_strDir + "/" + strBase + ".bmp").c_str(), &sImage));
                manifest << strBase << ".bmp " << szMode << " " << nWidth << " " << nHeight << " " << strBase
                         << ".raw exact\n";
                ++nFiles;
            }
        }
    }
    // Fixed images whose JPEG bytes must be PIL's own for the same pixels:
    // both sides run the system's libjpeg-turbo with the same settings. The
    // Windows lane holds the DLL's bytes to the same check.
    for (EKoNLImageType eType : {KO_NL_IMAGE_RGB, KO_NL_IMAGE_GRAY})
    {
        const uint32_t nChannels = KoImageChannels(eType);
        const uint32_t nWidth = 32;
        const uint32_t nHeight = 24;
        TBytes pixels(nWidth * nHeight * nChannels);
        for (size_t i = 0; i < pixels.size(); ++i)
        {
            const uint32_t x = static_cast<uint32_t>(i / nChannels % nWidth);
            const uint32_t y = static_cast<uint32_t>(i / nChannels / nWidth);
            const uint32_t c = static_cast<uint32_t>(i % nChannels);
            // The (x*y+c)%3 term adds small irregular noise to the gradient. For example, x = 1, y
            // = 2, c = 0 gives 5 + 3 + 6 + 0 + 2 = 16.
            pixels[i] = static_cast<unsigned char>(5 + 3 * x + 3 * y + 30 * c + (x * y + c) % 3);
        }
        SKoNLImageData sImage = ImageOver(pixels, nWidth, nHeight, eType, nChannels);
        const std::string strBase = std::string("kit_fixed_") + (nChannels == 1 ? "L" : "RGB");
        // Only RGB and grey reach this loop, so the buffer is already in PIL's order and is
        // written unswapped.
        WriteAll(m_strDir + "/" + strBase + ".raw", pixels);
        ASSERT_EQ(0, KoRobotImageUtils::SaveImage((m_strDir + "/" + strBase + ".jpg").c_str(), &sImage));
        manifest << strBase << ".jpg " << (nChannels == 1 ? "L" : "RGB") << " " << nWidth << " " << nHeight << " "
                 << strBase << ".raw bytes\n";
        ++nFiles;
    }
    const std::string strManifest = manifest.str();
    WriteAll(m_strDir + "/manifest.txt", TBytes(strManifest.begin(), strManifest.end()));

    const std::string strOut = RunScript("read", m_strDir);
    std::istringstream lines(strOut);
    std::string strLine;
    int nOk = 0;
    while (std::getline(lines, strLine))
    {
        // Every line the script prints must start with "ok "; any other line, including the
        // appended exit status, fails the test with its text.
        if (strLine.compare(0, 3, "ok ") == 0)
            ++nOk;
        else
            ADD_FAILURE() << strLine;
    }
    // The count of ok lines must equal the count of files written, so the script dropping a file
    // also fails the test.
    EXPECT_EQ(nFiles, nOk) << strOut;
}

TEST_F(ImageInteropTest, WeReadPilFiles)
{
    const std::string strOut = RunScript("write", m_strDir);
    // In write mode the script must print nothing; any output means it failed, and the test stops
    // before reading a manifest.
    ASSERT_TRUE(strOut.empty()) << strOut;
    std::ifstream manifest(m_strDir + "/manifest.txt");
    std::string strName, strMode, strRaw, strCheck;
    uint32_t nWidth = 0, nHeight = 0;
    int nFiles = 0;
    // The stream extraction fails at end of file or on a malformed line, which stops the loop.
    while (manifest >> strName >> strMode >> nWidth >> nHeight >> strRaw >> strCheck)
    {
        SCOPED_TRACE(strName);
        ++nFiles;
        const TBytes raw = ReadAll(m_strDir + "/" + strRaw);
        const std::string strPath = m_strDir + "/" + strName;
        const bool bGrey = strMode == "L";
        const bool bBmp = strCheck == "exact";
        // Grey BMPs are refused by LoadImage with -2 and are checked through CKoBmpDecoder
        // instead, reading one grey byte per pixel.
        if (bGrey && bBmp)
        {
            // 8-bit files load only through the decoder, as grey.
            IKoRobotSurface* pSurface = nullptr;
            EXPECT_EQ(-2, KoRobotImageUtils::LoadImage(strPath.c_str(), m_pPool, &pSurface));
            CKoBmpDecoder decoder;
            ASSERT_TRUE(decoder.Open(strPath.c_str()));
            TBytes out(nWidth * nHeight);
            ASSERT_TRUE(decoder.ReadData(KO_NL_IMAGE_GRAY, out.data(), static_cast<unsigned int>(out.size())));
            EXPECT_EQ(raw, out);
            continue;
        }
        // Everything else loads as a blue-green-red surface.
        TBytes expected;
        // Grey bytes are tripled, and RGB triples are reversed, so raw {10,20,30} becomes
        // {30,20,10}; the step matches each source pixel's size.
        for (size_t i = 0; i < raw.size(); i += bGrey ? 1 : 3)
        {
            if (bGrey)
                expected.insert(expected.end(), 3, raw[i]);
            else
                expected.insert(expected.end(), {raw[i + 2], raw[i + 1], raw[i]});
        }
        IKoRobotSurface* pSurface = nullptr;
        ASSERT_EQ(0, KoRobotImageUtils::LoadImage(strPath.c_str(), m_pPool, &pSurface));
        IKoRobotSurface::SKoSurfaceDesc sDesc;
        pSurface->GetSurfaceDesc(sDesc);
        EXPECT_EQ(nWidth, sDesc.nWidth);
        EXPECT_EQ(nHeight, sDesc.nHeight);
        // BMP is lossless and must match exactly; JPEG must reach at least 35 dB PSNR against the
        // expected bytes.
        if (bBmp)
            EXPECT_EQ(expected, KoTestSurfacePixels(pSurface));
        else
            EXPECT_GE(KoTestPsnr(expected, KoTestSurfacePixels(pSurface)), 35.0);
        KoRefRelease(&pSurface);
    }
    // The script is expected to list exactly 36 files.
    EXPECT_EQ(36, nFiles);
}
