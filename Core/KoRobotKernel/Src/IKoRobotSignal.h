#pragma once

#include "IKoUnknown.h"
#include "KoRobotKernelDefine.h"

// Lets one thread wait, with a time-out, for either of two outcomes raised
// by another thread: a signal (the awaited thing happened) or a cancel (give
// up waiting).
class IKoRobotSignal : public IKoUnknown
{
public:
    // Results of Wait.
    enum
    {
        KO_SIGNAL_WAIT_FAILED = 0,
        KO_SIGNAL_SIGNALLED = 1,
        KO_SIGNAL_CANCELLED = 2,
        KO_SIGNAL_TIMEOUT = 3
    };

    virtual ~IKoRobotSignal() {}
    virtual void Signal() = 0;
    virtual void CanCel() = 0;
    // Returns the signal to idle, ready for the next outcome.
    virtual void Reset() = 0;
    // Waits up to nMilliseconds for an outcome; returns one of the results
    // above. An outcome stays raised until Reset or ClearResource.
    virtual int Wait(unsigned int nMilliseconds) = 0;
    virtual void ClearResource() = 0;
};

KO_ROBOT_KERNEL_API bool KoCreateRobotSignal(IKoRobotSignal** ppSignal);
