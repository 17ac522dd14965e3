#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "KoRobotLock.h"
#include "KoRobotMemoryBlock.h"

// The shared state of one fixed pool: its waiting blocks, how many blocks it
// has made and whether the pool still stands. It is counted apart from the
// pool and every block holds it, so a block released after its pool was
// destroyed still finds it, learns that the pool is gone and frees itself.
//
// A depot of the random pool also lets every thread park a few returned
// blocks in a cache of its own, in front of the shared queue: a thread that
// takes and returns blocks of a size it used recently then touches no lock
// and no shared counter. The cache is bounded (a few blocks and at most
// about half a MiB per depot, a few depots per thread) and only its thread
// touches it, so blocks parked there are not seen by other threads, nor
// freed by a trim, until that thread trims, overflows its cache or exits.
// Blocks parked for a pool that is gone are freed when their thread exits
// or next starts on a size class it has not cached.
class CKoRobotBlockDepot final : public IKoUnknown
{
public:
    // nCacheOwner 0: no thread caches, every block goes through the shared
    // queue (a fixed pool used directly, whose maximum count must hold for
    // every thread at once). Otherwise the random pool the depot serves,
    // so that a thread finds its cached blocks by pool and size class.
    static bool CreateInstance(unsigned int nBlockSize, unsigned int nMaxCount, double dIdleSeconds,
                               uint64_t nCacheOwner, IKoRobotMemoryBlockParent* pPool, CKoRobotBlockDepot** ppDepot);

    // A number no other random pool of this process has had.
    static uint64_t NewCacheOwner();

    // A block of the block size with count 2 and its whole capacity in use;
    // false at the maximum count, after Close, or when memory runs out.
    bool Take(CKoRobotMemoryBlock** ppBlock);
    // A block whose last holder let it go (count 1) comes back. False once
    // the depot is closed: the caller then destroys the block.
    bool Give(CKoRobotMemoryBlock* pBlock);

    // Frees blocks that waited in the shared queue at least the idle time.
    void Trim();
    // Blocks made and not yet freed: waiting, parked in a cache or out.
    unsigned int GetCount();
    // Closes the depot if it has no block at all; true when it did.
    bool CloseIfEmpty();
    // The pool is going: frees the waiting blocks; blocks still out or
    // parked in caches are freed by whoever lets go of them last.
    void Close();
    // Read without the lock, by the thread caches and by releasing blocks.
    // Acquire pairs with Close's release store, though nothing but the flag
    // is read on its word: the queue and the count are read under the lock,
    // and a block that sees the depot open a moment too long ends in a cache
    // or in Give, which look at the flag again under the lock (PutShared,
    // Give) and free the block once it is closed.
    bool IsOpen() const { return m_bOpen.load(std::memory_order_acquire); }

    IKoRobotMemoryBlockParent* GetPool() const { return m_pPool; }
    unsigned int GetBlockSize() const { return m_nBlockSize; }
    uint64_t GetCacheOwner() const { return m_nCacheOwner; }

    // The random pool's fast path: a block of the size class from the
    // calling thread's cache of that pool, refilled from the depot's queue
    // when empty. False when the thread holds no open depot of the pair.
    static bool TakeCached(uint64_t nCacheOwner, unsigned int nBlockSize, CKoRobotMemoryBlock** ppBlock);
    // Hands the calling thread's cached blocks of one random pool back to
    // their queues, where a trim can see them.
    static void FlushThreadCache(uint64_t nCacheOwner);

    // Used by the thread caches.
    // Moves up to nMax of the most recently returned blocks into pBlocks,
    // oldest first; makes one new block when none waits. The count moved.
    unsigned int RefillFromShared(CKoRobotMemoryBlock** pBlocks, unsigned int nMax);
    // Queues the blocks, the last one as the most recent, with one time
    // stamp; frees them instead once the depot is closed.
    void PutShared(CKoRobotMemoryBlock* const* pBlocks, unsigned int nCount);

private:
    CKoRobotBlockDepot(unsigned int nBlockSize, unsigned int nMaxCount, double dIdleSeconds, uint64_t nCacheOwner,
                       IKoRobotMemoryBlockParent* pPool);
    ~CKoRobotBlockDepot() override;

    // A new block with count 1, or null; the count was already raised.
    CKoRobotMemoryBlock* _MakeBlock();
    void _Uncount();
    static void _HandOut(CKoRobotMemoryBlock* pBlock);

    const unsigned int m_nBlockSize;
    const unsigned int m_nMaxCount;
    const double m_dIdleSeconds;
    const uint64_t m_nCacheOwner;
    IKoRobotMemoryBlockParent* const m_pPool;

    std::atomic<bool> m_bOpen;
    CKoRobotLock m_mutex;
    unsigned int m_nCount;
    // Waiting blocks, the most recently returned at the back, where both
    // ends of last-in, first-out traffic meet; trims take from the front.
    std::deque<CKoRobotMemoryBlock*> m_freeQueue;
};
