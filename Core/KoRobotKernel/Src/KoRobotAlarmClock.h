#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "IKoRobotEvent.h"
#include "KoRobotLock.h"

// Measures a time-out from a start moment. One thread waits on it, another
// stops it (the answer came) or restarts it (the peer is still working).
class CKoRobotAlarmClock : public IKoRobotAlarmClock
{
public:
    static bool CreateInstance(IKoRobotAlarmClock** ppClock);

    ~CKoRobotAlarmClock() override;

    void ReStartRecord() override;
    void StartRecord(unsigned int nMilliseconds) override;
    void StopRecord() override;
    bool Wait() override;
    bool IsTimeOut(bool& bStopped) override;

private:
    // The steady clock on every platform: a step of the wall clock must
    // neither time out every pending request at once nor keep them waiting.
    typedef std::chrono::steady_clock KoClock;

    CKoRobotAlarmClock();
    CKoRobotAlarmClock(const CKoRobotAlarmClock&) = delete;
    CKoRobotAlarmClock& operator=(const CKoRobotAlarmClock&) = delete;

    bool _Init();
    bool _IsTimeOut();

    KoClock::time_point m_tpStart;
    // Atomic because the waiting thread reads it while the owner may start
    // the clock again.
    std::atomic<uint32_t> m_nTimeout;
    CKoRobotLock m_mutex;
    // Set = stopped, clear = running.
    IKoRobotEvent* m_pEvent;
};
