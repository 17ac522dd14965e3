/*
 * Declares the head as a limb facade whose private constructor and destructor leave CreateInstance
 * as the only way to build it.
 */
#pragma once

#include "KoRobotMovementLimbsFacade.h"

// The head (limb type 3) with two joints.
class CKoRobotMovementHead : public CKoRobotMovementLimbsFacade<IKoRobotMovementHead>
{
public:
    static bool CreateInstance(CKoRobotMovementTCPExecutor* pExecutor, IKoRobotMovementHead** ppHead);

private:
    CKoRobotMovementHead();
    ~CKoRobotMovementHead() override;
    bool _Init(CKoRobotMovementTCPExecutor* pExecutor);
};
