#include "KoRobotSurfaceEleAlloc.h"

#include "KoRobotSurface.h"

CKoRobotSurfaceEleAlloc::CKoRobotSurfaceEleAlloc(IKoRobotMemoryBlockPool* pBlockPool) : m_pBlockPool(pBlockPool)
{
    KoRefAdd(m_pBlockPool);
}

CKoRobotSurfaceEleAlloc::~CKoRobotSurfaceEleAlloc()
{
    KoRefRelease(&m_pBlockPool);
}

bool CKoRobotSurfaceEleAlloc::CalcPitchAndSize(const IKoRobotSurface::SKoSurfaceDesc& sDesc, uint32_t& nPitch,
                                               uint32_t& nSize)
{
    // 64 bits, so that a wide image is refused instead of wrapping into a
    // small buffer that later rows would overrun.
    const uint64_t nWidth = sDesc.nWidth;
    uint64_t nPitch64 = 0;
    switch (sDesc.eImageType)
    {
    case KO_NL_IMAGE_RGB:
    case KO_NL_IMAGE_BGR:
        nPitch64 = (nWidth * 3 + 3) & ~uint64_t(3);
        break;
    case KO_NL_IMAGE_CHANNEL3:
    case KO_NL_IMAGE_CHANNEL4:
    case KO_NL_IMAGE_CHANNEL5:
    case KO_NL_IMAGE_CHANNEL6:
    case KO_NL_IMAGE_GRAY:
        nPitch64 = nWidth;
        break;
    case KO_NL_IMAGE_YUV12:
        nPitch64 = nWidth * 3 / 2;
        break;
    case KO_NL_IMAGE_BGRX:
        nPitch64 = nWidth * 4;
        break;
    default:
        return false;
    }
    const uint64_t nSize64 = nPitch64 * sDesc.nHeight;
    if (nSize64 == 0 || nSize64 > UINT32_MAX)
        return false;
    nPitch = static_cast<uint32_t>(nPitch64);
    nSize = static_cast<uint32_t>(nSize64);
    return true;
}

bool CKoRobotSurfaceEleAlloc::_PrepareMemory(const void* pParam, IKoRobotSurface::SKoSurfaceDesc& sDesc,
                                             IKoRobotMemoryBlock** ppBlock)
{
    if (pParam == nullptr || m_pBlockPool == nullptr)
        return false;
    sDesc = *static_cast<const IKoRobotSurface::SKoSurfaceDesc*>(pParam);
    uint32_t nSize = 0;
    if (!CalcPitchAndSize(sDesc, sDesc.nPitch, nSize))
        return false;
    IKoRobotMemoryBlock* pBlock = nullptr;
    if (!m_pBlockPool->QueryMemBuff(nSize, &pBlock) || pBlock == nullptr)
        return false;
    // A pool of another make may hand out less than it was asked for.
    unsigned int nGot = 0;
    if (pBlock->QueryMemory(nGot) == nullptr || nGot < nSize)
    {
        KoRefRelease(&pBlock);
        return false;
    }
    *ppBlock = pBlock;
    return true;
}

bool CKoRobotSurfaceEleAlloc::AllocElement(void* pParam, IKoPoolElement** ppElement)
{
    if (ppElement == nullptr)
        return false;
    IKoRobotSurface::SKoSurfaceDesc sDesc;
    IKoRobotMemoryBlock* pBlock = nullptr;
    if (!_PrepareMemory(pParam, sDesc, &pBlock))
        return false;
    IKoRobotSurface* pSurface = nullptr;
    const bool bMade = CKoRobotSurface::CreateInstance(pBlock, sDesc, &pSurface);
    KoRefRelease(&pBlock);
    if (!bMade)
        return false;
    *ppElement = pSurface;
    return true;
}

void CKoRobotSurfaceEleAlloc::SetElementParam(IKoPoolElement* pElement, void* pParam)
{
    CKoRobotSurface* pSurface = dynamic_cast<CKoRobotSurface*>(pElement);
    if (pSurface == nullptr)
        return;
    IKoRobotSurface::SKoSurfaceDesc sDesc;
    IKoRobotMemoryBlock* pBlock = nullptr;
    if (!_PrepareMemory(pParam, sDesc, &pBlock))
    {
        // An idle surface holds no memory, and this one keeps none: the
        // surface pool sees that and sends it back idle instead of handing
        // out a surface without pixels.
        return;
    }
    pSurface->ResetData(sDesc, pBlock);
    KoRefRelease(&pBlock);
}
