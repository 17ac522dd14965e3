/*
 * Collects written bytes in blocks taken from a memory block pool and hands them back block by
 * block for reading. WriteData tops up a partly filled current block first, then moves each block
 * it fills onto an ordered list of full blocks. Reading walks that list, then the written part of
 * the current block. A read runs BeginReadData, ReadData until it returns null, then EndReadData,
 * and meanwhile the stream holds a reference on the block it last returned.
 */
#include "KoRobotMemDataStream.h"

#include <cstring>
#include <new>

bool KoCreateRobotMemDataStream(IKoRobotMemoryBlockPool* pPool, IKoRobotMemDataStream** ppStream)
{
    return CKoRobotMemDataStream::CreateInstance(pPool, ppStream);
}

bool CKoRobotMemDataStream::CreateInstance(IKoRobotMemoryBlockPool* pPool, IKoRobotMemDataStream** ppStream)
{
    if (ppStream == nullptr)
        return false;
    CKoRobotMemDataStream* pStream = KO_NEW CKoRobotMemDataStream();
    // A stream whose _Init fails is released, and the result is true only if pStream is still
    // non-null afterwards.
    if (pStream != nullptr && !pStream->_Init(pPool))
        KoRefRelease(&pStream);
    *ppStream = pStream;
    return pStream != nullptr;
}

CKoRobotMemDataStream::CKoRobotMemDataStream()
    : m_pPool(nullptr)
    , m_nTotalLength(0)
    , m_pCurBlock(nullptr)
    , m_pCurMemory(nullptr)
    , m_nWritePos(0)
    , m_nRoom(0)
    , m_readPos(m_fullBlocks.end())
    , m_pHeldBlock(nullptr)
    , m_nBytesLeft(0)
{
}

CKoRobotMemDataStream::~CKoRobotMemDataStream()
{
    // Clear runs the same reset, so the held read block and the pool are released here, apart from
    // it.
    _DestroyRes();
    KoRefRelease(&m_pHeldBlock);
    KoRefRelease(&m_pPool);
}

bool CKoRobotMemDataStream::_Init(IKoRobotMemoryBlockPool* pPool)
{
    // Drops any pool from an earlier call; a null pool leaves the stream without one and fails
    // creation.
    KoRefRelease(&m_pPool);
    if (pPool == nullptr)
        return false;
    pPool->AddRef();
    m_pPool = pPool;
    return true;
}

void CKoRobotMemDataStream::_DestroyRes()
{
    m_nTotalLength = 0;
    KoRefRelease(&m_pCurBlock);
    KoRefReleaseAll(m_fullBlocks);
    m_pCurMemory = nullptr;
    m_nWritePos = 0;
    m_nRoom = 0;
    // With no full block left, the read position has to sit at the list's end, so a later ReadData
    // goes straight to the current block.
    m_readPos = m_fullBlocks.end();
}

int CKoRobotMemDataStream::WriteData(const unsigned char* pData, unsigned int nLength)
{
    if (nLength == 0)
        return 0;
    // The total is kept in 32 bits: with 0xFFFFFFF0 bytes stored, a write of 0x20 bytes is refused
    // before any block is taken.
    if (pData == nullptr || nLength > 0xFFFFFFFFu - m_nTotalLength)
        return -1;

    // Every block and list node the write needs is taken before a byte is
    // copied: a pool that runs dry (or hands out empty blocks) then fails
    // the write cleanly instead of looping or leaving half of it stored.
    std::list<IKoRobotMemoryBlock*> fresh;
    std::list<IKoRobotMemoryBlock*> spare;
    try
    {
        unsigned long long nCovered = 0;
        if (m_pCurBlock != nullptr)
        {
            nCovered = m_nRoom;
            // Filling the current block exactly moves it to the full list; the spare node,
            // allocated here where bad_alloc is caught, turns that move into a splice that cannot
            // throw.
            if (nLength >= m_nRoom)
                spare.push_back(nullptr);
        }
        while (nCovered < nLength)
        {
            IKoRobotMemoryBlock* pBlock = nullptr;
            unsigned int nSize = 0;
            // Each block counts with the size its memory reports, not with KO_BLOCK_SIZE.
            if (!m_pPool->QueryMemBuff(KO_BLOCK_SIZE, &pBlock) || pBlock == nullptr)
                break;
            if (pBlock->QueryMemory(nSize) == nullptr || nSize == 0)
            {
                pBlock->Release();
                break;
            }
            fresh.push_back(pBlock);
            nCovered += nSize;
        }
        if (nCovered < nLength)
        {
            KoRefReleaseAll(fresh);
            return -1;
        }
    }
    catch (const std::bad_alloc&)
    {
        KoRefReleaseAll(fresh);
        return -1;
    }

    const unsigned char* pSource = pData;
    unsigned int nRemaining = nLength;
    // Example: with 100 bytes of room, a write of 300 and one fresh block of 0x100000 bytes, 100
    // bytes fill the current block, which goes to the full list, and the other 200 start the fresh
    // block, which becomes current with 0xFFF38 bytes of room.
    if (m_pCurBlock != nullptr)
    {
        const unsigned int n = nRemaining < m_nRoom ? nRemaining : m_nRoom;
        std::memcpy(m_pCurMemory + m_nWritePos, pSource, n);
        pSource += n;
        nRemaining -= n;
        m_nWritePos += n;
        m_nRoom -= n;
        if (m_nRoom == 0)
        {
            spare.front() = m_pCurBlock;
            m_fullBlocks.splice(m_fullBlocks.end(), spare, spare.begin());
            m_pCurBlock = nullptr;
            m_pCurMemory = nullptr;
            m_nWritePos = 0;
        }
    }
    while (nRemaining > 0 && !fresh.empty())
    {
        IKoRobotMemoryBlock* pBlock = fresh.front();
        unsigned int nSize = 0;
        unsigned char* pMemory = pBlock->QueryMemory(nSize);
        const unsigned int n = nRemaining < nSize ? nRemaining : nSize;
        std::memcpy(pMemory, pSource, n);
        pSource += n;
        nRemaining -= n;
        // A block filled to its reported size joins the full list; a partly filled one can only be
        // the last and becomes the current block.
        if (n == nSize)
        {
            m_fullBlocks.splice(m_fullBlocks.end(), fresh, fresh.begin());
        }
        else
        {
            fresh.pop_front();
            m_pCurBlock = pBlock;
            m_pCurMemory = pMemory;
            m_nWritePos = n;
            m_nRoom = nSize - n;
        }
    }
    m_nTotalLength += nLength;
    return 0;
}

int CKoRobotMemDataStream::BeginReadData()
{
    // Restarts from the first full block whatever an earlier read left, and drops the block that
    // read still held.
    m_readPos = m_fullBlocks.begin();
    KoRefRelease(&m_pHeldBlock);
    m_nBytesLeft = m_nTotalLength;
    return 0;
}

const unsigned char* CKoRobotMemDataStream::ReadData(unsigned int& nLength)
{
    nLength = 0;
    if (m_nBytesLeft == 0)
        return nullptr;

    IKoRobotMemoryBlock* pBlock = nullptr;
    const unsigned char* pMemory = nullptr;
    unsigned int nSize = 0;
    // Full blocks come first in write order, then only the written part of the current block.
    if (m_readPos != m_fullBlocks.end())
    {
        pBlock = *m_readPos;
        ++m_readPos;
        pMemory = pBlock->QueryMemory(nSize);
    }
    else if (m_pCurBlock != nullptr)
    {
        pBlock = m_pCurBlock;
        pMemory = m_pCurMemory;
        nSize = m_nWritePos;
    }
    else
    {
        return nullptr;
    }

    // The returned block keeps this extra reference until the next ReadData, BeginReadData or
    // EndReadData, so Clear releasing the stream's own references does not drop it.
    KoRefRelease(&m_pHeldBlock);
    pBlock->AddRef();
    m_pHeldBlock = pBlock;
    nLength = nSize;
    // Clamped so that the count of bytes left never wraps below zero.
    m_nBytesLeft -= nSize < m_nBytesLeft ? nSize : m_nBytesLeft;
    return pMemory;
}

void CKoRobotMemDataStream::EndReadData()
{
    m_readPos = m_fullBlocks.end();
    KoRefRelease(&m_pHeldBlock);
}

unsigned int CKoRobotMemDataStream::GetTotleLength()
{
    return m_nTotalLength;
}

void CKoRobotMemDataStream::Clear()
{
    _DestroyRes();
}
