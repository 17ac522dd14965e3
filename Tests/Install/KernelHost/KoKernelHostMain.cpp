// A host that uses the kernel's services through the installed headers and
// libKoRobotKernel alone: INI values, a value group stored and loaded
// through an archive on a memory file, BMP and JPEG files, Base64.
//   KoKernelHost FOLDER
// writes its files into FOLDER, prints one line per step and exits 0 when
// every step gave back what it put in, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "IKoRobotArchive.h"
#include "IKoRobotDataValueGroup.h"
#include "IKoRobotFile.h"
#include "IKoRobotMemoryBlock.h"
#include "IKoRobotSurface.h"
#include "KoRobotImageUtils.h"
#include "KoRobotIniFileUtils.h"
#include "KoRobotTextCodec.h"

namespace
{

// Counts the failed steps across every section; main turns any nonzero count into exit code 1.
int g_nFailures = 0;

// Prints one line per step, with "ok" padded to the width of "FAIL" so the step texts line up, and
// counts each failure. It never stops the run, so later steps still report.
void Check(bool bOk, const char* szWhat)
{
    std::printf("%s %s\n", bOk ? "ok  " : "FAIL", szWhat);
    if (!bOk)
        ++g_nFailures;
}

// Each key joins a section and a name with a slash. The setters report success as 0, and every
// value goes through host.ini inside the given folder.
void IniValues(const std::string& strDir)
{
    const std::string strFile = strDir + "/host.ini";
    Check(KoRobotIniFileUtils::SetIntValue("Motion/Rate", strFile.c_str(), 250) == 0, "INI: set an int value");
    Check(KoRobotIniFileUtils::SetBoolValue("Motion/Enabled", strFile.c_str(), true) == 0, "INI: set a bool value");
    Check(KoRobotIniFileUtils::GetIntValue("Motion/Rate", strFile.c_str(), -1) == 250, "INI: read the int back");
    Check(KoRobotIniFileUtils::GetBoolValue("Motion/Enabled", strFile.c_str(), false), "INI: read the bool back");
    // The key stored as the int 250 must also read as the text "250" through the string getter.
    Check(KoRobotIniFileUtils::GetStringValue("Motion/Rate", strFile.c_str(), "") == "250",
          "INI: read the int as text");
    // A key that was never written gives back the passed default, here 7.
    Check(KoRobotIniFileUtils::GetIntValue("Motion/Missing", strFile.c_str(), 7) == 7,
          "INI: a missing key gives the default");
}

// Stores the group into a growing memory file and hands back the bytes.
std::vector<char> StoreGroup(IKoRobotDataValueGroup* pGroup)
{
    std::vector<char> vecBytes;
    IKoRobotMemFile* pFile = nullptr;
    IKoRobotArchive* pArchive = nullptr;
    // The calls run left to right and stop at the first failure, so no call runs on an object that
    // was not created. Whatever was created is released below either way, and an empty vector
    // stands for any failure.
    if (KoCreateRobotMemFile(&pFile) && KoCreateRobotArchive(&pArchive) && pFile->OpenWriteFile(64) &&
        pArchive->Attach(pFile, true) && pGroup->Serialize(pArchive))
    {
        // The archive is detached before the memory file's content is taken.
        pArchive->Detach();
        long long nLength = 0;
        // The first call, with a null buffer, only reports the length; the second copies that many
        // bytes. A zero length leaves the vector empty, which the caller treats as failure.
        if (pFile->GetMemData(nullptr, nLength) && nLength > 0)
        {
            vecBytes.resize(static_cast<size_t>(nLength));
            if (!pFile->GetMemData(vecBytes.data(), nLength))
                vecBytes.clear();
        }
    }
    KoRefRelease(&pArchive);
    KoRefRelease(&pFile);
    return vecBytes;
}

bool LoadGroup(std::vector<char>& vecBytes, IKoRobotDataValueGroup* pGroup)
{
    IKoRobotMemFile* pFile = nullptr;
    IKoRobotArchive* pArchive = nullptr;
    // The memory file reads straight from vecBytes, which must stay alive until the file is
    // released below. Attach with false puts the archive in loading mode, so the same Serialize
    // call fills pGroup instead of writing it.
    bool bLoaded = KoCreateRobotMemFile(&pFile) && KoCreateRobotArchive(&pArchive) &&
                   pFile->OpenMemFile(reinterpret_cast<unsigned char*>(vecBytes.data()),
                                      static_cast<long long>(vecBytes.size()), false) &&
                   pArchive->Attach(pFile, false) && pGroup->Serialize(pArchive);
    // The archive may exist even though a later step failed, so it is detached whenever it was
    // created.
    if (pArchive != nullptr)
        pArchive->Detach();
    KoRefRelease(&pArchive);
    KoRefRelease(&pFile);
    return bLoaded;
}

void ValueGroup()
{
    IKoRobotDataValueGroup* pGroup = nullptr;
    IKoRobotDataValueGroup* pLoaded = nullptr;
    const unsigned char byBlock[] = {0x00, 0xFF, 0x10, 0x80};
    // One group is stored and its bytes are loaded into the second, empty group. Every value is
    // then read from the second group, so a pass shows each type survived the archive.
    bool bMade = KoCreateRobotValueDataGroup(&pGroup) && KoCreateRobotValueDataGroup(&pLoaded);
    Check(bMade, "group: create two groups");
    if (bMade)
    {
        // Each setter answers 0 on success; the block is given as a pointer and a byte count.
        Check(pGroup->SetValue("count", 42) == 0 && pGroup->SetValue("name", "left arm") == 0 &&
                  pGroup->SetValue("gain", 0.25) == 0 && pGroup->SetValue("raw", byBlock, sizeof(byBlock)) == 0,
              "group: set an int, a text, a double and a block");
        IKoRobotDataValue* pValue = nullptr;
        // -5000000000 lies outside the 32-bit range, so it comes back unchanged only if the full
        // 64-bit value survives storing and loading.
        Check(KoCreateRobotLonglongData(-5000000000LL, &pValue) == 0 && pGroup->SetValue("big", pValue) == 0,
              "group: set a value from the value pool");
        // Drops this function's own reference once the value has been handed to the group.
        KoRefRelease(&pValue);

        std::vector<char> vecBytes = StoreGroup(pGroup);
        Check(!vecBytes.empty(), "group: store through an archive on a memory file");
        Check(LoadGroup(vecBytes, pLoaded), "group: load through an archive on a memory file");

        // nError starts at -1, so a getter that leaves it untouched fails the check; only a getter
        // that writes 0 passes.
        int nError = -1;
        Check(pLoaded->IntData("count", &nError) == 42 && nError == 0, "group: the int comes back");
        const char* szName = pLoaded->StringData("name", &nError);
        // Only the text is compared for this value; nError is not checked.
        Check(szName != nullptr && std::strcmp(szName, "left arm") == 0, "group: the text comes back");
        Check(pLoaded->DoubleData("gain", &nError) == 0.25 && nError == 0, "group: the double comes back");
        Check(pLoaded->LonglongData("big", &nError) == -5000000000LL && nError == 0,
              "group: the pooled value comes back");
        unsigned int nCount = 0;
        // BlockData returns a pointer to the bytes and writes their count, 4 here, into nCount.
        const unsigned char* pBlock = pLoaded->BlockData("raw", nCount, &nError);
        Check(pBlock != nullptr && nCount == sizeof(byBlock) && std::memcmp(pBlock, byBlock, nCount) == 0,
              "group: the block comes back");
    }
    // Released whether or not creation succeeded; pointers that were never filled are still null.
    KoRefRelease(&pLoaded);
    KoRefRelease(&pGroup);
}

// The surface's pixels, row after row without the pitch's padding.
std::vector<unsigned char> SurfacePixels(IKoRobotSurface* pSurface, uint32_t& nWidth, uint32_t& nHeight)
{
    std::vector<unsigned char> vecPixels;
    IKoRobotSurface::SKoLockSurface sLock{};
    // When the lock fails, the result is empty and the width and height are left as they were.
    if (!pSurface->LockSurface(sLock))
        return vecPixels;
    nWidth = sLock.nWidth;
    nHeight = sLock.nHeight;
    // Each row copies nWidth*3 bytes starting at y*nPitch, which skips any padding past the row's
    // end. For 64 pixels that is 192 bytes per row.
    for (uint32_t y = 0; y < sLock.nHeight; ++y)
        vecPixels.insert(vecPixels.end(), sLock.pBuffer + y * sLock.nPitch,
                         sLock.pBuffer + y * sLock.nPitch + sLock.nWidth * 3);
    // Unlocked only after the copy, since pBuffer is read while the surface is locked.
    pSurface->UnLockSurface();
    return vecPixels;
}

bool FileStartsWith(const std::string& strPath, const char* szMagic, size_t nMagic)
{
    std::FILE* pFile = std::fopen(strPath.c_str(), "rb");
    if (pFile == nullptr)
        return false;
    // buf holds 4 bytes, so nMagic must not exceed 4. A file shorter than nMagic gives false
    // through the short fread.
    char buf[4] = {};
    const bool bOk = std::fread(buf, 1, nMagic, pFile) == nMagic && std::memcmp(buf, szMagic, nMagic) == 0;
    std::fclose(pFile);
    return bOk;
}

void Images(const std::string& strDir)
{
    // A smooth blue-green-red gradient; rows of width x 3 bytes (a multiple
    // of 4, so that every viewer reads the BMP).
    const uint32_t nWidth = 64;
    const uint32_t nHeight = 48;
    std::vector<unsigned char> vecPixels(nWidth * nHeight * 3);
    for (uint32_t y = 0; y < nHeight; ++y)
        for (uint32_t x = 0; x < nWidth; ++x)
        {
            // x*4 reaches at most 252, y*5 at most 235 and 128+x+y at most 238, so no value wraps
            // when cast to a byte.
            unsigned char* p = &vecPixels[(y * nWidth + x) * 3];
            p[0] = static_cast<unsigned char>(x * 4);
            p[1] = static_cast<unsigned char>(y * 5);
            p[2] = static_cast<unsigned char>(128 + x + y);
        }
    // Describes the vector as a 64 by 48, 8-bit, 3-channel BGR image of 9216 bytes.
    SKoNLImageData sImage{};
    sImage.pBuffer = vecPixels.data();
    sImage.nBufferSize = static_cast<uint32_t>(vecPixels.size());
    sImage.nWidth = nWidth;
    sImage.nHeight = nHeight;
    sImage.eImageType = KO_NL_IMAGE_BGR;
    sImage.byBitCount = 8;
    sImage.byChannel = 3;

    IKoRobotMemoryBlockPool* pBlocks = nullptr;
    IKoRobotSurfacePool* pSurfaces = nullptr;
    // The surface pool is built on the block pool, so it is created second and released first
    // below.
    const bool bPools = KoCreateRobotMemoryBlockPool(&pBlocks) && KoCreateRobotSurfacePool(pBlocks, &pSurfaces);
    Check(bPools, "images: create a block pool and a surface pool");
    for (const char* szEnding : {".bmp", ".jpg"})
    {
        if (!bPools)
            break;
        const bool bBmp = std::strcmp(szEnding, ".bmp") == 0;
        const std::string strPath = strDir + "/gradient" + szEnding;
        const std::string strWhat = std::string("images: ") + (bBmp ? "BMP" : "JPEG");
        // The same image is saved twice, and the path's ending selects BMP or JPEG.
        Check(KoRobotImageUtils::SaveImage(strPath.c_str(), &sImage) == 0, (strWhat + " saved").c_str());
        Check(bBmp ? FileStartsWith(strPath, "BM", 2) : FileStartsWith(strPath, "\xFF\xD8\xFF", 3),
              (strWhat + " file carries its signature").c_str());
        IKoRobotSurface* pSurface = nullptr;
        const bool bLoaded = KoRobotImageUtils::LoadImage(strPath.c_str(), pSurfaces, &pSurface) == 0;
        Check(bLoaded, (strWhat + " loaded into a surface").c_str());
        if (!bLoaded)
            continue;
        uint32_t nGotWidth = 0;
        uint32_t nGotHeight = 0;
        const std::vector<unsigned char> vecGot = SurfacePixels(pSurface, nGotWidth, nGotHeight);
        KoRefRelease(&pSurface);
        // A size mismatch skips the pixel comparison, which indexes both vectors by the same
        // position.
        const bool bSize = nGotWidth == nWidth && nGotHeight == nHeight && vecGot.size() == vecPixels.size();
        Check(bSize, (strWhat + " keeps width and height").c_str());
        if (!bSize)
            continue;
        if (bBmp)
        {
            // BMP keeps the pixels exactly, so every byte must match.
            Check(vecGot == vecPixels, (strWhat + " gives back every byte").c_str());
        }
        else
        {
            // Lossy: a smooth image at quality 95 stays within a few levels.
            long long nSum = 0;
            for (size_t i = 0; i < vecGot.size(); ++i)
                nSum += std::abs(static_cast<int>(vecGot[i]) - static_cast<int>(vecPixels[i]));
            // Allows an average difference of 3 levels per byte: for 9216 bytes, a sum of up to
            // 27648.
            Check(nSum <= static_cast<long long>(vecGot.size()) * 3, (strWhat + " gives back close pixels").c_str());
        }
    }
    KoRefRelease(&pSurfaces);
    KoRefRelease(&pBlocks);
}

void Base64()
{
    // Room for the 8 encoded characters and the terminator.
    char szText[16] = {};
    const unsigned char byMan[] = {'M', 'a', 'n', 'M', 'a'};
    // Five bytes form one full 3-byte group, giving 4 characters, and a 2-byte remainder padded to
    // 4 characters with one '=', so 8 characters in all.
    Check(KoRobotTextCodec::Base64Encode(byMan, 5, szText) == 8 && std::strcmp(szText, "TWFuTWE=") == 0,
          "Base64: encode a known text");

    std::vector<unsigned char> vecData(256);
    for (size_t i = 0; i < vecData.size(); ++i)
        vecData[i] = static_cast<unsigned char>(255 - i);
    // 256 bytes make (256+2)/3 = 86 groups, or 344 characters, plus one for the terminator: 345
    // zeroed bytes.
    std::vector<char> vecEncoded((vecData.size() + 2) / 3 * 4 + 1, '\0');
    const int nEncoded = KoRobotTextCodec::Base64Encode(vecData.data(), static_cast<int>(vecData.size()),
                                                        vecEncoded.data());
    // The return value counts characters without the terminator, so 344 is expected.
    Check(nEncoded == static_cast<int>(vecEncoded.size()) - 1, "Base64: encode every byte value");
    // Sized like the encoded text, 345 bytes, which leaves room for the 256 decoded bytes.
    std::vector<unsigned char> vecDecoded(vecEncoded.size());
    const int nDecoded = KoRobotTextCodec::Base64Decode(vecEncoded.data(), vecDecoded.data());
    Check(nDecoded == static_cast<int>(vecData.size()) &&
              std::memcmp(vecDecoded.data(), vecData.data(), vecData.size()) == 0,
          "Base64: decode gives the bytes back");
    // '*' is outside the Base64 alphabet, so decoding gives -1.
    Check(KoRobotTextCodec::Base64Decode("TW*u", vecDecoded.data()) == -1, "Base64: refuse a foreign character");
}

} // namespace

int main(int argc, char** argv)
{
    // A wrong call exits with 2, distinct from 1 for failed steps.
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string strDir = argv[1];
    // The sections run in a fixed order and each reports its own steps; a failure in one does not
    // stop the rest.
    IniValues(strDir);
    ValueGroup();
    Images(strDir);
    Base64();
    if (g_nFailures != 0)
    {
        std::printf("%d step(s) failed\n", g_nFailures);
        return 1;
    }
    std::printf("every kernel service worked from the installed kit\n");
    return 0;
}
