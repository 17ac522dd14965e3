#include "KoRobotAlarmClock.h"

#include "KoRobotManualEvent.h"

bool CKoRobotAlarmClock::CreateInstance(IKoRobotAlarmClock** ppClock)
{
    if (ppClock == nullptr)
        return false;
    CKoRobotAlarmClock* pClock = KO_NEW CKoRobotAlarmClock();
    if (pClock != nullptr && !pClock->_Init())
        KoRefRelease(&pClock);
    *ppClock = pClock;
    return pClock != nullptr;
}

CKoRobotAlarmClock::CKoRobotAlarmClock() : m_tpStart(), m_nTimeout(0), m_pEvent(nullptr)
{
}

CKoRobotAlarmClock::~CKoRobotAlarmClock()
{
    KoRefRelease(&m_pEvent);
}

bool CKoRobotAlarmClock::_Init()
{
    // A new clock is stopped until its first StartRecord.
    return CKoRobotManualEvent::CreateInstance(true, &m_pEvent);
}

void CKoRobotAlarmClock::StartRecord(unsigned int nMilliseconds)
{
    // The new time-out and start time are in place before the clock shows as
    // running, so a thread already polling it never judges the new run by
    // the old run's start.
    std::lock_guard<CKoRobotLock> lock(m_mutex);
    m_nTimeout.store(nMilliseconds);
    m_tpStart = KoClock::now();
    m_pEvent->ResetEvent();
}

void CKoRobotAlarmClock::ReStartRecord()
{
    if (m_pEvent->WaitEvent(0))
        return;
    std::lock_guard<CKoRobotLock> lock(m_mutex);
    m_tpStart = KoClock::now();
}

void CKoRobotAlarmClock::StopRecord()
{
    if (!m_pEvent->WaitEvent(0))
        m_pEvent->SetEvent();
}

bool CKoRobotAlarmClock::IsTimeOut(bool& bStopped)
{
    if (m_pEvent->WaitEvent(0))
    {
        bStopped = true;
        return false;
    }
    bStopped = false;
    return _IsTimeOut();
}

bool CKoRobotAlarmClock::Wait()
{
    // Passes of at most 1 ms: a stop wakes the wait at once, a time-out is
    // noticed at the first check after it passed.
    for (;;)
    {
        if (m_pEvent->WaitEvent(1))
            return true;
        if (_IsTimeOut())
            return false;
    }
}

bool CKoRobotAlarmClock::_IsTimeOut()
{
    const KoClock::time_point tpNow = KoClock::now();
    std::lock_guard<CKoRobotLock> lock(m_mutex);
    const double dElapsed = std::chrono::duration<double, std::milli>(tpNow - m_tpStart).count();
    return dElapsed > static_cast<double>(m_nTimeout.load());
}

bool KoCreateRobotAlarmClock(IKoRobotAlarmClock** ppClock)
{
    return CKoRobotAlarmClock::CreateInstance(ppClock);
}
