#include <windows.h>

#include "KoRobotSignal.h"

namespace
{

void KoCloseHandle(void** phHandle)
{
    if (phHandle == nullptr || *phHandle == nullptr)
        return;
    CloseHandle(*phHandle);
    *phHandle = nullptr;
}

} // namespace

CKoRobotSignal::CKoRobotSignal() : m_hSignalEvent(nullptr), m_hCancelEvent(nullptr)
{
}

CKoRobotSignal::~CKoRobotSignal()
{
    KoCloseHandle(&m_hSignalEvent);
    KoCloseHandle(&m_hCancelEvent);
}

bool CKoRobotSignal::_Init()
{
    // Manual-reset events: a raised outcome stays raised for every waiter
    // until Reset. A failed creation leaves a null handle, which Wait
    // reports as a failed wait.
    m_hSignalEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hCancelEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return true;
}

void CKoRobotSignal::Signal()
{
    if (m_hSignalEvent != nullptr)
        SetEvent(m_hSignalEvent);
}

void CKoRobotSignal::CanCel()
{
    if (m_hCancelEvent != nullptr)
        SetEvent(m_hCancelEvent);
}

void CKoRobotSignal::Reset()
{
    ClearResource();
}

int CKoRobotSignal::Wait(unsigned int nMilliseconds)
{
    if (m_hSignalEvent == nullptr || m_hCancelEvent == nullptr)
        return KO_SIGNAL_WAIT_FAILED;
    // The signal is first in the list, so it wins when both are raised.
    HANDLE hEvents[2] = {m_hSignalEvent, m_hCancelEvent};
    switch (WaitForMultipleObjects(2, hEvents, FALSE, nMilliseconds))
    {
    case WAIT_OBJECT_0:
        return KO_SIGNAL_SIGNALLED;
    case WAIT_OBJECT_0 + 1:
        return KO_SIGNAL_CANCELLED;
    case WAIT_TIMEOUT:
        return KO_SIGNAL_TIMEOUT;
    default:
        return KO_SIGNAL_WAIT_FAILED;
    }
}

void CKoRobotSignal::ClearResource()
{
    if (m_hSignalEvent != nullptr)
        ResetEvent(m_hSignalEvent);
    if (m_hCancelEvent != nullptr)
        ResetEvent(m_hCancelEvent);
}
