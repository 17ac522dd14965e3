#include "KoRobotRandomMemBlockPool.h"

#include <chrono>

namespace
{

const double g_dDefaultPeriod = 60.0;
const unsigned int g_nSizeClassMask = 0x7FFF;

}  // namespace

bool KoCreateRobotMemoryBlockPool(IKoRobotMemoryBlockPool** ppPool)
{
    return CKoRobotRandomMemBlockPool::CreateInstance(g_dDefaultPeriod, ppPool);
}

bool CKoRobotRandomMemBlockPool::CreateInstance(double dPeriod, IKoRobotMemoryBlockPool** ppPool)
{
    if (ppPool == nullptr)
        return false;
    CKoRobotRandomMemBlockPool* pPool = KO_NEW CKoRobotRandomMemBlockPool(dPeriod);
    *ppPool = pPool;
    return pPool != nullptr;
}

CKoRobotRandomMemBlockPool::CKoRobotRandomMemBlockPool(double dPeriod)
    : m_nCacheOwner(CKoRobotBlockDepot::NewCacheOwner())
    , m_nLastTrimTime(_Now())
    , m_dPeriod(dPeriod)
{
}

CKoRobotRandomMemBlockPool::~CKoRobotRandomMemBlockPool()
{
    KoRefReleaseAll(m_sizeMap);
}

int64_t CKoRobotRandomMemBlockPool::_Now()
{
    return CKoRobotMemoryBlock::Now().time_since_epoch().count();
}

bool CKoRobotRandomMemBlockPool::QueryMemBuff(unsigned int nSize, IKoRobotMemoryBlock** ppBlock)
{
    if (ppBlock == nullptr || nSize == 0)
        return false;
    const unsigned int nSizeClass = (nSize + g_nSizeClassMask) & ~g_nSizeClassMask;
    if (nSizeClass == 0)
        return false;

    // A size class this thread used recently: its own cache, no lock.
    CKoRobotMemoryBlock* pCached = nullptr;
    if (CKoRobotBlockDepot::TakeCached(m_nCacheOwner, nSizeClass, &pCached))
    {
        pCached->SetUsedSize(nSize);
        *ppBlock = pCached;
        return true;
    }

    IKoRobotMemoryBlock* pBlock = nullptr;
    {
        std::lock_guard<CKoRobotLock> lock(m_mutex);
        CKoRobotFixedMemBlockPool* pFixed = nullptr;
        auto it = m_sizeMap.find(nSizeClass);
        if (it != m_sizeMap.end())
        {
            pFixed = it->second;
        }
        else
        {
            if (!CKoRobotFixedMemBlockPool::CreateCachedInstance(nSizeClass, 0xFFFFFFFFu, m_dPeriod, m_nCacheOwner,
                                                                 &pFixed))
                return false;
            try
            {
                m_sizeMap.emplace(nSizeClass, pFixed);
            }
            catch (const std::bad_alloc&)
            {
                KoRefRelease(&pFixed);
                return false;
            }
        }
        // Still under our lock, so that a concurrent trim cannot drop the
        // fixed pool before it has handed out the block.
        if (!pFixed->QueryBlock(&pBlock))
            return false;
    }
    // The capacity is the size class, so the asked size always fits.
    static_cast<CKoRobotMemoryBlock*>(pBlock)->SetUsedSize(nSize);
    *ppBlock = pBlock;
    return true;
}

void CKoRobotRandomMemBlockPool::FreeUnuseMemory()
{
    const int64_t nNow = _Now();
    int64_t nLast = m_nLastTrimTime.load();
    const std::chrono::duration<double> sinceLast{std::chrono::steady_clock::duration(nNow - nLast)};
    if (sinceLast.count() < m_dPeriod)
        return;
    // One caller claims the trim; one that lost the race has nothing left to do.
    if (!m_nLastTrimTime.compare_exchange_strong(nLast, nNow))
        return;

    // Blocks this thread parked go where the trim sees them; other threads'
    // caches stay as they are until those threads trim, spill or exit.
    CKoRobotBlockDepot::FlushThreadCache(m_nCacheOwner);

    std::lock_guard<CKoRobotLock> lock(m_mutex);
    for (auto it = m_sizeMap.begin(); it != m_sizeMap.end();)
    {
        CKoRobotFixedMemBlockPool* pFixed = it->second;
        pFixed->FreeUnuseMemory();
        // Closed in one step with the check, so that no thread's cache can
        // make a block of it in between.
        if (pFixed->CloseIfEmpty())
        {
            KoRefRelease(&pFixed);
            it = m_sizeMap.erase(it);
        }
        else
        {
            ++it;
        }
    }
}
