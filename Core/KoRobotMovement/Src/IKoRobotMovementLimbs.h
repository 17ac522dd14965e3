#pragma once

#include <cstddef>
#include <cstdint>

#include "IKoRobotMovementJoint.h"
#include "IKoUnknown.h"

// Limb types; the value is also the group byte of the limb's frames. The
// protocol fixes the kind of limb, not its side: which arm is 1 and which
// leg is 5 is the controller's numbering.
enum EKoRobotMovementLimbsType : unsigned char
{
    EKoRobotMovementLimbsType_None = 0,
    EKoRobotMovementLimbsType_Arm1 = 1,
    EKoRobotMovementLimbsType_Arm2 = 2,
    EKoRobotMovementLimbsType_Head = 3,
    EKoRobotMovementLimbsType_Waist = 4,
    EKoRobotMovementLimbsType_Leg5 = 5,
    EKoRobotMovementLimbsType_Leg6 = 6,
};

// Motor number that addresses a whole limb.
const unsigned char c_byLimbsMotor = 255;

// Per-joint values in degrees or millimetres (by the joint's motor type).
// SKoRobotMovementPV is also the record of the joint-position report.
struct SKoRobotMovementPV
{
    float fPosition;
    float fVelocity;
};
static_assert(sizeof(SKoRobotMovementPV) == 8, "joint-position report record is 8 bytes");

struct SKoRobotMovementPVA
{
    float fPosition;
    float fVelocity;
    float fAcceleration;
};
static_assert(sizeof(SKoRobotMovementPVA) == 12, "trajectory point is 12 bytes on the wire");
static_assert(offsetof(SKoRobotMovementPVA, fAcceleration) == 8, "trajectory point layout");

// The first two values of a joint's work record, passed through unchanged.
struct SKoRobotMotorWorkData
{
    uint32_t nValue0;
    uint32_t nValue1;
};
static_assert(sizeof(SKoRobotMotorWorkData) == 8, "work data record layout");

struct SKoRobotMotorAlarmData
{
    int32_t nIndex;  // position of the joint in the limb's slice, 0 for its first joint
    int16_t sAlarmCode;
};
static_assert(offsetof(SKoRobotMotorAlarmData, sAlarmCode) == 4, "alarm record layout");
static_assert(sizeof(SKoRobotMotorAlarmData) == 8, "alarm record layout");

class IKoRobotMovementLimbs;

// Implemented by the user of the library; called on the connection's receive
// thread. A callback must not register or unregister listeners of the same
// limb and should not make requests that wait for an answer.
class IKoRobotMovementLimbsDataListener
{
public:
    // The records point into the received report; the listener may change them in place.
    virtual void OnOutputJointPos(IKoRobotMovementLimbs* pLimbs, SKoRobotMovementPV* pData, unsigned int nCount) = 0;
    virtual void OnStatusChange(IKoRobotMovementLimbs* pLimbs, unsigned int nStatus) = 0;
    virtual void OnOutputWorkData(IKoRobotMovementLimbs* pLimbs, const SKoRobotMotorWorkData* pData,
                                  unsigned int nCount) = 0;
    virtual void OnJointAlarm(IKoRobotMovementLimbs* pLimbs, const SKoRobotMotorAlarmData* pData,
                              unsigned int nCount) = 0;

protected:
    ~IKoRobotMovementLimbsDataListener() {}
};

class IKoRobotMovementLimbs : public IKoUnknown
{
public:
    virtual unsigned char GetLimbsType() = 0;
    virtual void RegisterListener(IKoRobotMovementLimbsDataListener* pListener) = 0;
    virtual void UnRegisterListener(IKoRobotMovementLimbsDataListener* pListener) = 0;
    virtual int Enable(bool bEnable) = 0;
    virtual bool IsEnable(int* pnResult) = 0;
    virtual int GetJointCount() = 0;
    virtual int GetJoint(unsigned char byIndex, IKoRobotMovementJoint** ppJoint) = 0;
    // true (from creation; the machine application never changes it): points
    // go to register 201, false: to 202. Whether a controller takes them as
    // absolute positions or as steps is its own; the simulated controller
    // takes both as absolute positions.
    virtual int SetPositionType(bool bType) = 0;
    // The wait-for-end signal, on from creation: while on, BeginSendPVData
    // sends the flag word 0 and EndSendPVData the end value 1, which asks the
    // controller to signal the end of the trajectory; while off, 2 and 0.
    // Sends nothing itself.
    virtual void EnableWaitPVTEndSignal(bool bEnable) = 0;
    virtual bool IsEnableWaitPVTEndSignal() = 0;
    // The streaming commands. Each is one register write of motor 255 of the
    // limb's group and waits for the controller's answer (5 s, given again
    // by each working notice the controller sends for it); the result is the
    // answer's code, or -6 (no answer), -7 (connection lost or library shut
    // down), -9 (no memory), -20 (Profile.ini does not list motor 255 of the
    // group).
    // nCount: the number of points the caller is about to send, passed on
    // as a signed 32-bit number; it is checked against nothing.
    virtual int BeginSendPVData(int nCount) = 0;
    // One point of the limb: nCount records (up to 65536), in degrees or
    // millimetres (per second, per second squared) by each joint's motor
    // type, copied unchanged; the limb does not compare nCount with its
    // joint count. nValue is the caller's 64-bit value, copied unchanged to
    // the head of the command; the kit gives it no meaning. -18 for more
    // than 65536 records or a NaN or infinite value (nothing is sent), -16
    // for a null pPoints with nCount above 0.
    virtual int SendPVData(unsigned long long nValue, SKoRobotMovementPVA* pPoints, unsigned int nCount) = 0;
    virtual int EndSendPVData() = 0;
    // Register 203 of motor 255 of the limb's group, without data; waits and
    // answers like the commands above. 0 means only that the controller
    // took the request: how it stops the limb, and whether it then holds,
    // brakes or takes further points, is the controller's. The limb keeps
    // no stopped state: a stream goes on being sent as before.
    virtual int EmergencyStop() = 0;
};

class IKoRobotMovementArm : public IKoRobotMovementLimbs
{
};

class IKoRobotMovementHead : public IKoRobotMovementLimbs
{
public:
    unsigned char GetLimbsType() override { return EKoRobotMovementLimbsType_Head; }
};

class IKoRobotMovementWaist : public IKoRobotMovementLimbs
{
public:
    unsigned char GetLimbsType() override { return EKoRobotMovementLimbsType_Waist; }
};

class IKoRobotMovementLeg : public IKoRobotMovementLimbs
{
};
