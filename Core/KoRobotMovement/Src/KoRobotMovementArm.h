/*
 * Declares the arm device, built only through CreateInstance because its constructor and
 * destructor are private. It keeps the limb type given at creation, which reads 255 until _Init
 * stores it.
 */
#pragma once

#include "KoRobotMovementLimbsFacade.h"

// An arm (limb type 1 or 2) with seven joints.
class CKoRobotMovementArm : public CKoRobotMovementLimbsFacade<IKoRobotMovementArm>
{
public:
    static bool CreateInstance(unsigned char byLimbsType, CKoRobotMovementTCPExecutor* pExecutor,
                               IKoRobotMovementArm** ppArm);

    unsigned char GetLimbsType() override;

private:
    CKoRobotMovementArm();
    ~CKoRobotMovementArm() override;
    bool _Init(unsigned char byLimbsType, CKoRobotMovementTCPExecutor* pExecutor);

    unsigned char m_byLimbsType;
};
