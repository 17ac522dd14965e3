#pragma once

#include "KoRobotMovementMotorDebugBase.h"

class CKoRobotMovementTCPExecutor;

// Debug interface of a limb's joint motor (group = limb type, motor = joint index).
class CKoRobotMovementMotorDebugInterface : public CKoRobotMovementMotorDebugBase
{
public:
    // Creating the interface reads the PID, motor, driver and limit
    // registers, unless bFill is false: the creator then sends them.
    static bool CreateInstance(unsigned char byGroup, unsigned char byMotor, CKoRobotMovementTCPExecutor* pExecutor,
                               IKoRobotMovementMotorDebugInterface** ppDebug, bool bFill = true);

    static const SKoMotorDebugRegisters c_sRegisters;

private:
    CKoRobotMovementMotorDebugInterface();
    ~CKoRobotMovementMotorDebugInterface() override;
    bool _Init(unsigned char byGroup, unsigned char byMotor, CKoRobotMovementTCPExecutor* pExecutor, bool bFill);
};
