#pragma once

#include <deque>
#include <mutex>
#include <set>

#include "KoRobotMemoryBlock.h"

// Blocks of one size, at most a given number alive at once; the block
// returned most recently goes out first, and blocks left waiting at the back
// of the queue for the idle time are freed by a trim.
class CKoRobotFixedMemBlockPool : public IKoUnknown, public IKoRobotMemoryBlockParent
{
public:
    static bool CreateInstance(unsigned int nBlockSize, unsigned int nMaxCount, double dIdleSeconds,
                               CKoRobotFixedMemBlockPool** ppPool);

    bool QueryBlock(IKoRobotMemoryBlock** ppBlock);
    void RecoveryMemBuff(IKoRobotMemoryBlock* pBlock) override;
    void FreeUnuseMemory();
    unsigned int GetCount();
    unsigned int GetMemorySize();

private:
    explicit CKoRobotFixedMemBlockPool(double dIdleSeconds);
    ~CKoRobotFixedMemBlockPool() override;

    bool _Initialize(unsigned int nBlockSize, unsigned int nMaxCount);

    unsigned int m_nBlockSize;
    unsigned int m_nMaxCount;
    std::mutex m_mutex;
    std::set<CKoRobotMemoryBlock*> m_blocks;
    // Blocks waiting for reuse, the most recently returned at the back,
    // where both ends of the last-in, first-out traffic meet: the deque
    // then never allocates or frees a node for a block that goes out and
    // comes straight back. Trims take from the front, the longest waiting.
    std::deque<CKoRobotMemoryBlock*> m_freeQueue;
    double m_dIdleSeconds;
    CKoRobotMemoryBlock::CKoBlockHome* m_pHome;
};
