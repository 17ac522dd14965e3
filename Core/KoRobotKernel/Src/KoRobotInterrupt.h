#pragma once

#include <condition_variable>
#include <mutex>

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

    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_bFlag;
};
