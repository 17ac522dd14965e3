#pragma once

#include "KoRobotMovementMotorDebugBase.h"

class CKoRobotMovementTCPExecutor;

// Debug interface of a limb's joint motor (group = limb type, motor = joint index).
class CKoRobotMovementMotorDebugInterface : public CKoRobotMovementMotorDebugBase
{
public:
    // Creating the interface reads the PID, motor, driver and limit registers.
    static bool CreateInstance(unsigned char byGroup, unsigned char byMotor, CKoRobotMovementTCPExecutor* pExecutor,
                               IKoRobotMovementMotorDebugInterface** ppDebug);

    static const SKoMotorDebugRegisters c_sRegisters;

private:
    CKoRobotMovementMotorDebugInterface();
    ~CKoRobotMovementMotorDebugInterface() override;
    bool _Init(unsigned char byGroup, unsigned char byMotor, CKoRobotMovementTCPExecutor* pExecutor);
};
