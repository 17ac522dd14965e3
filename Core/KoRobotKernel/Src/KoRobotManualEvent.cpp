#include "KoRobotManualEvent.h"

#include <chrono>

bool CKoRobotManualEvent::CreateInstance(bool bInitialState, IKoRobotEvent** ppEvent)
{
    if (ppEvent == nullptr)
        return false;
    CKoRobotManualEvent* pEvent = KO_NEW CKoRobotManualEvent();
    if (pEvent != nullptr && !pEvent->_Init(bInitialState))
        KoRefRelease(&pEvent);
    *ppEvent = pEvent;
    return pEvent != nullptr;
}

CKoRobotManualEvent::CKoRobotManualEvent() : m_bState(false)
{
}

CKoRobotManualEvent::~CKoRobotManualEvent()
{
}

bool CKoRobotManualEvent::_Init(bool bInitialState)
{
    std::lock_guard<CKoRobotLock> lock(m_mutex);
    m_bState = bInitialState;
    return true;
}

void CKoRobotManualEvent::SetEvent()
{
    // The waiters are woken after the lock is free, so that a woken waiter
    // does not at once wait for it. Meanwhile a waiter may already see the
    // state and drop the last reference its owner handed out: this call
    // keeps one of its own until it has woken them.
    AddRef();
    {
        std::lock_guard<CKoRobotLock> lock(m_mutex);
        m_bState = true;
    }
    m_condition.notify_all();
    Release();
}

void CKoRobotManualEvent::ResetEvent()
{
    std::lock_guard<CKoRobotLock> lock(m_mutex);
    m_bState = false;
}

bool CKoRobotManualEvent::WaitEvent(unsigned int nMilliseconds)
{
    std::unique_lock<CKoRobotLock> lock(m_mutex);
    if (m_bState || nMilliseconds == 0)
        return m_bState;
    // Exactly one wait and no loop on the state: callers poll in short waits
    // and read the state we find, spurious wake-ups included. The wait is
    // relative, so it runs on the steady clock whatever the wall clock does.
    m_condition.wait_for(lock, std::chrono::milliseconds(static_cast<long long>(nMilliseconds)));
    return m_bState;
}

bool KoCreateRobotManualEvent(bool bInitialState, IKoRobotEvent** ppEvent)
{
    return CKoRobotManualEvent::CreateInstance(bInitialState, ppEvent);
}
