#include "KoRobotMemoryBlock.h"

#include "KoRobotBlockDepot.h"

#include <typeinfo>

#if defined(__linux__)
#include <time.h>
#endif

CKoRobotMemoryBlock::CKoBlockHome::CKoBlockHome()
    : m_pOwnedMemory(nullptr)
{
}

CKoRobotMemoryBlock::CKoBlockHome::~CKoBlockHome()
{
    KoArrayDelete(&m_pOwnedMemory);
}

bool CKoRobotMemoryBlock::CKoBlockHome::CreateInstance(unsigned char* pOwnedMemory, CKoBlockHome** ppHome)
{
    if (ppHome == nullptr)
        return false;
    CKoBlockHome* pHome = KO_NEW CKoBlockHome();
    if (pHome != nullptr)
        pHome->m_pOwnedMemory = pOwnedMemory;
    *ppHome = pHome;
    return pHome != nullptr;
}

CKoRobotMemoryBlock::CKoRobotMemoryBlock(unsigned int nFlags, IKoRobotMemoryBlockParent* pParent,
                                         CKoBlockHome* pHome)
    : m_pMemory(nullptr)
    , m_nCapacity(0)
    , m_nUsedSize(0)
    , m_pParent(pParent)
    , m_pOwner(nullptr)
    , m_nFlags(nFlags)
    , m_tRecovery(Now())
    , m_pHome(pHome)
    , m_pDepot(nullptr)
{
    KoRefAdd(m_pHome);
}

CKoRobotMemoryBlock::~CKoRobotMemoryBlock()
{
    if ((m_nFlags & KO_FLAG_OWNS_MEMORY) != 0)
        KoArrayDelete(&m_pMemory);
    KoRefRelease(&m_pHome);
    KoRefRelease(&m_pDepot);
}

void CKoRobotMemoryBlock::_SetDepot(CKoRobotBlockDepot* pDepot)
{
    KoRefAdd(pDepot);
    KoRefRelease(&m_pDepot);
    m_pDepot = pDepot;
}

IKoRobotMemoryBlockParent* CKoRobotMemoryBlock::GetParent() const
{
    if (m_pDepot != nullptr && !m_pDepot->IsOpen())
        return nullptr;
    return m_pParent;
}

uint32_t CKoRobotMemoryBlock::_ReleaseToDepot()
{
    // The depot never drops its reference on a block that is out, so at a
    // count of 2 the caller is the only holder and no other thread can
    // change the count: a plain store spares the locked decrement.
    // Acquire: the holders that let go before us decremented with release
    // (sequentially consistent read-modify-writes), so whatever they wrote
    // into the block comes before it goes back and is handed out again;
    // this is the acquire half that the decrement which frees would have.
    uint32_t nPrev = m_nRefCount.load(std::memory_order_acquire);
    bool bPoolStands = true;
    if (nPrev == 2)
    {
        // Relaxed: no other thread holds a reference to read it; the block
        // reaches its next holder through the depot's lock or this thread's
        // cache, which order this store before that holder's store of 2.
        m_nRefCount.store(1, std::memory_order_relaxed);
    }
    else
    {
        // Read while our reference still keeps the block and its depot:
        // after the decrement another holder may free both.
        bPoolStands = m_pDepot->IsOpen();
        nPrev = _DecrementRef();
    }

    if (nPrev == 2)
    {
        if (m_pDepot->Give(this))
            return 1;
        // The pool is gone, and with it its reference.
        delete this;
        return 0;
    }
    if (nPrev == 1)
    {
        // The depot's own reference: it frees a waiting block.
        delete this;
        return 0;
    }
    // Other holders remain; once the pool is gone its reference no longer counts.
    return bPoolStands ? nPrev - 1 : nPrev - 2;
}

uint32_t CKoRobotMemoryBlock::Release()
{
    if (m_pDepot != nullptr)
        return _ReleaseToDepot();
    CKoBlockHome* pHome = m_pHome;
    // A holder that sees the count at 1 holds the only reference: no other
    // thread can reach the count, so there is no hand-back to guard.
    // Acquire: the other holders' decrements (release) come before this
    // thread frees the block in _ReleaseUnguarded, whose own decrement is
    // sequentially consistent as well.
    if (pHome == nullptr || m_nRefCount.load(std::memory_order_acquire) == 1)
        return _ReleaseUnguarded();

    {
        std::lock_guard<std::mutex> lock(pHome->GetLock());
        // Read while our reference still keeps the block: after the
        // decrement only the hand-back may touch it.
        IKoRobotMemoryBlockParent* pParent = m_pParent;
        if (pParent != nullptr)
        {
            // The pool cannot detach its blocks, nor drop its hold on the
            // home, while this lock is held: both stay alive for the call.
            const uint32_t nPrev = _DecrementRef();
            if (nPrev == 2)
                pParent->RecoveryMemBuff(this);
            return nPrev - 1;
        }
    }
    // Detached from a pool that is gone: a parent never comes back, so the
    // plain count decides, without the home.
    const uint32_t nPrev = _DecrementRef();
    if (nPrev == 1)
        delete this;
    return nPrev - 1;
}

uint32_t CKoRobotMemoryBlock::_ReleaseUnguarded()
{
    IKoRobotMemoryBlockParent* pParent = m_pParent;
    const uint32_t nPrev = _DecrementRef();
    if (nPrev == 2)
    {
        if (pParent != nullptr)
            pParent->RecoveryMemBuff(this);
    }
    else if (nPrev == 1)
    {
        delete this;
    }
    return nPrev - 1;
}

unsigned char* CKoRobotMemoryBlock::QueryMemory(unsigned int& nSize)
{
    nSize = m_nUsedSize;
    return m_pMemory;
}

void CKoRobotMemoryBlock::SetMemData(unsigned char* pMemory, unsigned int nSize)
{
    m_pMemory = pMemory;
    m_nCapacity = nSize;
    m_nUsedSize = nSize;
}

void CKoRobotMemoryBlock::SetParent(IKoRobotMemoryBlockParent* pParent)
{
    m_pParent = pParent;
}

void CKoRobotMemoryBlock::SetOwnerPtr(void* pOwner)
{
    m_pOwner = pOwner;
}

void CKoRobotMemoryBlock::UpdateRecoveryTime()
{
    m_tRecovery = Now();
}

CKoRobotMemoryBlock::TKoTimePoint CKoRobotMemoryBlock::Now()
{
#if defined(__linux__)
    // ---- Linux ----
    // Every hand-back stamps the time, and a precise read costs more than
    // the rest of the hand-back. The coarse monotonic clock is the steady
    // clock's own (CLOCK_MONOTONIC) at tick resolution, a few milliseconds,
    // which is nothing against idle times counted in seconds.
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0)
    {
        return TKoTimePoint(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
    }
    // ---- end Linux ----
#endif
    return std::chrono::steady_clock::now();
}

CKoRobotMemoryBlock* CKoRobotMemoryBlock::FromBlock(IKoRobotMemoryBlock* pBlock)
{
    // The class is final, so an exact type match is the whole test and
    // spares a full dynamic_cast on every hand-back.
    if (pBlock == nullptr || typeid(*pBlock) != typeid(CKoRobotMemoryBlock))
        return nullptr;
    return static_cast<CKoRobotMemoryBlock*>(pBlock);
}
