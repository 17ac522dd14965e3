#include "KoRobotSurfacePool.h"

#include "KoRobotSurface.h"
#include "KoRobotSurfaceEleAlloc.h"

bool CKoRobotSurfacePool::CreateInstance(IKoRobotMemoryBlockPool* pBlockPool, IKoRobotSurfacePool** ppPool)
{
    if (ppPool == nullptr)
        return false;
    CKoRobotSurfacePool* pPool = KO_NEW CKoRobotSurfacePool();
    if (pPool != nullptr && !pPool->_Init(pBlockPool))
        KoRefRelease(&pPool);
    *ppPool = pPool;
    return pPool != nullptr;
}

bool KoCreateRobotSurfacePool(IKoRobotMemoryBlockPool* pBlockPool, IKoRobotSurfacePool** ppPool)
{
    return CKoRobotSurfacePool::CreateInstance(pBlockPool, ppPool);
}

CKoRobotSurfacePool::CKoRobotSurfacePool() : m_pElementPool(nullptr) {}

CKoRobotSurfacePool::~CKoRobotSurfacePool()
{
    KoRefRelease(&m_pElementPool);
}

bool CKoRobotSurfacePool::_Init(IKoRobotMemoryBlockPool* pBlockPool)
{
    // Without a block pool every query would fail; refuse it up front.
    if (pBlockPool == nullptr)
        return false;
    CKoRobotSurfaceEleAlloc* pAlloc = KO_NEW CKoRobotSurfaceEleAlloc(pBlockPool);
    if (pAlloc == nullptr)
        return false;
    const bool bMade = CKoRobotPool<IKoRobotSurface>::CreateInstance(pAlloc, 0xFFFFFFFFu, &m_pElementPool);
    KoRefRelease(&pAlloc);
    return bMade;
}

int CKoRobotSurfacePool::QuerySurface(const IKoRobotSurface::SKoSurfaceDesc& sDesc, IKoRobotSurface** ppSurface)
{
    if (ppSurface == nullptr || m_pElementPool == nullptr)
        return -1;
    // A descriptor no surface can have would only cycle an idle surface.
    uint32_t nPitch = 0;
    uint32_t nSize = 0;
    if (!CKoRobotSurfaceEleAlloc::CalcPitchAndSize(sDesc, nPitch, nSize))
        return -1;

    IKoRobotSurface* pSurface = nullptr;
    IKoRobotSurface::SKoSurfaceDesc sParam = sDesc;
    if (!m_pElementPool->QueryPoolElement(0, &sParam, &pSurface) || pSurface == nullptr)
        return -1;

    // The element pool's re-size step has no result: a reused surface that
    // got no block comes back here without memory and goes straight back
    // to the idle queue.
    IKoRobotSurface::SKoLockSurface sLock;
    if (!pSurface->LockSurface(sLock) || sLock.nBufferSize < nSize)
    {
        KoRefRelease(&pSurface);
        return -1;
    }
    pSurface->UnLockSurface();
    *ppSurface = pSurface;
    return 0;
}
