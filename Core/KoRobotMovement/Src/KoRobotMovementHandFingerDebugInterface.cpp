/*
 * Builds the debug interface of one finger motor. CreateInstance runs _Init, which attaches the
 * motor debug base to the given group and motor, with the finger id as a one-byte prefix and bFill
 * passed on. The base then uses c_sRegisters for its register numbers. The two overridden hooks
 * log the result of the PID and limit reads at level 3.
 */
#include "KoRobotMovementHandFingerDebugInterface.h"

#include "KoRobotLogUtils.h"

// Several of these numbers are also used by the finger's own register table, for example 2017 for
// the absolute position.
const SKoMotorDebugRegisters CKoRobotMovementHandFingerDebugInterface::c_sRegisters = {
    2006,  // limit information
    2007,  // PID
    2010,  // driver parameters
    2011,  // motor parameters
    2012,  // zero
    2014,  // minimum limit
    2015,  // maximum limit
    2017,  // current absolute position
};

CKoRobotMovementHandFingerDebugInterface::CKoRobotMovementHandFingerDebugInterface()
    : CKoRobotMovementMotorDebugBase(c_sRegisters)
{
}

CKoRobotMovementHandFingerDebugInterface::~CKoRobotMovementHandFingerDebugInterface() {}

// A null ppDebug returns false. If _Init fails, the object is released and *ppDebug receives the
// null pointer.
bool CKoRobotMovementHandFingerDebugInterface::CreateInstance(unsigned char byGroup, unsigned char byMotor,
                                                              unsigned char byFingerId,
                                                              CKoRobotMovementTCPExecutor* pExecutor,
                                                              IKoRobotMovementMotorDebugInterface** ppDebug, bool bFill)
{
    if (ppDebug == nullptr)
        return false;
    CKoRobotMovementHandFingerDebugInterface* pDebug = KO_NEW CKoRobotMovementHandFingerDebugInterface();
    if (pDebug != nullptr && !pDebug->_Init(byGroup, byMotor, byFingerId, pExecutor, bFill))
        KoRefRelease(&pDebug);
    *ppDebug = pDebug;
    return pDebug != nullptr;
}

bool CKoRobotMovementHandFingerDebugInterface::_Init(unsigned char byGroup, unsigned char byMotor,
                                                     unsigned char byFingerId, CKoRobotMovementTCPExecutor* pExecutor,
                                                     bool bFill)
{
    return _Attach(byGroup, byMotor, &byFingerId, 1, pExecutor, bFill);
}

void CKoRobotMovementHandFingerDebugInterface::_OnPIDRead(int nResult)
{
    KoRobotLogUtils::PrintLog(3, "Get PID Param: %d   ...", nResult);
}

void CKoRobotMovementHandFingerDebugInterface::_OnLimitInfoRead(int nResult)
{
    KoRobotLogUtils::PrintLog(3, "Update Limit Info: %d   ...", nResult);
}
