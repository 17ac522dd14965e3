#pragma once

#include "KoRobotMovementLimbsFacade.h"

// The waist (limb type 4) with three joints; the third is linear.
class CKoRobotMovementWaist : public CKoRobotMovementLimbsFacade<IKoRobotMovementWaist>
{
public:
    static bool CreateInstance(CKoRobotMovementTCPExecutor* pExecutor, IKoRobotMovementWaist** ppWaist);

private:
    CKoRobotMovementWaist();
    ~CKoRobotMovementWaist() override;
    bool _Init(CKoRobotMovementTCPExecutor* pExecutor);
};
