/*
 * Declares the leg facade. It is built only through CreateInstance, which hands out an
 * IKoRobotMovementLeg. GetLimbsType reports the type given at creation.
 */
#pragma once

#include "KoRobotMovementLimbsFacade.h"

// A leg (limb type 5 or 6) with four joints.
class CKoRobotMovementLeg : public CKoRobotMovementLimbsFacade<IKoRobotMovementLeg>
{
public:
    static bool CreateInstance(unsigned char byLimbsType, CKoRobotMovementTCPExecutor* pExecutor,
                               IKoRobotMovementLeg** ppLeg);

    unsigned char GetLimbsType() override;

private:
    CKoRobotMovementLeg();
    ~CKoRobotMovementLeg() override;
    bool _Init(unsigned char byLimbsType, CKoRobotMovementTCPExecutor* pExecutor);

    unsigned char m_byLimbsType;
};
