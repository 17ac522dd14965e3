#pragma once

#include "IKoRobotEvent.h"
#include "KoRobotLock.h"

// Manual-reset event: stays set until someone resets it, and a set wakes
// every waiter.
class CKoRobotManualEvent : public IKoRobotEvent
{
public:
    static bool CreateInstance(bool bInitialState, IKoRobotEvent** ppEvent);

    ~CKoRobotManualEvent() override;

    void SetEvent() override;
    void ResetEvent() override;
    bool WaitEvent(unsigned int nMilliseconds) override;

private:
    CKoRobotManualEvent();
    CKoRobotManualEvent(const CKoRobotManualEvent&) = delete;
    CKoRobotManualEvent& operator=(const CKoRobotManualEvent&) = delete;

    bool _Init(bool bInitialState);

    CKoRobotLock m_mutex;
    CKoRobotCondition m_condition;
    bool m_bState;
};
