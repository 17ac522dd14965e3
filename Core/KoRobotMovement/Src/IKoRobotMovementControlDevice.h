#pragma once

#include "IKoRobotMemoryBlock.h"
#include "IKoRobotMovementDevice.h"
#include "IKoUnknown.h"

// Implemented by the host; called on the connection's receive thread. A
// callback must return quickly, must not register or unregister control
// debug callbacks and must not make requests that wait for an answer.
class IKoRobotMovementControlDebugCallBack
{
public:
    virtual ~IKoRobotMovementControlDebugCallBack() {}
    // The block is the frame's payload; keep a reference to hold it longer.
    virtual void OnCanDebugData(unsigned char byGroup, unsigned char byMotor, IKoRobotMemoryBlock* pData) = 0;
    // Points at the first value; the 32-bit count stands just before it.
    virtual void OnDebugValues(int* pValues) = 0;
};

class IKoRobotMovementControlDebugInterface : public IKoUnknown
{
public:
    virtual int SendCanDebugData(unsigned int nGroup, unsigned int nMotor, void* pData, unsigned int nLength) = 0;
    virtual void RegisterCanDebugCB(IKoRobotMovementControlDebugCallBack* pCallBack) = 0;
    virtual void UnRegisterCanDebugCB(IKoRobotMovementControlDebugCallBack* pCallBack) = 0;
};

// The motion controller itself (group 0, motor 0).
class IKoRobotMovementControlDevice : public IKoRobotMovementDevice
{
public:
    int GetDeviceType() override { return EKoRobotMovementDeviceType_Control; }

    virtual int GetVersionCode() const = 0;
    virtual int SetCallBackInterval(unsigned int nInterval) = 0;
    virtual int GetCallBackInterval(int* pnResult) = 0;
    virtual int SetDebugCode(unsigned int nCode) = 0;
    virtual bool QueryDebugInterface(IKoRobotMovementControlDebugInterface** ppDebug) = 0;
};
