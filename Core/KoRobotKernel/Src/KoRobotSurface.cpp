/*
 * Wraps a reference-counted memory block as an image surface with a descriptor and a timestamp.
 * The surface holds one reference to its block, taken in _Init or ResetData and dropped by
 * ClearResource, ResetData or the destructor. LockSurface hands out the block's memory pointer and
 * size together with the descriptor, and UnLockSurface does nothing. CreateInstance releases the
 * object again when _Init refuses a null block, so the caller gets null.
 */
#include "KoRobotSurface.h"

bool CKoRobotSurface::CreateInstance(IKoRobotMemoryBlock* pBlock, const SKoSurfaceDesc& sDesc,
                                     IKoRobotSurface** ppSurface)
{
    if (ppSurface == nullptr)
        return false;
    CKoRobotSurface* pSurface = KO_NEW CKoRobotSurface();
    if (pSurface != nullptr && !pSurface->_Init(pBlock, sDesc))
        KoRefRelease(&pSurface);
    *ppSurface = pSurface;
    return pSurface != nullptr;
}

CKoRobotSurface::CKoRobotSurface() : m_pBlock(nullptr), m_nTimeStamp(0) {}

CKoRobotSurface::~CKoRobotSurface()
{
    KoRefRelease(&m_pBlock);
}

bool CKoRobotSurface::_Init(IKoRobotMemoryBlock* pBlock, const SKoSurfaceDesc& sDesc)
{
    if (pBlock == nullptr)
        return false;
    m_sDesc = sDesc;
    // The surface takes its own reference; the allocator drops the caller's reference right after
    // creation.
    KoRefAdd(pBlock);
    m_pBlock = pBlock;
    return true;
}

void CKoRobotSurface::ClearResource()
{
    KoRefRelease(&m_pBlock);
}

bool CKoRobotSurface::LockSurface(SKoLockSurface& sLock)
{
    // A surface kept past its pool's end, or whose re-size failed, has no
    // memory to show.
    if (m_pBlock == nullptr)
        return false;
    unsigned int nSize = 0;
    unsigned char* pMemory = m_pBlock->QueryMemory(nSize);
    sLock.nWidth = m_sDesc.nWidth;
    sLock.nHeight = m_sDesc.nHeight;
    sLock.nPitch = m_sDesc.nPitch;
    sLock.eImageType = m_sDesc.eImageType;
    sLock.pBuffer = pMemory;
    sLock.nBufferSize = nSize;
    // The fields are filled even when the block yields no memory; only the result tells the
    // caller.
    return pMemory != nullptr;
}

void CKoRobotSurface::UnLockSurface() {}

void CKoRobotSurface::GetSurfaceDesc(SKoSurfaceDesc& sDesc)
{
    sDesc = m_sDesc;
}

SKoNL2DPoint CKoRobotSurface::GetOriPos()
{
    return m_sDesc.sOriPos;
}

void CKoRobotSurface::ResetOriPos(const SKoNL2DPoint& sPos)
{
    m_sDesc.sOriPos = sPos;
}

unsigned long long CKoRobotSurface::QueryTimeStamp()
{
    return m_nTimeStamp;
}

void CKoRobotSurface::SetTimeStamp(unsigned long long nStamp)
{
    m_nTimeStamp = nStamp;
}

void CKoRobotSurface::ResetData(const SKoSurfaceDesc& sDesc, IKoRobotMemoryBlock* pBlock)
{
    m_sDesc = sDesc;
    KoRefRelease(&m_pBlock);
    KoRefAdd(pBlock);
    m_pBlock = pBlock;
}
