/*
 * Builds a counted block that reports a caller-given pointer and size while holding a reference on
 * another block, and drops that reference when cleared or destroyed. KoCreateRobotCustomMemBlock
 * forwards to CreateInstance, which allocates the object and runs _Init, releasing the new block
 * and storing null if _Init fails.
 */
#include "KoRobotProtocolMemBlock.h"

bool KoCreateRobotCustomMemBlock(IKoRobotMemoryBlock* pParent, unsigned char* pData, unsigned int nSize,
                                 IKoRobotMemoryBlock** ppBlock)
{
    return CKoRobotProtocolMemBlock::CreateInstance(pParent, pData, nSize, ppBlock);
}

bool CKoRobotProtocolMemBlock::CreateInstance(IKoRobotMemoryBlock* pParent, unsigned char* pData,
                                              unsigned int nSize, IKoRobotMemoryBlock** ppBlock)
{
    // Checked before anything is taken, so a refused call holds no
    // reference on the parent.
    if (ppBlock == nullptr)
        return false;
    CKoRobotProtocolMemBlock* pBlock = KO_NEW CKoRobotProtocolMemBlock();
    // _Init has no failing path, so every block allocated here is returned.
    if (pBlock != nullptr && !pBlock->_Init(pParent, pData, nSize))
        KoRefRelease(&pBlock);
    *ppBlock = pBlock;
    return pBlock != nullptr;
}

CKoRobotProtocolMemBlock::CKoRobotProtocolMemBlock()
    : m_pParentBlock(nullptr)
    , m_pData(nullptr)
    , m_nSize(0)
{
}

CKoRobotProtocolMemBlock::~CKoRobotProtocolMemBlock()
{
    // Gives back the reference on the parent block taken in _Init.
    ClearResource();
}

bool CKoRobotProtocolMemBlock::_Init(IKoRobotMemoryBlock* pParent, unsigned char* pData, unsigned int nSize)
{
    m_pParentBlock = pParent;
    KoRefAdd(m_pParentBlock);
    m_pData = pData;
    m_nSize = nSize;
    return true;
}

unsigned char* CKoRobotProtocolMemBlock::QueryMemory(unsigned int& nSize)
{
    nSize = m_nSize;
    return m_pData;
}

void CKoRobotProtocolMemBlock::ClearResource()
{
    KoRefRelease(&m_pParentBlock);
}
