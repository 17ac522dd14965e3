#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "KoRobotFixedMemBlockPool.h"
#include "KoRobotLock.h"

// Serves any size from one fixed pool per 32 KiB size class, so that blocks
// of similar length share and reuse the same memory.
class CKoRobotRandomMemBlockPool : public IKoRobotMemoryBlockPool
{
public:
    static bool CreateInstance(double dPeriod, IKoRobotMemoryBlockPool** ppPool);

    bool QueryMemBuff(unsigned int nSize, IKoRobotMemoryBlock** ppBlock) override;
    void FreeUnuseMemory() override;

private:
    explicit CKoRobotRandomMemBlockPool(double dPeriod);
    ~CKoRobotRandomMemBlockPool() override;

    static int64_t _Now();

    // Finds this pool's blocks in the threads' caches; never reused.
    const uint64_t m_nCacheOwner;
    // Taken only when a thread has no cached depot of a size class yet.
    CKoRobotLock m_mutex;
    std::map<unsigned int, CKoRobotFixedMemBlockPool*> m_sizeMap;
    // Steady-clock ticks; read and claimed without the pool's lock.
    std::atomic<int64_t> m_nLastTrimTime;
    double m_dPeriod;
};
