#pragma once

#include <cassert>
#include <deque>
#include <mutex>
#include <new>

#include "IKoUnknown.h"

// Recycles counted elements of the interface T. The pool keeps the first
// reference of every element it ever made; an element whose holders have all
// released it comes back cleared and waits in the idle queue until a later
// query hands it out again, the one that waited longest first. Nothing is
// ever trimmed: the element list only grows, up to the maximum count.
//
// A handed-out element's parent is not the pool but the pool's home, a small
// counted object that every handed-out element holds a reference on. A host
// may release the pool's last reference on one thread while another thread
// releases an element: the element's way back then ends at the home, which
// outlives both, instead of inside a pool that is being freed.
template <typename T>
class CKoRobotPool : public IKoPool<T>
{
public:
    static bool CreateInstance(IKoElementAlloc* pAlloc, unsigned int nMaxCount, CKoRobotPool<T>** ppPool)
    {
        if (ppPool == nullptr)
            return false;
        CKoRobotPool<T>* pPool = KO_NEW CKoRobotPool<T>();
        if (pPool != nullptr && !pPool->_Init(pAlloc, nMaxCount))
            KoRefRelease(&pPool);
        *ppPool = pPool;
        return pPool != nullptr;
    }

    bool QueryPoolElement(unsigned int /*nReserved*/, void* pParam, T** ppElement) override
    {
        if (ppElement == nullptr || m_pAlloc == nullptr)
            return false;

        std::lock_guard<std::mutex> lock(m_mutex);
        IKoPoolElement* pIElement = nullptr;
        if (m_idleQueue.empty())
        {
            if (m_elements.size() >= m_nMaxCount)
                return false;
            if (!m_pAlloc->AllocElement(pParam, &pIElement) || pIElement == nullptr)
                return false;
            try
            {
                m_elements.push_back(pIElement);
            }
            catch (const std::bad_alloc&)
            {
                // Not registered anywhere yet: this reference is the only one.
                KoRefRelease(&pIElement);
                return false;
            }
        }
        else
        {
            pIElement = m_idleQueue.front();
            m_idleQueue.pop_front();
            m_pAlloc->SetElementParam(pIElement, pParam);
        }

        T* pElement = dynamic_cast<T*>(pIElement);
        assert(nullptr != dynamic_cast<T*>(pIElement));
        if (pElement == nullptr)
        {
            // An allocator that makes the wrong type: the element stays in
            // the element list, detached, and goes with the pool.
            *ppElement = nullptr;
            return false;
        }
        // The home's reference for this element goes with it and comes back
        // through the home's RecoveryResource, or from the pool's destructor.
        m_pHome->AddRef();
        pIElement->SetParent(m_pHome);
        pElement->AddRef();
        *ppElement = pElement;
        return true;
    }

    bool RecoveryResource(IKoPoolElement* pElement) override
    {
        if (pElement == nullptr)
            return false;
        // Elements this pool handed out come back through its home; this
        // takes back one whose parent was set to the pool by other means.
        // Nobody but the pool holds it now, so it is cleared outside the lock.
        pElement->ClearResource();
        pElement->SetParent(nullptr);
        return _PutIdle(pElement);
    }

private:
    // Where handed-out elements go back to. It keeps the pool's address only
    // while the pool stands, and its lock orders every way back against the
    // pool's destruction: a way back that holds the lock finishes with the
    // pool still there; one that comes later finds the pool gone.
    class CKoPoolHome final : public IKoPoolUnknown
    {
    public:
        explicit CKoPoolHome(CKoRobotPool<T>* pPool) : m_pPool(pPool) {}

        bool RecoveryResource(IKoPoolElement* pElement) override
        {
            if (pElement == nullptr)
                return false;
            // Nobody but the pool holds the element now, and a pool being
            // destroyed leaves its reference to this call rather than drop it
            // under us, so the element is cleared outside the lock.
            pElement->ClearResource();
            bool bPoolGone = false;
            bool bQueued = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                pElement->SetParent(nullptr);
                if (m_pPool != nullptr)
                    bQueued = m_pPool->_PutIdle(pElement);
                else
                    bPoolGone = true;
            }
            // The reference the pool left: the element has count 1 and no
            // parent, so this destroys it.
            if (bPoolGone)
                pElement->Release();
            // The element's reference on the home; the home may go with it.
            Release();
            return bQueued || bPoolGone;
        }

        // The pool's destructor: every way back that starts after this
        // leaves the pool alone. Called with the lock held.
        void _Detach() { m_pPool = nullptr; }

        std::mutex m_mutex;

    private:
        CKoRobotPool<T>* m_pPool;
    };

    CKoRobotPool() : m_nMaxCount(0xFFFFFFFFu), m_pAlloc(nullptr), m_pHome(nullptr) {}

    ~CKoRobotPool() override
    {
        // Idle elements go at once. One still handed out is cleared and
        // detached now, and its holders' last Release destroys it. The way
        // back of every handed-out element runs through the home, so the
        // split is made under the home's lock: once the pool is marked gone
        // there, no way back reaches it, and each element is either
        //  - idle, with no parent: only the pool holds it;
        //  - still held (count 2 or more): the pool takes a second reference
        //    so that no holder's Release can be the one to hand it back while
        //    the pool detaches it, then drops both;
        //  - on its way back (count 1 with the home as parent): a holder's
        //    Release dropped to 1 and is headed for the home, which will find
        //    the pool gone and drop the pool's reference itself. The pool
        //    must not touch it again.
        if (m_pHome != nullptr)
        {
            std::lock_guard<std::mutex> lock(m_pHome->m_mutex);
            m_pHome->_Detach();
            for (IKoPoolElement*& pElement : m_elements)
            {
                if (pElement->m_pParentPool == m_pHome && !pElement->_AddRefIfShared())
                    pElement = nullptr;
            }
        }
        m_idleQueue.clear();
        while (!m_elements.empty())
        {
            IKoPoolElement* pElement = m_elements.front();
            m_elements.pop_front();
            if (pElement == nullptr)
                continue;
            if (pElement->m_pParentPool != nullptr)
            {
                // Still held: with the pool's two references in, no holder's
                // Release reads the parent before it is null.
                pElement->ClearResource();
                pElement->SetParent(nullptr);
                m_pHome->Release(); // the element's reference on the home
                pElement->_DropRefs(2);
            }
            else
            {
                pElement->Release();
            }
        }
        KoRefRelease(&m_pHome);
        KoRefRelease(&m_pAlloc);
    }

    CKoRobotPool(const CKoRobotPool&) = delete;
    CKoRobotPool& operator=(const CKoRobotPool&) = delete;

    bool _Init(IKoElementAlloc* pAlloc, unsigned int nMaxCount)
    {
        if (pAlloc == nullptr || nMaxCount == 0)
            return false;
        if (m_pHome == nullptr)
        {
            m_pHome = KO_NEW CKoPoolHome(this);
            if (m_pHome == nullptr)
                return false;
        }
        KoRefRelease(&m_pAlloc);
        pAlloc->AddRef();
        m_pAlloc = pAlloc;
        m_nMaxCount = nMaxCount;
        return true;
    }

    // An element back from its holders, already cleared and detached.
    bool _PutIdle(IKoPoolElement* pElement)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        try
        {
            m_idleQueue.push_back(pElement);
        }
        catch (const std::bad_alloc&)
        {
            // It stays in the element list and is freed with the pool.
            return false;
        }
        return true;
    }

    std::mutex m_mutex;
    std::deque<IKoPoolElement*> m_elements;
    std::deque<IKoPoolElement*> m_idleQueue;
    unsigned int m_nMaxCount;
    IKoElementAlloc* m_pAlloc;
    CKoPoolHome* m_pHome;
};
