#pragma once

#include <cstdint>
#include <vector>

#include "IKoRobotMovementDevice.h"
#include "IKoRobotMovementJoint.h"

enum EKoRobotMovementHandType : unsigned char
{
    EKoRobotMovementHandType_Right = 1,
    EKoRobotMovementHandType_Left = 2,
};

// Motor number of a hand and of its fingers.
const unsigned char c_byHandMotor = 8;
const int c_nHandFingerCount = 7;

// One finger motor of a hand, driven like a joint.
class IKoRobotMovementHandFinger : public IKoRobotMovementJoint
{
public:
    int GetDeviceType() override { return EKoRobotMovementDeviceType_HandFinger; }
};

class IKoRobotMovementHandDevice : public IKoRobotMovementDevice
{
public:
    // One preset pose stored in the hand.
    struct SKoRobotMovementPresetData
    {
        int16_t sPosition[7];  // finger id 1 first
        int16_t sExtra;        // kept with the pose, not interpreted
    };

    int GetDeviceType() override { return EKoRobotMovementDeviceType_Hand; }

    virtual unsigned char GetHandType() const = 0;
    // Fills a 256-byte buffer with the hand's name (UTF-8).
    virtual void GetName(char* szName) = 0;
    // Writes 1 or 0 to the hand's enable register (register 1 of motor 8)
    // and waits for the answer; what that does to the hand is the robot's.
    virtual int Enable(bool bEnable) = 0;
    virtual bool IsEnable(int* pnResult) = 0;
    virtual int GetFingerCount() = 0;
    // Index 0 is finger id 1; returns 1 when a finger is handed out.
    virtual int GetFinger(int nIndex, IKoRobotMovementHandFinger** ppFinger) = 0;
    virtual int EnableMark(bool bEnable) = 0;
    virtual bool IsEnableMark(int* pnResult) = 0;
    // The position and threshold arrays hold 7 values, finger id 1 first,
    // in the hand's own position units, sent and read unchanged (the machine
    // application's SetFingerPos converts its finger values into them).
    // A null array answers -16. bWait true waits for the controller's answer
    // (its code, or -6 after 5 s); false does not wait for it: 0 once the
    // request is sent, or the answer's code if it came within a millisecond.
    // Either way -7 (connection lost), -9 (no memory) and -20 (Profile.ini
    // does not list motor 8 of the hand's group) can come back.
    virtual int SetAbsolutePosition(short* pPositions, bool bWait) = 0;
    // -12 when the controller's answer holds fewer than 7 values.
    virtual int GetAbsolutePosition(short* pPositions) = 0;
    virtual int SetThreadhold(short* pThresholds) = 0;
    virtual int GetThreadhold(short* pThresholds) = 0;
    virtual int ClearErrorStatus() = 0;
    virtual int GoHome() = 0;
    // Register 9 of motor 8 of the hand's group, without data; waits for
    // the answer. 0 means only that the controller took the request; what
    // the hand then does is the controller's.
    virtual int EmergencyStop() = 0;
    virtual int SetOpenLoopControl(float fValue) = 0;
    virtual float GetOpenLoopControl(int* pnResult) = 0;
    virtual int EnableCalibZero(bool bEnable) = 0;
    virtual int SetPresetData(const std::vector<SKoRobotMovementPresetData>& vetPreset) = 0;
    // Appends the hand's presets to the vector.
    virtual int GetPresetData(std::vector<SKoRobotMovementPresetData>& vetPreset) = 0;
    virtual int ClearPresetData() = 0;
};
static_assert(sizeof(IKoRobotMovementHandDevice::SKoRobotMovementPresetData) == 16, "preset record layout");
