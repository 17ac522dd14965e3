#pragma once

#include "KoRobotLock.h"

// Auto-reset wake-up flag: one Interrupt releases one Wait; an Interrupt
// with nobody waiting stays pending for the next Wait, and several pending
// Interrupts count as one. Internal to the kernel.
class CKoRobotInterrupt
{
public:
    CKoRobotInterrupt();

    void Interrupt();
    void Wait();

private:
    CKoRobotInterrupt(const CKoRobotInterrupt&) = delete;
    CKoRobotInterrupt& operator=(const CKoRobotInterrupt&) = delete;

    CKoRobotLock m_mutex;
    CKoRobotCondition m_condition;
    bool m_bFlag;
};
