#pragma once

#include "IKoUnknown.h"

// Append-only byte stream in pooled memory blocks; a reader walks the
// stored blocks without a copy.
class IKoRobotMemDataStream : public IKoUnknown
{
public:
    virtual ~IKoRobotMemDataStream() {}
    virtual int WriteData(const unsigned char* pData, unsigned int nLength) = 0;
    virtual int BeginReadData() = 0;
    virtual const unsigned char* ReadData(unsigned int& nLength) = 0;
    virtual void EndReadData() = 0;
    virtual unsigned int GetTotleLength() = 0;
    virtual void Clear() = 0;
};
