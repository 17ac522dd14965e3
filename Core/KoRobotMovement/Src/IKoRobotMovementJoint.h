#pragma once

#include "IKoRobotMovementDevice.h"

class IKoRobotMovementLimbs;

// One joint motor of a limb; the hand finger offers the same interface.
class IKoRobotMovementJoint : public IKoRobotMovementMotorDevice
{
public:
    // The joint index within its limb (1..7); 0 for a finger.
    virtual unsigned char GetRobotJointType() = 0;
    // The owning limb, without a reference; null for a finger.
    virtual IKoRobotMovementLimbs* GetParent() = 0;
    // Fills a 256-byte buffer with the joint's name (UTF-8).
    virtual void GetName(char* szName) = 0;
    virtual int ClearErrorStatus() = 0;
    virtual int EnableCalibZero(bool bEnable) = 0;
    virtual int SetOpenLoopControl(float fValue) = 0;
    virtual float GetOpenLoopControl(int* pnResult) = 0;
    virtual int EnableBrake(bool bEnable) = 0;
    virtual bool IsEnableBrake(int* pnResult) = 0;
};
