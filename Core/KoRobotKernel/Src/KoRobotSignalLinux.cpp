#include <chrono>

#include "KoRobotSignal.h"

CKoRobotSignal::CKoRobotSignal() : m_nState(KO_SIGNAL_TIMEOUT)
{
}

CKoRobotSignal::~CKoRobotSignal()
{
}

bool CKoRobotSignal::_Init()
{
    return true;
}

void CKoRobotSignal::_Raise(int32_t nOutcome)
{
    // Every waiter must see the outcome, not just one of them. They are
    // woken after the lock is free, so that a woken waiter does not at once
    // wait for it; meanwhile a waiter may already see the outcome and drop
    // the last reference its owner handed out: this call keeps one of its
    // own until it has woken them.
    AddRef();
    bool bRaised = false;
    {
        std::lock_guard<CKoRobotLock> lock(m_mutex);
        if (m_nState == KO_SIGNAL_TIMEOUT)
        {
            m_nState = nOutcome;
            bRaised = true;
        }
    }
    if (bRaised)
        m_condition.notify_all();
    Release();
}

void CKoRobotSignal::Signal()
{
    _Raise(KO_SIGNAL_SIGNALLED);
}

void CKoRobotSignal::CanCel()
{
    _Raise(KO_SIGNAL_CANCELLED);
}

void CKoRobotSignal::Reset()
{
    // A Reset that left the outcome raised would make every later Wait
    // return at once; callers reset to wait for the next outcome.
    ClearResource();
}

int CKoRobotSignal::Wait(unsigned int nMilliseconds)
{
    std::unique_lock<CKoRobotLock> lock(m_mutex);
    if (nMilliseconds == 0 || m_nState != KO_SIGNAL_TIMEOUT)
        return m_nState;
    // One deadline for the whole call, with the state re-tested after every
    // wake-up: a spurious wake-up, or an outcome raised and cleared again
    // before we ran, must not end the wait early as a time-out.
    const auto tDeadline = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(static_cast<long long>(nMilliseconds));
    m_condition.wait_until(lock, tDeadline, [this]() { return m_nState != KO_SIGNAL_TIMEOUT; });
    return m_nState;
}

void CKoRobotSignal::ClearResource()
{
    std::lock_guard<CKoRobotLock> lock(m_mutex);
    m_nState = KO_SIGNAL_TIMEOUT;
}
