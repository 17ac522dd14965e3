#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <new>

// Object model shared by the three libraries: every object that crosses a
// library border is counted. These definitions are inline so that each
// library compiles its own copy.

class IKoUnknown
{
public:
    IKoUnknown() : m_nRefCount(1) {}
    virtual ~IKoUnknown() {}

    virtual void AddRef()
    {
        m_nRefCount.fetch_add(1, std::memory_order_seq_cst);
    }

    virtual uint32_t Release()
    {
        const uint32_t nPrev = m_nRefCount.fetch_sub(1, std::memory_order_seq_cst);
        if (nPrev == 1)
            delete this;
        return nPrev - 1;
    }

protected:
    // Derived releases (pool elements, memory blocks) decide on the value
    // their own decrement returned, never on a separate read.
    uint32_t _DecrementRef()
    {
        return m_nRefCount.fetch_sub(1, std::memory_order_seq_cst);
    }

    std::atomic<uint32_t> m_nRefCount;
};

class IKoPoolElement;

template <typename T>
class CKoRobotPool;

// The pool as its elements see it.
class IKoPoolUnknown : public IKoUnknown
{
public:
    virtual ~IKoPoolUnknown() {}
    virtual bool RecoveryResource(IKoPoolElement* pElement) = 0;
};

class IKoPoolElement : public IKoUnknown
{
public:
    IKoPoolElement() : m_pParentPool(nullptr) {}
    virtual ~IKoPoolElement() {}

    uint32_t Release() override
    {
        const uint32_t nPrev = _DecrementRef();
        if (nPrev == 2)
        {
            // The pool's own reference is the one left: hand the element back.
            // The parent is read only after the decrement: a pool being
            // destroyed decides on the count whether it detaches the element
            // itself or leaves this hand-back to reach its home.
            IKoPoolUnknown* pPool = m_pParentPool;
            if (pPool != nullptr)
                pPool->RecoveryResource(this);
        }
        else if (nPrev == 1)
        {
            delete this;
        }
        return nPrev - 1;
    }

    virtual void ClearResource() = 0;
    virtual void SetParent(IKoPoolUnknown* pParent) { m_pParentPool = pParent; }

protected:
    // A pool being destroyed drops its reference on elements still out. A
    // plain Release there could race a holder's Release to the hand-back and
    // free the element under it, so the pool decides on the count itself.
    template <typename T>
    friend class CKoRobotPool;

    // Adds a reference unless the count is 1, that is unless a holder's
    // Release already brought it there and is on its way to the parent.
    bool _AddRefIfShared()
    {
        uint32_t nCount = m_nRefCount.load(std::memory_order_seq_cst);
        while (nCount >= 2)
        {
            if (m_nRefCount.compare_exchange_weak(nCount, nCount + 1, std::memory_order_seq_cst))
                return true;
        }
        return false;
    }

    // Drops references without going back to any parent; whoever drops the
    // last one destroys the element, and nothing here reads it afterwards.
    void _DropRefs(uint32_t nRefs)
    {
        if (m_nRefCount.fetch_sub(nRefs, std::memory_order_seq_cst) == nRefs)
            delete this;
    }

    IKoPoolUnknown* m_pParentPool;
};

// A pool that hands out elements of the interface T.
template <typename T>
class IKoPool : public IKoPoolUnknown
{
public:
    virtual ~IKoPool() {}
    // The first argument is reserved; callers pass 0.
    virtual bool QueryPoolElement(unsigned int nReserved, void* pParam, T** ppElement) = 0;
};

// Makes the elements of one pool. What pParam points to is the allocator's
// own business; the pool only passes it through.
class IKoElementAlloc : public IKoUnknown
{
public:
    virtual ~IKoElementAlloc() {}
    virtual bool AllocElement(void* pParam, IKoPoolElement** ppElement) = 0;
    // Re-initialises an element taken from the idle queue.
    virtual void SetElementParam(IKoPoolElement* /*pElement*/, void* /*pParam*/) {}
};

class IKoRobotArchive;

class IKoRobotSerialize
{
public:
    virtual ~IKoRobotSerialize() {}
    virtual bool Serialize(IKoRobotArchive* pArchive) = 0;
};

// Null-safe helpers for counted and owned pointers.

template <typename T>
inline void KoRefAdd(T* p)
{
    if (p != nullptr)
        p->AddRef();
}

template <typename T>
inline void KoRefRelease(T** pp)
{
    if (pp == nullptr || *pp == nullptr)
        return;
    T* p = *pp;
    *pp = nullptr;
    p->Release();
}

template <typename T>
inline void KoPtrDelete(T** pp)
{
    if (pp == nullptr || *pp == nullptr)
        return;
    T* p = *pp;
    *pp = nullptr;
    delete p;
}

template <typename T>
inline void KoArrayDelete(T** pp)
{
    if (pp == nullptr || *pp == nullptr)
        return;
    T* p = *pp;
    *pp = nullptr;
    delete[] p;
}

template <typename K, typename T, typename C, typename A>
inline void KoRefReleaseAll(std::map<K, T*, C, A>& container)
{
    for (auto& entry : container)
    {
        T* p = entry.second;
        entry.second = nullptr;
        KoRefRelease(&p);
    }
    container.clear();
}

template <typename T, typename A>
inline void KoRefReleaseAll(std::list<T*, A>& container)
{
    while (!container.empty())
    {
        T* p = container.front();
        container.pop_front();
        KoRefRelease(&p);
    }
}

template <typename T, typename A>
inline void KoRefReleaseAll(std::deque<T*, A>& container)
{
    while (!container.empty())
    {
        T* p = container.front();
        container.pop_front();
        KoRefRelease(&p);
    }
}

// Allocation inside factories never throws across an interface.
#define KO_NEW new (std::nothrow)
