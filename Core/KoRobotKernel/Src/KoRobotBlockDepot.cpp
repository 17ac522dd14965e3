#include "KoRobotBlockDepot.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

// The look-ups are the fast path; what they rarely need (dropping a stale
// depot, refilling, spilling) stays out of line so that they stay small.
#if defined(_MSC_VER)
#define KO_NOINLINE __declspec(noinline)
#else
#define KO_NOINLINE __attribute__((noinline))
#endif

namespace
{

// Bounds of one thread's cache: depots it caches at once, and per depot at
// most this many blocks and this many bytes (but always one block).
const unsigned int c_nCacheSlots = 8;
const unsigned int c_nCacheBlocks = 16;
const unsigned int c_nCacheBytes = 512 * 1024;

std::atomic<uint64_t> g_nNextCacheOwner{1};

void _FreeBlocks(CKoRobotMemoryBlock* const* pBlocks, unsigned int nCount)
{
    // Waiting blocks hold only the depot's reference: each Release frees one.
    for (unsigned int i = 0; i < nCount; ++i)
        pBlocks[i]->Release();
}

struct SKoCacheEntry
{
    CKoRobotBlockDepot* pDepot; // one reference, so that the key stays unique
    unsigned int nCapacity;
    unsigned int nCount;
    CKoRobotMemoryBlock* blocks[c_nCacheBlocks]; // the top is the most recent
};

// Blocks of one thread; nothing in it is touched by another thread. The
// keys sit apart from the blocks, so that a look-up reads one or two cache
// lines however many depots the thread holds.
class CKoThreadCache
{
public:
    ~CKoThreadCache()
    {
        while (m_nEntries > 0)
            _Drop(m_nEntries - 1);
    }

    SKoCacheEntry* FindByKey(uint64_t nCacheOwner, unsigned int nBlockSize)
    {
        for (unsigned int i = 0; i < m_nEntries;)
        {
            if (m_owners[i] != nCacheOwner || m_sizes[i] != nBlockSize)
            {
                ++i;
                continue;
            }
            if (m_depots[i]->IsOpen())
                return &m_entries[i];
            // The random pool dropped or lost this class: a newer depot may
            // serve the same key further on.
            _Drop(i);
        }
        return nullptr;
    }

    SKoCacheEntry* FindOrAdd(CKoRobotBlockDepot* pDepot)
    {
        for (unsigned int i = 0; i < m_nEntries; ++i)
        {
            if (m_depots[i] == pDepot)
                return &m_entries[i];
        }
        return _Add(pDepot);
    }

    KO_NOINLINE SKoCacheEntry* _Add(CKoRobotBlockDepot* pDepot)
    {
        // Blocks of pools that are gone are freed here at the latest, when
        // the thread starts on another depot; then, if still full, the last
        // depot makes room.
        for (unsigned int i = 0; i < m_nEntries;)
        {
            if (!m_depots[i]->IsOpen())
                _Drop(i);
            else
                ++i;
        }
        if (m_nEntries == c_nCacheSlots)
            _Drop(c_nCacheSlots - 1);
        const unsigned int nIndex = m_nEntries++;
        pDepot->AddRef();
        m_depots[nIndex] = pDepot;
        m_owners[nIndex] = pDepot->GetCacheOwner();
        m_sizes[nIndex] = pDepot->GetBlockSize();
        SKoCacheEntry& sEntry = m_entries[nIndex];
        sEntry.pDepot = pDepot;
        sEntry.nCapacity = std::max(1u, std::min(c_nCacheBlocks, c_nCacheBytes / std::max(1u, m_sizes[nIndex])));
        sEntry.nCount = 0;
        return &sEntry;
    }

    void FlushOwner(uint64_t nCacheOwner)
    {
        for (unsigned int i = 0; i < m_nEntries;)
        {
            if (m_owners[i] == nCacheOwner)
                _Drop(i);
            else
                ++i;
        }
    }

    static void Push(SKoCacheEntry& sEntry, CKoRobotMemoryBlock* pBlock)
    {
        if (sEntry.nCount == sEntry.nCapacity)
            _Spill(sEntry);
        sEntry.blocks[sEntry.nCount++] = pBlock;
    }

    static bool Pop(SKoCacheEntry& sEntry, CKoRobotMemoryBlock** ppBlock)
    {
        if (sEntry.nCount == 0 && !_Refill(sEntry))
            return false;
        *ppBlock = sEntry.blocks[--sEntry.nCount];
        return true;
    }

private:
    KO_NOINLINE static void _Spill(SKoCacheEntry& sEntry)
    {
        // Full: the older half goes to the shared queue in one batch, where
        // other threads, and trims, find it.
        const unsigned int nSpill = std::max(1u, sEntry.nCapacity / 2);
        sEntry.pDepot->PutShared(sEntry.blocks, nSpill);
        sEntry.nCount -= nSpill;
        std::memmove(sEntry.blocks, sEntry.blocks + nSpill, sEntry.nCount * sizeof(sEntry.blocks[0]));
    }

    KO_NOINLINE static bool _Refill(SKoCacheEntry& sEntry)
    {
        sEntry.nCount = sEntry.pDepot->RefillFromShared(sEntry.blocks, std::max(1u, sEntry.nCapacity / 2));
        return sEntry.nCount > 0;
    }

    KO_NOINLINE void _Drop(unsigned int nIndex)
    {
        SKoCacheEntry sEntry = m_entries[nIndex];
        const unsigned int nLast = --m_nEntries;
        m_entries[nIndex] = m_entries[nLast];
        m_depots[nIndex] = m_depots[nLast];
        m_owners[nIndex] = m_owners[nLast];
        m_sizes[nIndex] = m_sizes[nLast];
        if (sEntry.nCount > 0)
            sEntry.pDepot->PutShared(sEntry.blocks, sEntry.nCount);
        KoRefRelease(&sEntry.pDepot);
    }

    unsigned int m_nEntries = 0;
    CKoRobotBlockDepot* m_depots[c_nCacheSlots] = {};
    uint64_t m_owners[c_nCacheSlots] = {};
    unsigned int m_sizes[c_nCacheSlots] = {};
    SKoCacheEntry m_entries[c_nCacheSlots];
};

// The pointer is trivially destroyed, so a block released late in a
// thread's exit (by another thread-local's destructor) finds it null and
// goes to the shared queue instead of into a cache that is gone.
thread_local CKoThreadCache* t_pCache = nullptr;
thread_local bool t_bCacheGone = false;

class CKoThreadCacheGuard
{
public:
    CKoThreadCacheGuard() { t_pCache = KO_NEW CKoThreadCache(); }
    ~CKoThreadCacheGuard()
    {
        CKoThreadCache* pCache = t_pCache;
        t_pCache = nullptr;
        t_bCacheGone = true;
        delete pCache;
    }
};

KO_NOINLINE CKoThreadCache* _MakeThreadCache()
{
    if (t_bCacheGone)
        return nullptr;
    static thread_local CKoThreadCacheGuard s_guard;
    return t_pCache;
}

inline CKoThreadCache* _ThreadCache()
{
    CKoThreadCache* pCache = t_pCache;
    return pCache != nullptr ? pCache : _MakeThreadCache();
}

} // namespace

bool CKoRobotBlockDepot::CreateInstance(unsigned int nBlockSize, unsigned int nMaxCount, double dIdleSeconds,
                                        uint64_t nCacheOwner, IKoRobotMemoryBlockParent* pPool,
                                        CKoRobotBlockDepot** ppDepot)
{
    if (ppDepot == nullptr)
        return false;
    *ppDepot = nullptr;
    if (nBlockSize == 0 || nMaxCount == 0)
        return false;
    *ppDepot = KO_NEW CKoRobotBlockDepot(nBlockSize, nMaxCount, dIdleSeconds, nCacheOwner, pPool);
    return *ppDepot != nullptr;
}

uint64_t CKoRobotBlockDepot::NewCacheOwner()
{
    // Sequentially consistent by default; only uniqueness matters, which
    // any order of a read-modify-write gives.
    return g_nNextCacheOwner.fetch_add(1);
}

CKoRobotBlockDepot::CKoRobotBlockDepot(unsigned int nBlockSize, unsigned int nMaxCount, double dIdleSeconds,
                                       uint64_t nCacheOwner, IKoRobotMemoryBlockParent* pPool)
    : m_nBlockSize(nBlockSize)
    , m_nMaxCount(nMaxCount)
    , m_dIdleSeconds(dIdleSeconds)
    , m_nCacheOwner(nCacheOwner)
    , m_pPool(pPool)
    , m_bOpen(true)
    , m_nCount(0)
{
}

CKoRobotBlockDepot::~CKoRobotBlockDepot()
{
    // Every block holds the depot, so none is left to free here.
}

void CKoRobotBlockDepot::_HandOut(CKoRobotMemoryBlock* pBlock)
{
    // A waiting block is reachable from one place only (a queue under the
    // lock, or one thread's cache), so its count is set, not added to.
    // Relaxed: the block came to this thread through the depot's lock or
    // this thread's own cache, which orders everything its last holder did
    // before this store; the new holder is this thread, and it hands the
    // block on to others only through something that orders (a lock, a
    // queue), as with any new object.
    pBlock->m_nRefCount.store(2, std::memory_order_relaxed);
}

CKoRobotMemoryBlock* CKoRobotBlockDepot::_MakeBlock()
{
    unsigned char* pMemory = KO_NEW unsigned char[m_nBlockSize];
    CKoRobotMemoryBlock* pBlock =
        pMemory != nullptr ? KO_NEW CKoRobotMemoryBlock(CKoRobotMemoryBlock::KO_FLAG_OWNS_MEMORY, m_pPool) : nullptr;
    if (pBlock == nullptr)
    {
        delete[] pMemory;
        _Uncount();
        return nullptr;
    }
    pBlock->SetMemData(pMemory, m_nBlockSize);
    pBlock->_SetDepot(this);
    return pBlock;
}

void CKoRobotBlockDepot::_Uncount()
{
    std::lock_guard<CKoRobotLock> lock(m_mutex);
    --m_nCount;
}

bool CKoRobotBlockDepot::Take(CKoRobotMemoryBlock** ppBlock)
{
    if (ppBlock == nullptr)
        return false;
    if (m_nCacheOwner != 0)
    {
        CKoThreadCache* pCache = _ThreadCache();
        if (pCache != nullptr)
        {
            if (!IsOpen())
                return false;
            SKoCacheEntry* pEntry = pCache->FindOrAdd(this);
            if (pEntry == nullptr || !CKoThreadCache::Pop(*pEntry, ppBlock))
                return false;
            _HandOut(*ppBlock);
            return true;
        }
    }
    CKoRobotMemoryBlock* pBlock = nullptr;
    if (RefillFromShared(&pBlock, 1) == 0)
        return false;
    _HandOut(pBlock);
    *ppBlock = pBlock;
    return true;
}

bool CKoRobotBlockDepot::TakeCached(uint64_t nCacheOwner, unsigned int nBlockSize, CKoRobotMemoryBlock** ppBlock)
{
    CKoThreadCache* pCache = _ThreadCache();
    if (pCache == nullptr)
        return false;
    SKoCacheEntry* pEntry = pCache->FindByKey(nCacheOwner, nBlockSize);
    if (pEntry == nullptr || !CKoThreadCache::Pop(*pEntry, ppBlock))
        return false;
    _HandOut(*ppBlock);
    return true;
}

bool CKoRobotBlockDepot::Give(CKoRobotMemoryBlock* pBlock)
{
    pBlock->ClearResource();
    if (m_nCacheOwner != 0)
    {
        CKoThreadCache* pCache = _ThreadCache();
        if (pCache != nullptr)
        {
            if (!IsOpen())
                return false;
            SKoCacheEntry* pEntry = pCache->FindOrAdd(this);
            if (pEntry != nullptr)
            {
                CKoThreadCache::Push(*pEntry, pBlock);
                return true;
            }
        }
    }
    std::lock_guard<CKoRobotLock> lock(m_mutex);
    // Relaxed under the lock: Close stores under the same lock, which orders
    // the two; a block queued just before Close is freed by Close.
    if (!m_bOpen.load(std::memory_order_relaxed))
        return false;
    pBlock->UpdateRecoveryTime();
    try
    {
        m_freeQueue.push_back(pBlock);
    }
    catch (const std::bad_alloc&)
    {
        // Cannot queue it for reuse: the caller frees it instead.
        --m_nCount;
        return false;
    }
    return true;
}

void CKoRobotBlockDepot::FlushThreadCache(uint64_t nCacheOwner)
{
    CKoThreadCache* pCache = _ThreadCache();
    if (pCache != nullptr)
        pCache->FlushOwner(nCacheOwner);
}

unsigned int CKoRobotBlockDepot::RefillFromShared(CKoRobotMemoryBlock** pBlocks, unsigned int nMax)
{
    {
        std::lock_guard<CKoRobotLock> lock(m_mutex);
        // Relaxed under the lock, which Close holds to store it.
        if (!m_bOpen.load(std::memory_order_relaxed))
            return 0;
        const unsigned int nWaiting = static_cast<unsigned int>(m_freeQueue.size());
        if (nWaiting > 0)
        {
            const unsigned int nTake = std::min(nMax, nWaiting);
            std::copy(m_freeQueue.end() - nTake, m_freeQueue.end(), pBlocks);
            m_freeQueue.erase(m_freeQueue.end() - nTake, m_freeQueue.end());
            return nTake;
        }
        if (m_nCount >= m_nMaxCount)
            return 0;
        ++m_nCount;
    }
    // Memory is allocated outside the lock; the count was claimed under it.
    pBlocks[0] = _MakeBlock();
    return pBlocks[0] != nullptr ? 1 : 0;
}

void CKoRobotBlockDepot::PutShared(CKoRobotMemoryBlock* const* pBlocks, unsigned int nCount)
{
    if (nCount == 0)
        return;
    // One clock read for the batch: the blocks came back within a short
    // while of each other, and idle times are counted in seconds.
    const CKoRobotMemoryBlock::TKoTimePoint tNow = CKoRobotMemoryBlock::Now();
    unsigned int nQueued = 0;
    {
        std::lock_guard<CKoRobotLock> lock(m_mutex);
        // Relaxed under the lock, which Close holds to store it.
        if (m_bOpen.load(std::memory_order_relaxed))
        {
            try
            {
                for (; nQueued < nCount; ++nQueued)
                {
                    pBlocks[nQueued]->m_tRecovery = tNow;
                    m_freeQueue.push_back(pBlocks[nQueued]);
                }
            }
            catch (const std::bad_alloc&)
            {
                m_nCount -= nCount - nQueued;
            }
        }
    }
    _FreeBlocks(pBlocks + nQueued, nCount - nQueued);
}

void CKoRobotBlockDepot::Trim()
{
    std::vector<CKoRobotMemoryBlock*> vecFree;
    {
        std::lock_guard<CKoRobotLock> lock(m_mutex);
        const CKoRobotMemoryBlock::TKoTimePoint tNow = CKoRobotMemoryBlock::Now();
        while (!m_freeQueue.empty())
        {
            CKoRobotMemoryBlock* pBlock = m_freeQueue.front();
            const std::chrono::duration<double> waited = tNow - pBlock->GetRecoveryTime();
            if (waited.count() < m_dIdleSeconds)
                break;
            try
            {
                vecFree.push_back(pBlock);
            }
            catch (const std::bad_alloc&)
            {
                break;
            }
            m_freeQueue.pop_front();
            --m_nCount;
        }
    }
    // Memory goes back outside the lock.
    _FreeBlocks(vecFree.data(), static_cast<unsigned int>(vecFree.size()));
}

unsigned int CKoRobotBlockDepot::GetCount()
{
    std::lock_guard<CKoRobotLock> lock(m_mutex);
    return m_nCount;
}

bool CKoRobotBlockDepot::CloseIfEmpty()
{
    std::lock_guard<CKoRobotLock> lock(m_mutex);
    if (m_nCount != 0)
        return false;
    // Release for IsOpen's acquire, which reads it without the lock; the
    // lock orders it for the readers under it.
    m_bOpen.store(false, std::memory_order_release);
    return true;
}

void CKoRobotBlockDepot::Close()
{
    std::deque<CKoRobotMemoryBlock*> waiting;
    {
        std::lock_guard<CKoRobotLock> lock(m_mutex);
        // Release for IsOpen's acquire, which reads it without the lock.
        m_bOpen.store(false, std::memory_order_release);
        waiting.swap(m_freeQueue);
    }
    for (CKoRobotMemoryBlock* pBlock : waiting)
        pBlock->Release();
}
