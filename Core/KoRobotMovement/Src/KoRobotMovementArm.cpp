/*
 * Builds an arm device. CreateInstance allocates it, and _Init stores the limb type and hands
 * joint setup, with eight joint slots, to the shared limb base over the given executor. A failed
 * setup releases the object and leaves null in *ppArm.
 */
#include "KoRobotMovementArm.h"

namespace
{
const unsigned int c_nArmJointSlots = 8;
}

CKoRobotMovementArm::CKoRobotMovementArm() : m_byLimbsType(255) {}

CKoRobotMovementArm::~CKoRobotMovementArm()
{
    _ReleaseLimbs();
}

bool CKoRobotMovementArm::CreateInstance(unsigned char byLimbsType, CKoRobotMovementTCPExecutor* pExecutor,
                                         IKoRobotMovementArm** ppArm)
{
    if (ppArm == nullptr)
        return false;
    CKoRobotMovementArm* pArm = KO_NEW CKoRobotMovementArm();
    // A null executor fails _Init, so the new arm is released and false comes back.
    if (pArm != nullptr && !pArm->_Init(byLimbsType, pExecutor))
        KoRefRelease(&pArm);
    *ppArm = pArm;
    return pArm != nullptr;
}

bool CKoRobotMovementArm::_Init(unsigned char byLimbsType, CKoRobotMovementTCPExecutor* pExecutor)
{
    if (pExecutor == nullptr)
        return false;
    m_byLimbsType = byLimbsType;
    return _InitLimbs(byLimbsType, c_nArmJointSlots, pExecutor);
}

unsigned char CKoRobotMovementArm::GetLimbsType()
{
    return m_byLimbsType;
}
