#pragma once

#include "IKoUnknown.h"
#include "KoRobotKernelDefine.h"

// Manual-reset event and alarm clock: every wait of the kit rests on them.

class IKoRobotEvent : public IKoUnknown
{
public:
    virtual ~IKoRobotEvent() {}
    virtual void SetEvent() = 0;
    virtual void ResetEvent() = 0;
    // One timed wait; returns the state found afterwards.
    virtual bool WaitEvent(unsigned int nMilliseconds) = 0;
};

class IKoRobotAlarmClock : public IKoUnknown
{
public:
    virtual ~IKoRobotAlarmClock() {}
    virtual void ReStartRecord() = 0;
    virtual void StartRecord(unsigned int nMilliseconds) = 0;
    virtual void StopRecord() = 0;
    // True when the clock was or became stopped, false on time-out.
    virtual bool Wait() = 0;
    // bStopped receives whether the clock is stopped; returns whether a
    // running clock has passed its time-out.
    virtual bool IsTimeOut(bool& bStopped) = 0;
};

KO_ROBOT_KERNEL_API bool KoCreateRobotManualEvent(bool bInitialState, IKoRobotEvent** ppEvent);
KO_ROBOT_KERNEL_API bool KoCreateRobotAlarmClock(IKoRobotAlarmClock** ppClock);
