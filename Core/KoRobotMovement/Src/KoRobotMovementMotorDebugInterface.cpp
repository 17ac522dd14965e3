/*
 * Binds the shared motor debug logic to a joint's register numbers and builds instances through a
 * factory that releases an object whose attach failed.
 */
#include "KoRobotMovementMotorDebugInterface.h"

// The entries follow SKoMotorDebugRegisters field order: limits, PID, driver, motor, zero, min,
// max, position.
const SKoMotorDebugRegisters CKoRobotMovementMotorDebugInterface::c_sRegisters = {
    5,   // limit information
    12,  // PID
    13,  // driver parameters
    14,  // motor parameters
    15,  // zero
    16,  // minimum limit
    17,  // maximum limit
    2,   // current absolute position
};

CKoRobotMovementMotorDebugInterface::CKoRobotMovementMotorDebugInterface()
    : CKoRobotMovementMotorDebugBase(c_sRegisters)
{
}

CKoRobotMovementMotorDebugInterface::~CKoRobotMovementMotorDebugInterface() {}

// A failed _Init releases the object, so *ppDebug ends null and the result is false.
bool CKoRobotMovementMotorDebugInterface::CreateInstance(unsigned char byGroup, unsigned char byMotor,
                                                         CKoRobotMovementTCPExecutor* pExecutor,
                                                         IKoRobotMovementMotorDebugInterface** ppDebug, bool bFill)
{
    if (ppDebug == nullptr)
        return false;
    CKoRobotMovementMotorDebugInterface* pDebug = KO_NEW CKoRobotMovementMotorDebugInterface();
    if (pDebug != nullptr && !pDebug->_Init(byGroup, byMotor, pExecutor, bFill))
        KoRefRelease(&pDebug);
    *ppDebug = pDebug;
    return pDebug != nullptr;
}

// No prefix bytes means the address names a joint.
bool CKoRobotMovementMotorDebugInterface::_Init(unsigned char byGroup, unsigned char byMotor,
                                                CKoRobotMovementTCPExecutor* pExecutor, bool bFill)
{
    return _Attach(byGroup, byMotor, nullptr, 0, pExecutor, bFill);
}
