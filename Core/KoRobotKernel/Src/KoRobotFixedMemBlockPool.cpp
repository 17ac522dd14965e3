#include "KoRobotFixedMemBlockPool.h"

#include <chrono>

bool CKoRobotFixedMemBlockPool::CreateInstance(unsigned int nBlockSize, unsigned int nMaxCount,
                                               double dIdleSeconds, CKoRobotFixedMemBlockPool** ppPool)
{
    if (ppPool == nullptr)
        return false;
    CKoRobotFixedMemBlockPool* pPool = KO_NEW CKoRobotFixedMemBlockPool(dIdleSeconds);
    if (pPool != nullptr && !pPool->_Initialize(nBlockSize, nMaxCount))
        KoRefRelease(&pPool);
    *ppPool = pPool;
    return pPool != nullptr;
}

CKoRobotFixedMemBlockPool::CKoRobotFixedMemBlockPool(double dIdleSeconds)
    : m_nBlockSize(0)
    , m_nMaxCount(0)
    , m_dIdleSeconds(dIdleSeconds)
    , m_pHome(nullptr)
{
}

CKoRobotFixedMemBlockPool::~CKoRobotFixedMemBlockPool()
{
    // Detach every block under the home's lock first: a holder releasing a
    // block on another thread either has finished handing it back or will
    // find no parent. Only then drop the pool's references; a block still
    // held lives on without a parent and takes its memory with it.
    if (m_pHome != nullptr)
    {
        std::lock_guard<std::mutex> homeLock(m_pHome->GetLock());
        std::lock_guard<std::mutex> lock(m_mutex);
        for (CKoRobotMemoryBlock* pBlock : m_blocks)
            pBlock->SetParent(nullptr);
    }
    m_freeQueue.clear();
    for (CKoRobotMemoryBlock* pBlock : m_blocks)
        pBlock->Release();
    m_blocks.clear();
    KoRefRelease(&m_pHome);
}

bool CKoRobotFixedMemBlockPool::_Initialize(unsigned int nBlockSize, unsigned int nMaxCount)
{
    if (nBlockSize == 0 || nMaxCount == 0)
        return false;
    if (!CKoRobotMemoryBlock::CKoBlockHome::CreateInstance(nullptr, &m_pHome))
        return false;
    m_nBlockSize = nBlockSize;
    m_nMaxCount = nMaxCount;
    return true;
}

bool CKoRobotFixedMemBlockPool::QueryBlock(IKoRobotMemoryBlock** ppBlock)
{
    if (ppBlock == nullptr)
        return false;

    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_freeQueue.empty())
    {
        CKoRobotMemoryBlock* pBlock = m_freeQueue.back();
        m_freeQueue.pop_back();
        pBlock->AddRef();
        *ppBlock = pBlock;
        return true;
    }
    if (m_blocks.size() >= m_nMaxCount)
        return false;

    unsigned char* pMemory = KO_NEW unsigned char[m_nBlockSize];
    if (pMemory == nullptr)
        return false;
    CKoRobotMemoryBlock* pBlock =
        KO_NEW CKoRobotMemoryBlock(CKoRobotMemoryBlock::KO_FLAG_OWNS_MEMORY, this, m_pHome);
    if (pBlock == nullptr)
    {
        delete[] pMemory;
        return false;
    }
    pBlock->SetMemData(pMemory, m_nBlockSize);
    try
    {
        m_blocks.insert(pBlock);
    }
    catch (const std::bad_alloc&)
    {
        // Not handed out yet, so nobody else holds it: this frees it and its memory.
        pBlock->Release();
        return false;
    }
    pBlock->AddRef();
    *ppBlock = pBlock;
    return true;
}

void CKoRobotFixedMemBlockPool::RecoveryMemBuff(IKoRobotMemoryBlock* pBlock)
{
    CKoRobotMemoryBlock* pPoolBlock = CKoRobotMemoryBlock::FromBlock(pBlock);
    if (pPoolBlock == nullptr)
        return;
    pPoolBlock->ClearResource();

    std::lock_guard<std::mutex> lock(m_mutex);
    pPoolBlock->UpdateRecoveryTime();
    try
    {
        m_freeQueue.push_back(pPoolBlock);
    }
    catch (const std::bad_alloc&)
    {
        // Cannot queue it for reuse: free it instead of keeping it unreachable.
        if (m_blocks.erase(pPoolBlock) != 0)
            pPoolBlock->Release();
    }
}

void CKoRobotFixedMemBlockPool::FreeUnuseMemory()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const CKoRobotMemoryBlock::TKoTimePoint tNow = CKoRobotMemoryBlock::Now();
    while (!m_freeQueue.empty())
    {
        CKoRobotMemoryBlock* pBlock = m_freeQueue.front();
        const std::chrono::duration<double> waited = tNow - pBlock->GetRecoveryTime();
        if (waited.count() < m_dIdleSeconds)
            break;
        m_blocks.erase(pBlock);
        m_freeQueue.pop_front();
        // A waiting block has count 1, the pool's own: this destroys it.
        pBlock->Release();
    }
}

unsigned int CKoRobotFixedMemBlockPool::GetCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<unsigned int>(m_blocks.size());
}

unsigned int CKoRobotFixedMemBlockPool::GetMemorySize()
{
    return GetCount() * m_nBlockSize;
}
