#pragma once

#include "IKoRobotMemoryBlock.h"

// A view on a range of another block's memory. It keeps that block alive by
// holding a reference on it, so a payload can be handed on without copying.
class CKoRobotProtocolMemBlock : public IKoRobotMemoryBlock
{
public:
    static bool CreateInstance(IKoRobotMemoryBlock* pParent, unsigned char* pData, unsigned int nSize,
                               IKoRobotMemoryBlock** ppBlock);

    unsigned char* QueryMemory(unsigned int& nSize) override;
    void ClearResource();

private:
    CKoRobotProtocolMemBlock();
    ~CKoRobotProtocolMemBlock() override;

    bool _Init(IKoRobotMemoryBlock* pParent, unsigned char* pData, unsigned int nSize);

    IKoRobotMemoryBlock* m_pParentBlock;
    unsigned char* m_pData;
    unsigned int m_nSize;
};
