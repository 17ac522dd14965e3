#include "KoRobotMovementHandFinger.h"

#include "KoRobotMovementDeviceUtils.h"
#include "KoRobotMovementHandDevice.h"
#include "KoRobotMovementHandFingerDebugInterface.h"

// Three pairs of operations share a register and differ by the payload:
// enable (int32) and go home (none), speed (double) and emergency stop
// (none), clear error (none) and the debug interface's minimum limit (double).
const SKoMotorDeviceRegisters CKoRobotMovementHandFinger::c_sRegisters = {
    2018,  // enable
    2017,  // absolute position
    2016,  // relative position
    2019,  // speed
    2018,  // go home
    2015,  // status
    2016,  // version
    2019,  // emergency stop
    2008,  // acceleration
    2009,  // deceleration
    2014,  // clear error
    2013,  // calibrate zero
    2020,  // open-loop control
    2021,  // brake
};

CKoRobotMovementHandFinger::CKoRobotMovementHandFinger()
    : CKoRobotMovementMotorDeviceBase(c_sRegisters), m_byHandType(255), m_byFingerId(0)
{
}

CKoRobotMovementHandFinger::~CKoRobotMovementHandFinger() {}

bool CKoRobotMovementHandFinger::CreateInstance(unsigned char byHandType, unsigned char byFingerId,
                                                CKoRobotMovementTCPExecutor* pExecutor,
                                                IKoRobotMovementHandFinger** ppFinger)
{
    if (ppFinger == nullptr)
        return false;
    CKoRobotMovementHandFinger* pFinger = KO_NEW CKoRobotMovementHandFinger();
    if (pFinger != nullptr && !pFinger->_Init(byHandType, byFingerId, pExecutor))
        KoRefRelease(&pFinger);
    *ppFinger = pFinger;
    return pFinger != nullptr;
}

bool CKoRobotMovementHandFinger::_Init(unsigned char byHandType, unsigned char byFingerId,
                                       CKoRobotMovementTCPExecutor* pExecutor)
{
    if (!_Attach(byHandType, c_byHandMotor, &byFingerId, 1, pExecutor))
        return false;
    m_byHandType = byHandType;
    m_byFingerId = byFingerId;
    return true;
}

void CKoRobotMovementHandFinger::_CreateDebugInterface(IKoRobotMovementMotorDebugInterface** ppDebug, bool bFill)
{
    CKoRobotMovementHandFingerDebugInterface::CreateInstance(m_byHandType, c_byHandMotor, m_byFingerId,
                                                             m_sAddress.GetExecutor(), ppDebug, bFill);
}

unsigned char CKoRobotMovementHandFinger::GetRobotJointType()
{
    return 0;
}

IKoRobotMovementLimbs* CKoRobotMovementHandFinger::GetParent()
{
    return nullptr;
}

void CKoRobotMovementHandFinger::GetName(char* szName)
{
    const char* szText = m_byFingerId < 8 ? c_FingerName[m_byFingerId] : c_FingerName[0];
    KoRobotMovementDeviceUtils::CopyText(szName, KoRobotMovementDeviceUtils::c_nNameBufferSize, szText);
}
