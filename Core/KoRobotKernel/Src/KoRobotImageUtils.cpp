/*
 * Converts images between files, JPEG bytes in memory blocks, caller records and pool surfaces.
 * Loading picks a decoder by file ending, or assumes JPEG for memory, asks the pool for a
 * blue-green-red surface and lets _DecodeToSurface fill it through a checked lock. Saving
 * describes the source as a record with its stride and hands it to the JPEG or BMP encoder, then
 * writes a file or copies the bytes into a pool block. Every pixel copy locks surfaces through
 * _LockRows, which checks that the rows fit, and unlocks them in the reverse order.
 */
#include "KoRobotImageUtils.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "KoBmpCodec.h"
#include "KoJpegCodec.h"
#include "KoRobotImageRows.h"

namespace
{

// File kinds are recognised by name alone; NONE covers every other ending.
enum EKoImageFileKind
{
    KO_IMAGE_FILE_NONE,
    KO_IMAGE_FILE_JPEG,
    KO_IMAGE_FILE_BMP,
};

EKoImageFileKind _FileKind(const char* szPath)
{
    if (szPath == nullptr)
        return KO_IMAGE_FILE_NONE;
    const size_t nLength = std::strlen(szPath);
    // Names shorter than four characters cannot carry an ending; "x.JPG" lowers to ".jpg" and
    // counts as JPEG, while ".jpeg" and ".png" give NONE.
    if (nLength < 4)
        return KO_IMAGE_FILE_NONE;
    char ending[5] = {0};
    for (int i = 0; i < 4; ++i)
        ending[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(szPath[nLength - 4 + i])));
    if (std::strcmp(ending, ".jpg") == 0)
        return KO_IMAGE_FILE_JPEG;
    if (std::strcmp(ending, ".bmp") == 0)
        return KO_IMAGE_FILE_BMP;
    return KO_IMAGE_FILE_NONE;
}

// Writes the whole file or nothing: a file cut short is removed again.
int _WriteFile(const char* szPath, const unsigned char* pData, unsigned int nLength)
{
    FILE* pFile = std::fopen(szPath, "wb");
    if (pFile == nullptr)
        return -1;
    // Each step runs even after an earlier one failed, so the file is always closed before it can
    // be removed.
    bool bOk = std::fwrite(pData, 1, nLength, pFile) == nLength;
    bOk = std::fflush(pFile) == 0 && bOk;
    bOk = std::fclose(pFile) == 0 && bOk;
    if (!bOk)
    {
        std::remove(szPath);
        return -1;
    }
    return 0;
}

// Locks a surface and checks that its memory holds every row it claims.
bool _LockRows(IKoRobotSurface* pSurface, uint64_t nRowBytes, IKoRobotSurface::SKoLockSurface& sLock)
{
    if (!pSurface->LockSurface(sLock))
        return false;
    // On a failed check the lock is undone here, so callers unlock only after a true result.
    if (sLock.pBuffer == nullptr || !KoRowsFit(nRowBytes, sLock.nPitch, sLock.nHeight, sLock.nBufferSize))
    {
        pSurface->UnLockSurface();
        return false;
    }
    return true;
}

// Decodes an opened image into a new blue-green-red surface.
template <typename TDecoder>
int _DecodeToSurface(TDecoder& decoder, IKoRobotSurfacePool* pPool, IKoRobotSurface** ppSurface)
{
    // Works with either decoder through ReadHeader and ReadData; -1 means no header or no surface,
    // and -2 means the lock or the pixel decode failed and the surface is released.
    int nWidth = 0;
    int nHeight = 0;
    if (!decoder.ReadHeader(nWidth, nHeight) || nWidth <= 0 || nHeight <= 0)
        return -1;
    IKoRobotSurface::SKoSurfaceDesc sDesc;
    sDesc.nWidth = static_cast<uint32_t>(nWidth);
    sDesc.nHeight = static_cast<uint32_t>(nHeight);
    // The decoder is asked for this layout too, so every loaded image has three bytes per pixel.
    sDesc.eImageType = KO_NL_IMAGE_BGR;
    IKoRobotSurface* pSurface = nullptr;
    if (pPool->QuerySurface(sDesc, &pSurface) != 0 || pSurface == nullptr)
        return -1;
    IKoRobotSurface::SKoLockSurface sLock;
    // The decoder writes at the surface's pitch, so rows land where the
    // surface expects them whatever the codec's own row length.
    const bool bRead = _LockRows(pSurface, uint64_t(sDesc.nWidth) * 3, sLock) &&
                       decoder.ReadData(KO_NL_IMAGE_BGR, sLock.pBuffer, sLock.nBufferSize, sLock.nPitch);
    if (!bRead)
    {
        KoRefRelease(&pSurface);
        return -2;
    }
    pSurface->UnLockSurface();
    *ppSurface = pSurface;
    return 0;
}

// Memory input is only ever treated as JPEG; bytes have no BMP path.
int _LoadJpeg(const unsigned char* pData, unsigned int nLength, IKoRobotSurfacePool* pPool,
              IKoRobotSurface** ppSurface)
{
    if (pData == nullptr || nLength == 0 || pPool == nullptr || ppSurface == nullptr)
        return -1;
    CKoJpegDecoder decoder;
    if (!decoder.Open(pData, nLength))
        return -1;
    const int nResult = _DecodeToSurface(decoder, pPool, ppSurface);
    decoder.Close();
    return nResult;
}

// Describes a surface as a record, with the stride its rows have.
int _DescribeSurface(IKoRobotSurface* pSurface, SKoNLImageData& sImage, uint32_t& nStride)
{
    // The record supplies size and type; the stride comes from the description's pitch because the
    // record carries none.
    if (KoRobotImageUtils::Surface2NlImage(pSurface, sImage) != 0)
        return -1;
    IKoRobotSurface::SKoSurfaceDesc sDesc;
    pSurface->GetSurfaceDesc(sDesc);
    nStride = sDesc.nPitch;
    return 0;
}

int _EncodeJpegBlock(const SKoNLImageData& sImage, uint32_t nStride, IKoRobotMemoryBlockPool* pPool,
                     IKoRobotMemoryBlock** ppBlock)
{
    if (pPool == nullptr || ppBlock == nullptr)
        return -1;
    CKoJpegEncoder encoder;
    // -6 keeps an encoding failure apart from the -1 of argument and pool failures.
    if (!encoder.Encode(sImage, nStride))
        return -6;
    unsigned int nLength = 0;
    const unsigned char* pData = encoder.GetEncodeData(nLength);
    IKoRobotMemoryBlock* pBlock = nullptr;
    unsigned int nSize = 0;
    unsigned char* pMemory = nullptr;
    // The block may be larger than asked for; one smaller than the encoded length is refused and
    // released.
    if (!pPool->QueryMemBuff(nLength, &pBlock) || pBlock == nullptr ||
        (pMemory = pBlock->QueryMemory(nSize)) == nullptr || nSize < nLength)
    {
        KoRefRelease(&pBlock);
        *ppBlock = nullptr;
        return -1;
    }
    std::memcpy(pMemory, pData, nLength);
    *ppBlock = pBlock;
    return 0;
}

int _SaveFile(const char* szPath, const SKoNLImageData& sImage, uint32_t nStride)
{
    const unsigned char* pData = nullptr;
    unsigned int nLength = 0;
    // Both encoders are built but only the one matching the ending runs; an unknown ending returns
    // -1 before anything is written.
    CKoJpegEncoder jpeg;
    CKoBmpEncoder bmp;
    switch (_FileKind(szPath))
    {
    case KO_IMAGE_FILE_JPEG:
        if (!jpeg.Encode(sImage, nStride))
            return -6;
        pData = jpeg.GetEncodeData(nLength);
        break;
    case KO_IMAGE_FILE_BMP:
        if (!bmp.Encode(sImage, nStride))
            return -6;
        pData = bmp.GetEncodeData(nLength);
        break;
    default:
        return -1;
    }
    return _WriteFile(szPath, pData, nLength);
}

}  // namespace

namespace KoRobotImageUtils
{

int LoadImage(const char* szPath, IKoRobotSurfacePool* pPool, IKoRobotSurface** ppSurface)
{
    if (pPool == nullptr || ppSurface == nullptr)
        return -1;
    // A null path also lands in the default branch through _FileKind.
    switch (_FileKind(szPath))
    {
    case KO_IMAGE_FILE_JPEG:
    {
        CKoJpegDecoder decoder;
        if (!decoder.Open(szPath))
            return -1;
        const int nResult = _DecodeToSurface(decoder, pPool, ppSurface);
        decoder.Close();
        return nResult;
    }
    case KO_IMAGE_FILE_BMP:
    {
        CKoBmpDecoder decoder;
        if (!decoder.Open(szPath))
            return -1;
        const int nResult = _DecodeToSurface(decoder, pPool, ppSurface);
        decoder.Close();
        return nResult;
    }
    default:
        return -1;
    }
}

int LoadImage(const unsigned char* pData, unsigned int nLength, IKoRobotSurfacePool* pPool, IKoRobotSurface** ppSurface)
{
    return _LoadJpeg(pData, nLength, pPool, ppSurface);
}

int LoadImage(IKoRobotMemoryBlock* pBlock, IKoRobotSurfacePool* pPool, IKoRobotSurface** ppSurface)
{
    if (pBlock == nullptr)
        return -1;
    unsigned int nSize = 0;
    // The block's bytes are decoded as JPEG; a block with no memory reaches _LoadJpeg as null and
    // returns -1.
    const unsigned char* pData = pBlock->QueryMemory(nSize);
    return _LoadJpeg(pData, nSize, pPool, ppSurface);
}

int SaveImage(const SKoNLImageData& sImage, IKoRobotMemoryBlockPool* pPool, IKoRobotMemoryBlock** ppBlock)
{
    // A caller's record goes in with stride 0, where the surface overloads pass the surface's
    // pitch.
    return _EncodeJpegBlock(sImage, 0, pPool, ppBlock);
}

int SaveImage(IKoRobotSurface* pSurface, IKoRobotMemoryBlockPool* pPool, IKoRobotMemoryBlock** ppBlock)
{
    SKoNLImageData sImage{};
    uint32_t nStride = 0;
    if (pSurface == nullptr || _DescribeSurface(pSurface, sImage, nStride) != 0)
        return -1;
    return _EncodeJpegBlock(sImage, nStride, pPool, ppBlock);
}

int SaveImage(const char* szPath, const SKoNLImageData* pImage)
{
    if (pImage == nullptr)
        return -1;
    return _SaveFile(szPath, *pImage, 0);
}

int SaveImage(const char* szPath, IKoRobotSurface* pSurface)
{
    SKoNLImageData sImage{};
    uint32_t nStride = 0;
    // The ending is checked first, so an unsupported name fails without locking the surface.
    if (pSurface == nullptr || _FileKind(szPath) == KO_IMAGE_FILE_NONE ||
        _DescribeSurface(pSurface, sImage, nStride) != 0)
        return -1;
    return _SaveFile(szPath, sImage, nStride);
}

int NlImage2Surface(const SKoNLImageData& sImage, IKoRobotSurfacePool* pPool, IKoRobotSurface** ppSurface)
{
    if (sImage.pBuffer == nullptr || sImage.nBufferSize == 0 || sImage.nWidth == 0 || sImage.nHeight == 0 ||
        pPool == nullptr || ppSurface == nullptr)
        return -1;
    const uint32_t nChannel = KoImageChannels(sImage.eImageType);
    // NONE and YUV12 have no channel count and give -2.
    if (nChannel == 0)
        return -2;
    // The buffer must hold packed rows exactly: a 640 x 480 BGR image needs 640 x 3 x 480 = 921600
    // bytes, no more and no less.
    const uint64_t nRowBytes = uint64_t(sImage.nWidth) * nChannel;
    // sImageData.nBufferSize == sImageData.nWidth * sImageData.nHeight * nChannel
    if (uint64_t(sImage.nBufferSize) != nRowBytes * sImage.nHeight)
        return -1;

    IKoRobotSurface::SKoSurfaceDesc sDesc;
    sDesc.nWidth = sImage.nWidth;
    sDesc.nHeight = sImage.nHeight;
    sDesc.eImageType = sImage.eImageType;
    sDesc.sOriPos = sImage.sOriPos;
    IKoRobotSurface* pSurface = nullptr;
    const int nQuery = pPool->QuerySurface(sDesc, &pSurface);
    if (nQuery != 0 || pSurface == nullptr)
        return nQuery != 0 ? nQuery : -1;
    IKoRobotSurface::SKoLockSurface sLock;
    if (!_LockRows(pSurface, nRowBytes, sLock))
    {
        KoRefRelease(&pSurface);
        return -1;
    }
    // Packed rows in, rows at the surface's pitch out.
    for (uint32_t nRow = 0; nRow < sImage.nHeight; ++nRow)
        std::memcpy(sLock.pBuffer + uint64_t(nRow) * sLock.nPitch, sImage.pBuffer + nRow * nRowBytes,
                    static_cast<size_t>(nRowBytes));
    pSurface->UnLockSurface();
    *ppSurface = pSurface;
    return 0;
}

int Surface2NlImage(IKoRobotSurface* pSurface, SKoNLImageData& sImage)
{
    if (pSurface == nullptr)
        return -1;
    IKoRobotSurface::SKoLockSurface sLock;
    if (!pSurface->LockSurface(sLock))
        return -1;
    sImage.pBuffer = sLock.pBuffer;
    sImage.nBufferSize = sLock.nBufferSize;
    sImage.sOriPos = pSurface->GetOriPos();
    sImage.nWidth = sLock.nWidth;
    sImage.nHeight = sLock.nHeight;
    sImage.eImageType = sLock.eImageType;
    // The bit count is always 8; byChannel keeps its earlier value for a type with no channel
    // count.
    sImage.byBitCount = 8;
    const uint32_t nChannel = KoImageChannels(sLock.eImageType);
    if (nChannel != 0)
        sImage.byChannel = static_cast<uint8_t>(nChannel);
    pSurface->UnLockSurface();
    return 0;
}

int ClipImage(IKoRobotSurfacePool* pPool, IKoRobotSurface* pSource, const SKoNLROIRect& sRect,
              IKoRobotSurface** ppSurface)
{
    if (pPool == nullptr || pSource == nullptr || ppSurface == nullptr)
        return -1;
    IKoRobotSurface::SKoSurfaceDesc sDesc;
    pSource->GetSurfaceDesc(sDesc);
    // Bounds compare in 64 bits because widths are unsigned and edges signed; for a 100-wide
    // source, left 10 and right 30 pass and give a 20-column clip, while right 101 fails.
    if (!(0 <= sRect.left && sRect.left < sRect.right && int64_t(sRect.right) <= int64_t(sDesc.nWidth) &&
          0 <= sRect.top && sRect.top < sRect.bottom && int64_t(sRect.bottom) <= int64_t(sDesc.nHeight)))
        return -1;
    const uint32_t nChannel = KoImageChannels(sDesc.eImageType);
    if (nChannel == 0)
        return -1;

    // The clip copies the source's description apart from its size, so type and the other fields
    // carry over.
    IKoRobotSurface::SKoSurfaceDesc sClipDesc = sDesc;
    sClipDesc.nWidth = static_cast<uint32_t>(sRect.right - sRect.left);
    sClipDesc.nHeight = static_cast<uint32_t>(sRect.bottom - sRect.top);
    IKoRobotSurface* pClip = nullptr;
    if (pPool->QuerySurface(sClipDesc, &pClip) != 0 || pClip == nullptr)
    {
        *ppSurface = nullptr;
        return -1;
    }
    IKoRobotSurface::SKoLockSurface sSrc;
    IKoRobotSurface::SKoLockSurface sDst;
    const uint64_t nRowBytes = uint64_t(sClipDesc.nWidth) * nChannel;
    // The source must hold full rows of its own width, not just the clipped part.
    if (!_LockRows(pSource, uint64_t(sDesc.nWidth) * nChannel, sSrc))
    {
        KoRefRelease(&pClip);
        return -1;
    }
    if (!_LockRows(pClip, nRowBytes, sDst))
    {
        pSource->UnLockSurface();
        KoRefRelease(&pClip);
        return -1;
    }
    // Row r of the clip comes from source row top + r, starting left x channels bytes in; with
    // left 10 and three channels that is byte 30.
    for (uint32_t nRow = 0; nRow < sClipDesc.nHeight; ++nRow)
        std::memcpy(sDst.pBuffer + uint64_t(nRow) * sDst.nPitch,
                    sSrc.pBuffer + uint64_t(sRect.top + nRow) * sSrc.nPitch + uint64_t(sRect.left) * nChannel,
                    static_cast<size_t>(nRowBytes));
    pClip->UnLockSurface();
    pSource->UnLockSurface();
    *ppSurface = pClip;
    return 0;
}

int PieceImage(IKoRobotSurfacePool* pPool, IKoRobotSurface* pLeft, IKoRobotSurface* pRight,
               IKoRobotSurface** ppSurface)
{
    if (pLeft == nullptr || pRight == nullptr || pPool == nullptr || ppSurface == nullptr)
        return -1;
    IKoRobotSurface::SKoSurfaceDesc sLeftDesc;
    IKoRobotSurface::SKoSurfaceDesc sRightDesc;
    pLeft->GetSurfaceDesc(sLeftDesc);
    pRight->GetSurfaceDesc(sRightDesc);
    if (sLeftDesc.nWidth != sRightDesc.nWidth || sLeftDesc.nHeight != sRightDesc.nHeight ||
        sLeftDesc.eImageType != sRightDesc.eImageType)
        return -1;
    // Without whole bytes per pixel there is no row length to join.
    const uint32_t nChannel = KoImageChannels(sRightDesc.eImageType);
    if (nChannel == 0)
        return -1;

    IKoRobotSurface::SKoSurfaceDesc sDesc;
    sDesc.eImageType = sRightDesc.eImageType;
    sDesc.nWidth = sLeftDesc.nWidth + sRightDesc.nWidth;
    sDesc.nHeight = sLeftDesc.nHeight;
    // An unsigned sum that wraps comes out smaller than the left width, which this check catches.
    if (sDesc.nWidth < sLeftDesc.nWidth)
        return -1;
    IKoRobotSurface* pJoined = nullptr;
    if (pPool->QuerySurface(sDesc, &pJoined) != 0 || pJoined == nullptr)
        return -1;

    const uint64_t nRowBytes = uint64_t(sLeftDesc.nWidth) * nChannel;
    IKoRobotSurface::SKoLockSurface sL;
    IKoRobotSurface::SKoLockSurface sR;
    IKoRobotSurface::SKoLockSurface sOut;
    // Locks left, right, then joined, each only if the previous one succeeded; the failure path
    // unlocks just those that were locked.
    const bool bLeft = _LockRows(pLeft, nRowBytes, sL);
    const bool bRight = bLeft && _LockRows(pRight, nRowBytes, sR);
    const bool bOut = bRight && _LockRows(pJoined, 2 * nRowBytes, sOut);
    if (!bOut)
    {
        if (bRight)
            pRight->UnLockSurface();
        if (bLeft)
            pLeft->UnLockSurface();
        KoRefRelease(&pJoined);
        return -1;
    }
    // Each output row is the left row followed by the right row; two 320-pixel BGR rows of 960
    // bytes each fill bytes 0 to 1919.
    for (uint32_t nRow = 0; nRow < sDesc.nHeight; ++nRow)
    {
        unsigned char* pOut = sOut.pBuffer + uint64_t(nRow) * sOut.nPitch;
        std::memcpy(pOut, sL.pBuffer + uint64_t(nRow) * sL.nPitch, static_cast<size_t>(nRowBytes));
        std::memcpy(pOut + nRowBytes, sR.pBuffer + uint64_t(nRow) * sR.nPitch, static_cast<size_t>(nRowBytes));
    }
    pJoined->UnLockSurface();
    pRight->UnLockSurface();
    pLeft->UnLockSurface();
    *ppSurface = pJoined;
    return 0;
}

}  // namespace KoRobotImageUtils
