#include "KoRobotFixedMemBlockPool.h"

bool CKoRobotFixedMemBlockPool::CreateInstance(unsigned int nBlockSize, unsigned int nMaxCount,
                                               double dIdleSeconds, CKoRobotFixedMemBlockPool** ppPool)
{
    return CreateCachedInstance(nBlockSize, nMaxCount, dIdleSeconds, 0, ppPool);
}

bool CKoRobotFixedMemBlockPool::CreateCachedInstance(unsigned int nBlockSize, unsigned int nMaxCount,
                                                     double dIdleSeconds, uint64_t nCacheOwner,
                                                     CKoRobotFixedMemBlockPool** ppPool)
{
    if (ppPool == nullptr)
        return false;
    CKoRobotFixedMemBlockPool* pPool = KO_NEW CKoRobotFixedMemBlockPool(dIdleSeconds);
    if (pPool != nullptr && !pPool->_Initialize(nBlockSize, nMaxCount, nCacheOwner))
        KoRefRelease(&pPool);
    *ppPool = pPool;
    return pPool != nullptr;
}

CKoRobotFixedMemBlockPool::CKoRobotFixedMemBlockPool(double dIdleSeconds)
    : m_nBlockSize(0)
    , m_dIdleSeconds(dIdleSeconds)
    , m_pDepot(nullptr)
{
}

CKoRobotFixedMemBlockPool::~CKoRobotFixedMemBlockPool()
{
    // Waiting blocks go now; a block still out, or parked in a thread's
    // cache, finds the depot closed when it comes back and frees itself.
    if (m_pDepot != nullptr)
        m_pDepot->Close();
    KoRefRelease(&m_pDepot);
}

bool CKoRobotFixedMemBlockPool::_Initialize(unsigned int nBlockSize, unsigned int nMaxCount, uint64_t nCacheOwner)
{
    if (!CKoRobotBlockDepot::CreateInstance(nBlockSize, nMaxCount, m_dIdleSeconds, nCacheOwner, this, &m_pDepot))
        return false;
    m_nBlockSize = nBlockSize;
    return true;
}

bool CKoRobotFixedMemBlockPool::QueryBlock(IKoRobotMemoryBlock** ppBlock)
{
    if (ppBlock == nullptr)
        return false;
    CKoRobotMemoryBlock* pBlock = nullptr;
    if (!m_pDepot->Take(&pBlock))
        return false;
    *ppBlock = pBlock;
    return true;
}

void CKoRobotFixedMemBlockPool::RecoveryMemBuff(IKoRobotMemoryBlock* pBlock)
{
    // Blocks come home through their own Release; a block handed in here
    // is taken only if it is one of ours and nobody else holds it.
    CKoRobotMemoryBlock* pPoolBlock = CKoRobotMemoryBlock::FromBlock(pBlock);
    if (pPoolBlock == nullptr || pPoolBlock->GetParent() != this)
        return;
    if (!m_pDepot->Give(pPoolBlock))
        pPoolBlock->Release();
}

void CKoRobotFixedMemBlockPool::FreeUnuseMemory()
{
    m_pDepot->Trim();
}

unsigned int CKoRobotFixedMemBlockPool::GetCount()
{
    return m_pDepot->GetCount();
}

unsigned int CKoRobotFixedMemBlockPool::GetMemorySize()
{
    return GetCount() * m_nBlockSize;
}

bool CKoRobotFixedMemBlockPool::CloseIfEmpty()
{
    return m_pDepot->CloseIfEmpty();
}
