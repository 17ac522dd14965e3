/*
 * Builds a leg facade. CreateInstance refuses a null executor, records the limb type and hands
 * construction to the facade base with five slots: slot 0 stays empty and slots 1 to 4 hold the
 * joints. The destructor releases those parts through _ReleaseLimbs.
 */
#include "KoRobotMovementLeg.h"

namespace
{
const unsigned int c_nLegJointSlots = 5;
}

// 255 is outside every limb-type table, so the leg has no valid type until _Init sets one.
CKoRobotMovementLeg::CKoRobotMovementLeg() : m_byLimbsType(255) {}

CKoRobotMovementLeg::~CKoRobotMovementLeg()
{
    _ReleaseLimbs();
}

bool CKoRobotMovementLeg::CreateInstance(unsigned char byLimbsType, CKoRobotMovementTCPExecutor* pExecutor,
                                         IKoRobotMovementLeg** ppLeg)
{
    if (ppLeg == nullptr)
        return false;
    CKoRobotMovementLeg* pLeg = KO_NEW CKoRobotMovementLeg();
    if (pLeg != nullptr && !pLeg->_Init(byLimbsType, pExecutor))
        KoRefRelease(&pLeg);
    *ppLeg = pLeg;
    return pLeg != nullptr;
}

bool CKoRobotMovementLeg::_Init(unsigned char byLimbsType, CKoRobotMovementTCPExecutor* pExecutor)
{
    if (pExecutor == nullptr)
        return false;
    m_byLimbsType = byLimbsType;
    return _InitLimbs(byLimbsType, c_nLegJointSlots, pExecutor);
}

unsigned char CKoRobotMovementLeg::GetLimbsType()
{
    return m_byLimbsType;
}
