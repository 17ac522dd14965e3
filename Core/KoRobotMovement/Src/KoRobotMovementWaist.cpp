/*
 * Builds the waist through a two-step factory. The object is created, then set up by _InitLimbs as
 * the waist limb type with four joint slots. A failed setup releases it, and the factory then
 * returns false.
 */
#include "KoRobotMovementWaist.h"

namespace
{
const unsigned int c_nWaistJointSlots = 4;
}

CKoRobotMovementWaist::CKoRobotMovementWaist() {}

CKoRobotMovementWaist::~CKoRobotMovementWaist()
{
    _ReleaseLimbs();
}

bool CKoRobotMovementWaist::CreateInstance(CKoRobotMovementTCPExecutor* pExecutor, IKoRobotMovementWaist** ppWaist)
{
    if (ppWaist == nullptr)
        return false;
    CKoRobotMovementWaist* pWaist = KO_NEW CKoRobotMovementWaist();
    // A failed _Init releases the object and nulls pWaist, so the caller receives null.
    if (pWaist != nullptr && !pWaist->_Init(pExecutor))
        KoRefRelease(&pWaist);
    *ppWaist = pWaist;
    return pWaist != nullptr;
}

bool CKoRobotMovementWaist::_Init(CKoRobotMovementTCPExecutor* pExecutor)
{
    return _InitLimbs(EKoRobotMovementLimbsType_Waist, c_nWaistJointSlots, pExecutor);
}
