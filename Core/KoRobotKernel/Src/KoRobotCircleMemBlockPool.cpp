#include "KoRobotCircleMemBlockPool.h"

#include <iterator>

namespace
{

const unsigned int g_nCircleBufferSize = 0x1800000;  // 24 MiB
const int g_nInitialBuffers = 4;

}  // namespace

bool KoCreateRobotCircleMemoryBlockPool(IKoRobotMemoryBlockPool** ppPool)
{
    return CKoRobotCircleMemBlockPool::CreateInstance(ppPool);
}

void CKoRobotCircleMemBlockPool::_SKoMemBuffBlock::Reset()
{
    m_pCursor = m_pBuffer;
    m_nRemaining = m_nCapacity;
    m_bActive = true;
}

bool CKoRobotCircleMemBlockPool::CreateInstance(IKoRobotMemoryBlockPool** ppPool)
{
    if (ppPool == nullptr)
        return false;
    CKoRobotCircleMemBlockPool* pPool = KO_NEW CKoRobotCircleMemBlockPool();
    if (pPool != nullptr && !pPool->_Init())
    {
        delete pPool;
        pPool = nullptr;
    }
    *ppPool = pPool;
    return pPool != nullptr;
}

CKoRobotCircleMemBlockPool::CKoRobotCircleMemBlockPool()
    : m_nBufferSize(0)
{
}

CKoRobotCircleMemBlockPool::~CKoRobotCircleMemBlockPool()
{
    // Take the records out of the lists first: a hand-back still running on
    // another thread then finds nothing to move.
    std::list<_SKoMemBuffBlock*> busy;
    std::list<_SKoMemBuffBlock*> active;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        busy.splice(busy.end(), m_busyList);
        active.splice(active.end(), m_activeList);
    }
    _DestroyList(busy);
    _DestroyList(active);
}

bool CKoRobotCircleMemBlockPool::_Init()
{
    m_nBufferSize = g_nCircleBufferSize;
    for (int i = 0; i < g_nInitialBuffers; ++i)
    {
        if (!_CreateNewBuffBlock())
            return false;
    }
    return true;
}

bool CKoRobotCircleMemBlockPool::_CreateNewBuffBlock()
{
    unsigned char* pBuffer = KO_NEW unsigned char[m_nBufferSize];
    if (pBuffer == nullptr)
        return false;
    CKoRobotMemoryBlock::CKoBlockHome* pHome = nullptr;
    if (!CKoRobotMemoryBlock::CKoBlockHome::CreateInstance(pBuffer, &pHome))
    {
        delete[] pBuffer;
        return false;
    }
    _SKoMemBuffBlock* pRecord = KO_NEW _SKoMemBuffBlock();
    if (pRecord == nullptr)
    {
        KoRefRelease(&pHome);
        return false;
    }
    pRecord->m_pHome = pHome;
    pRecord->m_pBuffer = pBuffer;
    pRecord->m_nCapacity = m_nBufferSize;
    pRecord->Reset();
    try
    {
        m_activeList.push_back(pRecord);
    }
    catch (const std::bad_alloc&)
    {
        KoRefRelease(&pRecord->m_pHome);
        delete pRecord;
        return false;
    }
    return true;
}

void CKoRobotCircleMemBlockPool::_DestroyList(std::list<_SKoMemBuffBlock*>& records)
{
    for (_SKoMemBuffBlock* pRecord : records)
    {
        {
            // Under the home's lock no hand-back of this buffer's pieces is
            // running, and none will reach the pool afterwards.
            std::lock_guard<std::mutex> homeLock(pRecord->m_pHome->GetLock());
            std::lock_guard<std::mutex> lock(pRecord->m_mutex);
            for (CKoRobotMemoryBlock* pBlock : pRecord->m_piecesOut)
            {
                pBlock->SetOwnerPtr(nullptr);
                pBlock->SetParent(nullptr);
            }
        }
        // A piece still held lives on without a parent; it keeps the home,
        // and with it the buffer, alive until its holder's last Release.
        for (CKoRobotMemoryBlock* pBlock : pRecord->m_piecesOut)
            pBlock->Release();
        pRecord->m_piecesOut.clear();
        KoRefReleaseAll(pRecord->m_spareBlocks);
        pRecord->m_pBuffer = nullptr;
        pRecord->m_pCursor = nullptr;
        KoRefRelease(&pRecord->m_pHome);
        delete pRecord;
    }
    records.clear();
}

bool CKoRobotCircleMemBlockPool::QueryMemBuff(unsigned int nSize, IKoRobotMemoryBlock** ppBlock)
{
    if (ppBlock == nullptr || nSize > m_nBufferSize)
        return false;

    std::unique_lock<std::mutex> poolLock(m_mutex);
    _SKoMemBuffBlock* pRecord = nullptr;
    auto it = m_activeList.begin();
    while (it != m_activeList.end())
    {
        _SKoMemBuffBlock* pCandidate = *it;
        std::lock_guard<std::mutex> lock(pCandidate->m_mutex);
        if (pCandidate->m_nRemaining >= nSize)
        {
            pRecord = pCandidate;
            break;
        }
        if (!pCandidate->m_piecesOut.empty())
        {
            // Out of room with pieces still out: park it until they are back.
            auto itNext = std::next(it);
            pCandidate->m_bActive = false;
            m_busyList.splice(m_busyList.end(), m_activeList, it);
            it = itNext;
            continue;
        }
        // Every piece is back: rewind it; it fits now.
        pCandidate->Reset();
    }
    if (pRecord == nullptr)
    {
        if (!_CreateNewBuffBlock())
            return false;
        pRecord = m_activeList.front();
    }

    // Take the buffer's lock before letting go of the pool's, so that the
    // room just found cannot be taken by another caller in between.
    std::unique_lock<std::mutex> recordLock(pRecord->m_mutex);
    poolLock.unlock();

    CKoRobotMemoryBlock* pBlock = nullptr;
    const bool bSpare = !pRecord->m_spareBlocks.empty();
    if (bSpare)
    {
        pBlock = pRecord->m_spareBlocks.front();
    }
    else
    {
        pBlock = KO_NEW CKoRobotMemoryBlock(0, this, pRecord->m_pHome);
        if (pBlock == nullptr)
            return false;
    }
    try
    {
        pRecord->m_piecesOut.insert(pBlock);
    }
    catch (const std::bad_alloc&)
    {
        if (!bSpare)
            pBlock->Release();
        return false;
    }
    if (bSpare)
        pRecord->m_spareBlocks.pop_front();

    pBlock->SetOwnerPtr(pRecord);
    pBlock->SetMemData(pRecord->m_pCursor, nSize);
    pRecord->m_pCursor += nSize;
    pRecord->m_nRemaining -= nSize;
    recordLock.unlock();

    pBlock->AddRef();
    *ppBlock = pBlock;
    return true;
}

void CKoRobotCircleMemBlockPool::FreeUnuseMemory()
{
    // Buffers stay until the pool is destroyed.
}

void CKoRobotCircleMemBlockPool::RecoveryMemBuff(IKoRobotMemoryBlock* pBlock)
{
    CKoRobotMemoryBlock* pPiece = CKoRobotMemoryBlock::FromBlock(pBlock);
    if (pPiece == nullptr)
        return;
    _SKoMemBuffBlock* pRecord = static_cast<_SKoMemBuffBlock*>(pPiece->GetOwnerPtr());
    if (pRecord == nullptr)
        return;

    bool bRewound = false;
    {
        std::lock_guard<std::mutex> lock(pRecord->m_mutex);
        if (pRecord->m_piecesOut.erase(pPiece) == 0)
            return;
        try
        {
            pRecord->m_spareBlocks.push_back(pPiece);
        }
        catch (const std::bad_alloc&)
        {
            // Cannot keep it for reuse: it has count 1, ours, so this frees it.
            pPiece->Release();
        }
        if (pRecord->m_piecesOut.empty() && !pRecord->m_bActive)
        {
            // Parked in the busy list, where no search looks: safe to rewind.
            pRecord->Reset();
            bRewound = true;
        }
    }
    if (!bRewound)
        return;

    std::lock_guard<std::mutex> poolLock(m_mutex);
    for (auto it = m_busyList.begin(); it != m_busyList.end(); ++it)
    {
        if (*it == pRecord)
        {
            m_activeList.splice(m_activeList.end(), m_busyList, it);
            break;
        }
    }
}
