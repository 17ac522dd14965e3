/*
 * Declares the plain records that the motor debug interface reads and writes, and the interface
 * itself. The static_asserts pin each record's size and field offsets, so a build whose layout
 * differs from the byte images that travel to the motor fails to compile instead of sending
 * shifted fields.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "IKoUnknown.h"

// Service access to the tuning data of one motor: PID coefficients, motor and
// driver parameters, limits and zero. The motor and driver records are byte
// images that travel unchanged between the host and the motor.

struct SKoRobotMovementRangeD
{
    double dMin;
    double dMax;
};
// The same range type is the limit range that IKoRobotMovementMotorDevice::GetProperties reports.
static_assert(sizeof(SKoRobotMovementRangeD) == 16, "range record is two doubles");

struct SKoRobotMovementPIDParamF
{
    float fParam[9];
    unsigned char byFlag;
};
// Nine floats take 36 bytes and the flag byte sits at 36; alignment pads the record to 40.
static_assert(sizeof(SKoRobotMovementPIDParamF) == 40, "PID record is 40 bytes on the wire");
static_assert(offsetof(SKoRobotMovementPIDParamF, byFlag) == 36, "PID flag byte follows the nine floats");

#pragma pack(push, 1)
// Packed to 1 byte, so the 32-bit field starts at offset 1 with no gap: 1 + 4 = 5, three bytes to
// 8, two bytes to 10, two more to 12, and the float to 16.
struct SKoRobotMovementMotorParam
{
    unsigned char byValue0;
    uint32_t nValue1;
    unsigned char byValue5;
    unsigned char byValue6;
    unsigned char byValue7;
    // The motor properties' nMotorParam8 is this field, zero-extended to int.
    uint16_t wValue8;
    unsigned char byValue10;
    unsigned char byValue11;
    float fValue12;
};

struct SKoRobotMovementDriveParam
{
    unsigned char byParam[10];
};
#pragma pack(pop)
static_assert(sizeof(SKoRobotMovementMotorParam) == 16, "motor parameters are 16 bytes without gaps");
static_assert(offsetof(SKoRobotMovementMotorParam, nValue1) == 1, "motor parameter layout");
static_assert(offsetof(SKoRobotMovementMotorParam, byValue5) == 5, "motor parameter layout");
static_assert(offsetof(SKoRobotMovementMotorParam, wValue8) == 8, "motor parameter layout");
static_assert(offsetof(SKoRobotMovementMotorParam, byValue10) == 10, "motor parameter layout");
static_assert(offsetof(SKoRobotMovementMotorParam, fValue12) == 12, "motor parameter layout");
static_assert(sizeof(SKoRobotMovementDriveParam) == 10, "driver parameters are 10 bytes");

class IKoRobotMovementMotorDebugInterface : public IKoUnknown
{
public:
    virtual int SetPID(const SKoRobotMovementPIDParamF& sParam) = 0;
    virtual int GetPID(SKoRobotMovementPIDParamF& sParam) = 0;
    virtual int SetMotorParam(const SKoRobotMovementMotorParam& sParam) = 0;
    virtual int GetMotorParam(SKoRobotMovementMotorParam& sParam) = 0;
    virtual int SetDriverParam(const SKoRobotMovementDriveParam& sParam) = 0;
    virtual int GetDriverParam(SKoRobotMovementDriveParam& sParam) = 0;
    virtual int SetZero() = 0;
    virtual int SetMinLimit() = 0;
    virtual int SetMaxLimit() = 0;
    virtual int GetLimitRange(SKoRobotMovementRangeD& sRange) = 0;
    virtual int SetLimitRange(const SKoRobotMovementRangeD& sRange) = 0;
    virtual double GetZeroPos() = 0;
};
