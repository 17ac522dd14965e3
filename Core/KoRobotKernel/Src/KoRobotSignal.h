#pragma once

#include <cstdint>

#include "IKoRobotSignal.h"
#if !defined(_WIN32)
#include "KoRobotLock.h"
#endif

// The creation pattern is shared; the body differs per platform (system
// events on Windows, a condition variable on Linux), each in its own file.
class CKoRobotSignal : public IKoRobotSignal
{
public:
    static bool CreateInstance(IKoRobotSignal** ppSignal);

    ~CKoRobotSignal() override;

    void Signal() override;
    void CanCel() override;
    void Reset() override;
    int Wait(unsigned int nMilliseconds) override;
    void ClearResource() override;

private:
    CKoRobotSignal();
    CKoRobotSignal(const CKoRobotSignal&) = delete;
    CKoRobotSignal& operator=(const CKoRobotSignal&) = delete;

    bool _Init();

#if defined(_WIN32)
    void* m_hSignalEvent;
    void* m_hCancelEvent;
#else
    // Raises the state from idle to nOutcome; the first outcome wins.
    void _Raise(int32_t nOutcome);

    CKoRobotLock m_mutex;
    CKoRobotCondition m_condition;
    // KO_SIGNAL_TIMEOUT while idle, else the outcome raised first.
    int32_t m_nState;
#endif
};
