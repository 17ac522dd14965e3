#pragma once

#include "IKoRobotMemoryBlock.h"
#include "KoRobotKernelDefine.h"

// An append-only byte stream kept in pooled memory blocks. A reader walks the
// content block by block and gets each block's memory without a copy:
// BeginReadData, ReadData until it returns null, EndReadData.
class IKoRobotMemDataStream : public IKoUnknown
{
public:
    virtual ~IKoRobotMemDataStream() {}
    // 0 when every byte is stored; -1, with nothing stored, when the pool
    // gives no block or the total would pass 4 GiB - 1.
    virtual int WriteData(const unsigned char* pData, unsigned int nLength) = 0;
    virtual int BeginReadData() = 0;
    // The next piece, or null (nLength 0) when nothing is left. The memory
    // stays valid until the stream is cleared or destroyed.
    virtual const unsigned char* ReadData(unsigned int& nLength) = 0;
    virtual void EndReadData() = 0;
    virtual unsigned int GetTotleLength() = 0;
    virtual void Clear() = 0;
};

KO_ROBOT_KERNEL_API bool KoCreateRobotMemDataStream(IKoRobotMemoryBlockPool* pPool,
                                                    IKoRobotMemDataStream** ppStream);
