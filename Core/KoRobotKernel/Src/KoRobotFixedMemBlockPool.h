#pragma once

#include <cstdint>

#include "KoRobotBlockDepot.h"
#include "KoRobotMemoryBlock.h"

// Blocks of one size, at most a given number alive at once; the block
// returned most recently goes out first, and blocks left waiting at the back
// of the queue for the idle time are freed by a trim. The blocks and their
// queue live in a depot that outlives the pool while any block does.
class CKoRobotFixedMemBlockPool : public IKoUnknown, public IKoRobotMemoryBlockParent
{
public:
    static bool CreateInstance(unsigned int nBlockSize, unsigned int nMaxCount, double dIdleSeconds,
                               CKoRobotFixedMemBlockPool** ppPool);
    // A size class of a random pool: threads keep a few returned blocks in
    // caches of their own, found by the pool's cache owner and the size.
    static bool CreateCachedInstance(unsigned int nBlockSize, unsigned int nMaxCount, double dIdleSeconds,
                                     uint64_t nCacheOwner, CKoRobotFixedMemBlockPool** ppPool);

    bool QueryBlock(IKoRobotMemoryBlock** ppBlock);
    void RecoveryMemBuff(IKoRobotMemoryBlock* pBlock) override;
    void FreeUnuseMemory();
    unsigned int GetCount();
    unsigned int GetMemorySize();
    // Stops serving if no block of the pool is left anywhere; true when it did.
    bool CloseIfEmpty();

private:
    explicit CKoRobotFixedMemBlockPool(double dIdleSeconds);
    ~CKoRobotFixedMemBlockPool() override;

    bool _Initialize(unsigned int nBlockSize, unsigned int nMaxCount, uint64_t nCacheOwner);

    unsigned int m_nBlockSize;
    double m_dIdleSeconds;
    CKoRobotBlockDepot* m_pDepot;
};
