/*
 * Interrupt sets a flag under the lock and wakes a waiter; Wait sleeps until the flag is set, then
 * clears it.
 */
#include "KoRobotInterrupt.h"

CKoRobotInterrupt::CKoRobotInterrupt() : m_bFlag(false)
{
}

void CKoRobotInterrupt::Interrupt()
{
    std::lock_guard<CKoRobotLock> lock(m_mutex);
    m_bFlag = true;
    m_condition.notify_one();
}

void CKoRobotInterrupt::Wait()
{
    std::unique_lock<CKoRobotLock> lock(m_mutex);
    m_condition.wait(lock, [this]() { return m_bFlag; });
    // Cleared while still locked, so one Interrupt releases only one Wait.
    m_bFlag = false;
}
