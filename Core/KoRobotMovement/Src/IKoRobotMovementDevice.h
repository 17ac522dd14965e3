#pragma once

#include <cstddef>

#include "IKoRobotMovementMotorDebugInterface.h"
#include "IKoUnknown.h"

// The device kinds of the robot, as GetDeviceType answers them.
enum EKoRobotMovementDeviceType : int
{
    EKoRobotMovementDeviceType_Control = 1,
    EKoRobotMovementDeviceType_Joint = 2,
    EKoRobotMovementDeviceType_Hand = 3,
    EKoRobotMovementDeviceType_HandFinger = 4,
};

class IKoRobotMovementDevice : public IKoUnknown
{
public:
    virtual int GetDeviceType() = 0;
    // Fills a 64-byte buffer with the firmware version text.
    virtual void GetVersion(char* szVersion) = 0;
    // Reads the device information again from the device.
    virtual void UpdateDevInfo() = 0;
    virtual int GetStatus(int* pnResult) = 0;
};

struct SKoRobotMovementMotorProperties;

class IKoRobotMovementMotorDevice : public IKoRobotMovementDevice
{
public:
    enum EKoRobotMovementMotorType : int
    {
        EKoRobotMovementMotorType_None = 0,
        EKoRobotMovementMotorType_Rotary = 1,  // degrees
        EKoRobotMovementMotorType_Linear = 2,  // millimetres
    };

    int GetDeviceType() override { return EKoRobotMovementDeviceType_Joint; }

    // The motor type and the limit range (degrees or millimetres) as the
    // controller reported them, read once per object. The kit checks no
    // value it sends against the range; what the range means is the
    // controller's.
    virtual SKoRobotMovementMotorProperties GetProperties() = 0;
    // Stores the motor's debug interface (with a reference) or null.
    virtual void QueryMotorDebugInterface(IKoRobotMovementMotorDebugInterface** ppDebug) = 0;
    // Writes 1 or 0 to the motor's enable register (a joint's register 1)
    // and waits for the answer. What an enabled or disabled motor does
    // (hold, brake, let go) is the robot's.
    virtual int Enable(bool bEnable) = 0;
    virtual bool IsEnable(int* pnResult) = 0;
    virtual int SetRelativePosition(double dDistance) = 0;
    virtual int SetAbsolutePosition(double dPosition) = 0;
    virtual double GetAbsolutePosition(int* pnResult) = 0;
    virtual int SetSpeed(double dSpeed) = 0;
    virtual double GetSpeed(int* pnResult) = 0;
    virtual int GoHome() = 0;
    virtual int SetAccelerate(double dAccelerate) = 0;
    virtual double GetAccelerate(int* pnResult) = 0;
    virtual int SetDecelerate(double dDecelerate) = 0;
    virtual double GetDecelerate(int* pnResult) = 0;
    // One write without data to the motor's stop register (a joint's
    // register 9, a finger's 2019), waiting for the answer like every write.
    // 0 means only that the controller took the request: how it stops, and
    // what the motor does afterwards, is the controller's. The kit keeps no
    // stopped state: later requests go out as before.
    virtual int EmergencyStop() = 0;
};

// Read across the library border by the machine application.
struct SKoRobotMovementMotorProperties
{
    IKoRobotMovementMotorDevice::EKoRobotMovementMotorType eMotorType;
    SKoRobotMovementRangeD sLimitRange;
    int nReserved;     // always 0
    int nMotorParam8;  // the motor parameters' 16-bit field at offset 8, zero-extended
};
static_assert(sizeof(SKoRobotMovementMotorProperties) == 32, "motor properties layout");
static_assert(offsetof(SKoRobotMovementMotorProperties, sLimitRange) == 8, "motor properties layout");
static_assert(offsetof(SKoRobotMovementMotorProperties, nReserved) == 24, "motor properties layout");
static_assert(offsetof(SKoRobotMovementMotorProperties, nMotorParam8) == 28, "motor properties layout");
