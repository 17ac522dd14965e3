#pragma once

#include <cstddef>

#include "IKoRobotMovementControlDevice.h"
#include "IKoRobotMovementHandDevice.h"
#include "IKoRobotMovementJoint.h"
#include "IKoRobotMovementLimbs.h"

// One joint's value at the machine application's interface: radians for a
// rotary joint, metres for a linear one, and their per-second forms. Arrays
// hold one entry per joint, joint 1 first.
struct SKoQMRobotJointTrajectoryPoint
{
    double dPosition;
    double dVelocity;
    double dAcceleration;
    double dReserved;  // neither read nor written by the library
};
static_assert(sizeof(SKoQMRobotJointTrajectoryPoint) == 32, "trajectory point layout");
static_assert(offsetof(SKoQMRobotJointTrajectoryPoint, dVelocity) == 8, "trajectory point layout");
static_assert(offsetof(SKoQMRobotJointTrajectoryPoint, dAcceleration) == 16, "trajectory point layout");
static_assert(offsetof(SKoQMRobotJointTrajectoryPoint, dReserved) == 24, "trajectory point layout");

// Implemented by the host. Called on the connection's receive thread with one
// limb's joint positions and velocities in radians or metres (per second);
// it must not call operations that wait for the controller's answer.
class IKoQMRobotMachineAppCB
{
public:
    virtual void OnOutputJointPos(unsigned char byLimbsType, SKoRobotMovementPV* pData, unsigned int nCount) = 0;

protected:
    ~IKoQMRobotMachineAppCB() {}
};

// The machine application. Not counted: it lives until the process ends and
// the host never deletes it. Limb types 1 and 2 are the arms, 3 the head, 4
// the waist, 5 and 6 the legs; results are movement result codes (0 success,
// -16 missing device, -17 null argument, -2 bad point count, -1000 start
// time-out).
class IKoQMRobotMachineApp
{
public:
    // Starts the movement library and waits up to nTimeOutMs for its devices.
    virtual int Start(unsigned int nTimeOutMs) = 0;
    virtual int Stop() = 0;
    virtual int BeginPV(unsigned char byLimbsType, int nCount) = 0;
    // One point per joint, joint 1 first; nValue is passed through to the controller.
    virtual int PushPV(unsigned char byLimbsType, unsigned long long nValue, SKoQMRobotJointTrajectoryPoint* pPoints,
                       unsigned int nCount, bool bRaw) = 0;
    virtual int EndPV(unsigned char byLimbsType, bool bWait) = 0;
    // nCount: the array's size in, the limb's joint count out.
    virtual int GetCurPV(unsigned char byLimbsType, SKoQMRobotJointTrajectoryPoint* pPoints, unsigned int& nCount) = 0;
    // Seven finger values; bLeft picks the left hand (2), else the right hand (1).
    virtual int SetFingerPos(bool bLeft, double* pValues, bool bWait) = 0;
    virtual int GetFingerPos(bool bLeft, double* pValues) = 0;
    // Hands out the control device without a reference: do not release it.
    virtual int QueryCtrlMovement(IKoRobotMovementControlDevice** ppControl) = 0;
    // Hands out the joint with a reference for the caller.
    virtual int QueryMovementJoint(unsigned char byLimbsType, unsigned char byJoint, IKoRobotMovementJoint** ppJoint) = 0;
    // Hands out hand 1 or 2 without a reference: do not release it.
    virtual int QueryHandMovementJoint(unsigned char byHandType, IKoRobotMovementHandDevice** ppHand) = 0;
    // Null switches the callback off.
    virtual void RegisterCB(IKoQMRobotMachineAppCB* pCallBack) = 0;

protected:
    ~IKoQMRobotMachineApp() {}
};
