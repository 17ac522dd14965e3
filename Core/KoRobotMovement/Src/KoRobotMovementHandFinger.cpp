#include "KoRobotMovementHandFinger.h"

#include "KoRobotMovementDeviceUtils.h"
#include "KoRobotMovementHandDevice.h"
#include "KoRobotMovementHandFingerDebugInterface.h"
#include "KoRobotMovementTCPExecutor.h"

namespace
{
// Three pairs of operations share a register and differ by the payload:
// enable (int32) and go home (none), speed (double) and emergency stop
// (none), clear error (none) and the debug interface's minimum limit (double).
enum : unsigned short
{
    c_nRegAccelerate = 2008,
    c_nRegDecelerate = 2009,
    c_nRegCalibZero = 2013,
    c_nRegClearError = 2014,
    c_nRegStatus = 2015,
    c_nRegRelativePosition = 2016,
    c_nRegVersion = 2016,
    c_nRegAbsolutePosition = 2017,
    c_nRegEnable = 2018,
    c_nRegGoHome = 2018,
    c_nRegSpeed = 2019,
    c_nRegEmergencyStop = 2019,
    c_nRegOpenLoop = 2020,
    c_nRegBrake = 2021,
};
}  // namespace

CKoRobotMovementHandFinger::CKoRobotMovementHandFinger()
    : m_nFlags(0), m_pExecutor(nullptr), m_byHandType(255), m_byFingerId(0), m_pDebug(nullptr), m_sProperties()
{
}

CKoRobotMovementHandFinger::~CKoRobotMovementHandFinger()
{
    KoRefRelease(&m_pExecutor);
    KoRefRelease(&m_pDebug);
}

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
    if (pExecutor == nullptr)
        return false;
    m_pExecutor = pExecutor;
    KoRefAdd(m_pExecutor);
    m_byHandType = byHandType;
    m_byFingerId = byFingerId;
    m_nFlags = 0;
    return true;
}

int CKoRobotMovementHandFinger::_Set(unsigned short nRegister, const void* pData, unsigned int nLength)
{
    unsigned char byPrefix = m_byFingerId;
    return m_pExecutor->SetRegister(static_cast<EKoRobotMovementProtocolRegister>(nRegister), m_byHandType,
                                    c_byHandMotor, pData, nLength, true, &byPrefix, 1);
}

int CKoRobotMovementHandFinger::_Get(unsigned short nRegister, void* pData, unsigned int nLength, int* pnResult)
{
    unsigned char byPrefix = m_byFingerId;
    const int nResult = m_pExecutor->GetRegister(static_cast<EKoRobotMovementProtocolRegister>(nRegister),
                                                 m_byHandType, c_byHandMotor, pData, nLength, &byPrefix, 1);
    if (pnResult != nullptr)
        *pnResult = nResult;
    return nResult;
}

double CKoRobotMovementHandFinger::_GetDouble(unsigned short nRegister, int* pnResult)
{
    double dValue = 0.0;
    return _Get(nRegister, &dValue, sizeof(dValue), pnResult) == 0 ? dValue : 0.0;
}

int CKoRobotMovementHandFinger::_SetDouble(unsigned short nRegister, double dValue)
{
    return _Set(nRegister, &dValue, sizeof(dValue));
}

int CKoRobotMovementHandFinger::_SetInt(unsigned short nRegister, int32_t nValue)
{
    return _Set(nRegister, &nValue, sizeof(nValue));
}

void CKoRobotMovementHandFinger::_UpdateVersion(bool bForce)
{
    if ((m_nFlags & c_nFlagVersion) != 0 && !bForce)
        return;
    unsigned char byPrefix = m_byFingerId;
    KoRobotMovementDeviceUtils::ReadVersionText(m_pExecutor, c_nRegVersion, m_byHandType, c_byHandMotor, &byPrefix, 1,
                                                m_szVersion);
    m_nFlags |= c_nFlagVersion;
}

void CKoRobotMovementHandFinger::GetVersion(char* szVersion)
{
    std::lock_guard<std::mutex> lock(m_mutexFill);
    _UpdateVersion(false);
    KoRobotMovementDeviceUtils::CopyText(szVersion, KoRobotMovementDeviceUtils::c_nVersionBufferSize,
                                         m_szVersion.c_str());
}

void CKoRobotMovementHandFinger::UpdateDevInfo()
{
    std::lock_guard<std::mutex> lock(m_mutexFill);
    _UpdateVersion(true);
}

int CKoRobotMovementHandFinger::GetStatus(int* pnResult)
{
    int32_t nStatus = 0;
    return _Get(c_nRegStatus, &nStatus, sizeof(nStatus), pnResult) == 0 ? nStatus : -1;
}

void CKoRobotMovementHandFinger::_EnsureDebugInterface()
{
    if (m_pDebug == nullptr)
        CKoRobotMovementHandFingerDebugInterface::CreateInstance(m_byHandType, c_byHandMotor, m_byFingerId,
                                                                 m_pExecutor, &m_pDebug);
}

SKoRobotMovementMotorProperties CKoRobotMovementHandFinger::GetProperties()
{
    std::lock_guard<std::mutex> lock(m_mutexFill);
    if ((m_nFlags & c_nFlagProperties) != 0)
        return m_sProperties;
    _EnsureDebugInterface();
    if (m_pDebug != nullptr)
    {
        m_pDebug->GetLimitRange(m_sProperties.sLimitRange);
        SKoRobotMovementMotorParam sParam{};
        m_pDebug->GetMotorParam(sParam);
        m_sProperties.nReserved = 0;
        m_sProperties.nMotorParam8 = sParam.wValue8;
        // Fingers have no motor type of their own.
        m_sProperties.eMotorType = EKoRobotMovementMotorType_None;
    }
    m_nFlags |= c_nFlagProperties;
    return m_sProperties;
}

void CKoRobotMovementHandFinger::QueryMotorDebugInterface(IKoRobotMovementMotorDebugInterface** ppDebug)
{
    if (ppDebug == nullptr)
        return;
    std::lock_guard<std::mutex> lock(m_mutexFill);
    _EnsureDebugInterface();
    *ppDebug = m_pDebug;
    KoRefAdd(m_pDebug);
}

int CKoRobotMovementHandFinger::Enable(bool bEnable)
{
    return _SetInt(c_nRegEnable, bEnable ? 1 : 0);
}

bool CKoRobotMovementHandFinger::IsEnable(int* pnResult)
{
    int32_t nValue = 0;
    return _Get(c_nRegEnable, &nValue, sizeof(nValue), pnResult) == 0 && nValue != 0;
}

int CKoRobotMovementHandFinger::SetRelativePosition(double dDistance)
{
    return _SetDouble(c_nRegRelativePosition, dDistance);
}

int CKoRobotMovementHandFinger::SetAbsolutePosition(double dPosition)
{
    return _SetDouble(c_nRegAbsolutePosition, dPosition);
}

double CKoRobotMovementHandFinger::GetAbsolutePosition(int* pnResult)
{
    return _GetDouble(c_nRegAbsolutePosition, pnResult);
}

int CKoRobotMovementHandFinger::SetSpeed(double dSpeed)
{
    return _SetDouble(c_nRegSpeed, dSpeed);
}

double CKoRobotMovementHandFinger::GetSpeed(int* pnResult)
{
    return _GetDouble(c_nRegSpeed, pnResult);
}

int CKoRobotMovementHandFinger::GoHome()
{
    return _Set(c_nRegGoHome, nullptr, 0);
}

int CKoRobotMovementHandFinger::SetAccelerate(double dAccelerate)
{
    return _SetDouble(c_nRegAccelerate, dAccelerate);
}

double CKoRobotMovementHandFinger::GetAccelerate(int* pnResult)
{
    return _GetDouble(c_nRegAccelerate, pnResult);
}

int CKoRobotMovementHandFinger::SetDecelerate(double dDecelerate)
{
    return _SetDouble(c_nRegDecelerate, dDecelerate);
}

double CKoRobotMovementHandFinger::GetDecelerate(int* pnResult)
{
    return _GetDouble(c_nRegDecelerate, pnResult);
}

int CKoRobotMovementHandFinger::EmergencyStop()
{
    return _Set(c_nRegEmergencyStop, nullptr, 0);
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

int CKoRobotMovementHandFinger::ClearErrorStatus()
{
    return _Set(c_nRegClearError, nullptr, 0);
}

int CKoRobotMovementHandFinger::EnableCalibZero(bool bEnable)
{
    // The hand takes 0 as "calibrate zero on".
    return _SetInt(c_nRegCalibZero, bEnable ? 0 : 1);
}

int CKoRobotMovementHandFinger::SetOpenLoopControl(float fValue)
{
    return _Set(c_nRegOpenLoop, &fValue, sizeof(fValue));
}

float CKoRobotMovementHandFinger::GetOpenLoopControl(int* pnResult)
{
    float fValue = 0.0f;
    return _Get(c_nRegOpenLoop, &fValue, sizeof(fValue), pnResult) == 0 ? fValue : 0.0f;
}

int CKoRobotMovementHandFinger::EnableBrake(bool bEnable)
{
    return _SetInt(c_nRegBrake, bEnable ? 1 : 0);
}

bool CKoRobotMovementHandFinger::IsEnableBrake(int* pnResult)
{
    int32_t nValue = 0;
    return _Get(c_nRegBrake, &nValue, sizeof(nValue), pnResult) == 0 && nValue != 0;
}
