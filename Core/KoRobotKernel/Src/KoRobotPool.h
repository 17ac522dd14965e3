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
        pIElement->SetParent(this);
        pElement->AddRef();
        *ppElement = pElement;
        return true;
    }

    bool RecoveryResource(IKoPoolElement* pElement) override
    {
        if (pElement == nullptr)
            return false;
        // Nobody but the pool holds the element now, so it is cleared
        // outside the lock.
        pElement->ClearResource();
        pElement->SetParent(nullptr);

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

private:
    CKoRobotPool() : m_nMaxCount(0xFFFFFFFFu), m_pAlloc(nullptr) {}

    ~CKoRobotPool() override
    {
        // An idle element goes at once. One still handed out to a single
        // holder drops to that holder's reference here and passes once more
        // through RecoveryResource, which clears and detaches it; its
        // holder's last Release then destroys it. One that several holders
        // share stays above that point and would keep pointing at this pool,
        // so it is cleared and detached here in the same way.
        while (!m_elements.empty())
        {
            IKoPoolElement* pElement = m_elements.front();
            m_elements.pop_front();
            if (pElement->Release() >= 2)
            {
                pElement->ClearResource();
                pElement->SetParent(nullptr);
            }
        }
        m_idleQueue.clear();
        KoRefRelease(&m_pAlloc);
    }

    CKoRobotPool(const CKoRobotPool&) = delete;
    CKoRobotPool& operator=(const CKoRobotPool&) = delete;

    bool _Init(IKoElementAlloc* pAlloc, unsigned int nMaxCount)
    {
        if (pAlloc == nullptr || nMaxCount == 0)
            return false;
        KoRefRelease(&m_pAlloc);
        pAlloc->AddRef();
        m_pAlloc = pAlloc;
        m_nMaxCount = nMaxCount;
        return true;
    }

    std::mutex m_mutex;
    std::deque<IKoPoolElement*> m_elements;
    std::deque<IKoPoolElement*> m_idleQueue;
    unsigned int m_nMaxCount;
    IKoElementAlloc* m_pAlloc;
};
