/*
 * Declares the pooled-block data stream, whose fields split the written bytes between a list of
 * full blocks and one partly filled current block.
 */
#pragma once

#include <list>

#include "IKoRobotMemDataStream.h"

class CKoRobotMemDataStream : public IKoRobotMemDataStream
{
public:
    static bool CreateInstance(IKoRobotMemoryBlockPool* pPool, IKoRobotMemDataStream** ppStream);

    ~CKoRobotMemDataStream() override;

    int WriteData(const unsigned char* pData, unsigned int nLength) override;
    int BeginReadData() override;
    const unsigned char* ReadData(unsigned int& nLength) override;
    void EndReadData() override;
    unsigned int GetTotleLength() override;
    void Clear() override;

    // Every block is asked for with this size.
    static const unsigned int KO_BLOCK_SIZE = 0x100000;

private:
    CKoRobotMemDataStream();
    CKoRobotMemDataStream(const CKoRobotMemDataStream&) = delete;
    CKoRobotMemDataStream& operator=(const CKoRobotMemDataStream&) = delete;

    bool _Init(IKoRobotMemoryBlockPool* pPool);
    void _DestroyRes();

    IKoRobotMemoryBlockPool* m_pPool;
    std::list<IKoRobotMemoryBlock*> m_fullBlocks;
    unsigned int m_nTotalLength;
    IKoRobotMemoryBlock* m_pCurBlock;
    // Memory of m_pCurBlock: bytes up to m_nWritePos are written, and m_nRoom free bytes follow.
    unsigned char* m_pCurMemory;
    unsigned int m_nWritePos;
    unsigned int m_nRoom;
    // Next full block to read; end when none is left or no read is running.
    std::list<IKoRobotMemoryBlock*>::iterator m_readPos;
    IKoRobotMemoryBlock* m_pHeldBlock;
    // Bytes that the running read has not yet returned.
    unsigned int m_nBytesLeft;
};
