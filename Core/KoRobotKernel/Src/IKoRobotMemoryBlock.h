#pragma once

#include "IKoUnknown.h"
#include "KoRobotKernelDefine.h"

// Counted byte buffers and the pools that recycle them.

class IKoRobotMemoryBlock : public IKoUnknown
{
public:
    virtual ~IKoRobotMemoryBlock() {}
    // Returns the block's memory; nSize receives the number of bytes in use.
    virtual unsigned char* QueryMemory(unsigned int& nSize) = 0;
};

// Implemented by pools: a block whose holders have all released it comes back.
class IKoRobotMemoryBlockParent
{
public:
    virtual ~IKoRobotMemoryBlockParent() {}
    virtual void RecoveryMemBuff(IKoRobotMemoryBlock* pBlock) = 0;
};

class IKoRobotMemoryBlockPool : public IKoUnknown
{
public:
    virtual ~IKoRobotMemoryBlockPool() {}
    virtual bool QueryMemBuff(unsigned int nSize, IKoRobotMemoryBlock** ppBlock) = 0;
    virtual void FreeUnuseMemory() = 0;
};

KO_ROBOT_KERNEL_API bool KoCreateRobotMemoryBlockPool(IKoRobotMemoryBlockPool** ppPool);
KO_ROBOT_KERNEL_API bool KoCreateRobotCircleMemoryBlockPool(IKoRobotMemoryBlockPool** ppPool);
KO_ROBOT_KERNEL_API bool KoCreateRobotCustomMemBlock(IKoRobotMemoryBlock* pParent, unsigned char* pData,
                                                     unsigned int nSize, IKoRobotMemoryBlock** ppBlock);
