#pragma once

#include "IKoRobotMovementHandDevice.h"
#include "KoRobotMovementMotorDeviceBase.h"

class CKoRobotMovementTCPExecutor;

// One finger motor of a hand: requests go to the hand (group = hand type,
// motor 8) with the finger id as a one-byte prefix in front of the data.
class CKoRobotMovementHandFinger : public CKoRobotMovementMotorDeviceBase<IKoRobotMovementHandFinger>
{
public:
    static bool CreateInstance(unsigned char byHandType, unsigned char byFingerId, CKoRobotMovementTCPExecutor* pExecutor,
                               IKoRobotMovementHandFinger** ppFinger);

    unsigned char GetRobotJointType() override;
    IKoRobotMovementLimbs* GetParent() override;
    void GetName(char* szName) override;

    static const SKoMotorDeviceRegisters c_sRegisters;

private:
    CKoRobotMovementHandFinger();
    ~CKoRobotMovementHandFinger() override;
    bool _Init(unsigned char byHandType, unsigned char byFingerId, CKoRobotMovementTCPExecutor* pExecutor);

    // Fingers have no motor type of their own: the base's "none" stands.
    void _CreateDebugInterface(IKoRobotMovementMotorDebugInterface** ppDebug, bool bFill) override;

    unsigned char m_byHandType;
    unsigned char m_byFingerId;
};
