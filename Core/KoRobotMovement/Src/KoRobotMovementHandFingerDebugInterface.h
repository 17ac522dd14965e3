#pragma once

#include "KoRobotMovementMotorDebugBase.h"

class CKoRobotMovementTCPExecutor;

// Debug interface of one finger motor: the hand's address (group = hand
// type, motor 8) with the finger id as a one-byte prefix of every request.
class CKoRobotMovementHandFingerDebugInterface : public CKoRobotMovementMotorDebugBase
{
public:
    // Creating the interface reads the PID, motor, driver and limit registers.
    static bool CreateInstance(unsigned char byGroup, unsigned char byMotor, unsigned char byFingerId,
                               CKoRobotMovementTCPExecutor* pExecutor, IKoRobotMovementMotorDebugInterface** ppDebug,
                               bool bFill = true);

    static const SKoMotorDebugRegisters c_sRegisters;

private:
    CKoRobotMovementHandFingerDebugInterface();
    ~CKoRobotMovementHandFingerDebugInterface() override;
    bool _Init(unsigned char byGroup, unsigned char byMotor, unsigned char byFingerId,
               CKoRobotMovementTCPExecutor* pExecutor, bool bFill);

    // Finger tuning is logged in every mode, not only in debug mode.
    void _OnPIDRead(int nResult) override;
    void _OnLimitInfoRead(int nResult) override;
};
