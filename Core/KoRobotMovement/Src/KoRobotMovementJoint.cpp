#include "KoRobotMovementJoint.h"

#include <cstring>

#include "KoRobotMovementDeviceUtils.h"
#include "KoRobotMovementMotorDebugInterface.h"
#include "KoRobotMovementTCPExecutor.h"

namespace
{
enum : unsigned short
{
    c_nRegEnable = 1,
    c_nRegAbsolutePosition = 2,
    c_nRegRelativePosition = 3,
    c_nRegSpeed = 4,
    c_nRegGoHome = 6,
    c_nRegStatus = 7,
    c_nRegVersion = 8,
    c_nRegEmergencyStop = 9,
    c_nRegAccelerate = 10,
    c_nRegDecelerate = 11,
    c_nRegClearError = 19,
    c_nRegCalibZero = 20,
    c_nRegOpenLoop = 21,
    c_nRegBrake = 22,
};

typedef IKoRobotMovementMotorDevice::EKoRobotMovementMotorType EMotorType;
const EMotorType N = IKoRobotMovementMotorDevice::EKoRobotMovementMotorType_None;
const EMotorType R = IKoRobotMovementMotorDevice::EKoRobotMovementMotorType_Rotary;
const EMotorType L = IKoRobotMovementMotorDevice::EKoRobotMovementMotorType_Linear;
}  // namespace

const char* const c_JointName[7][8] = {
    {"", "", "", "", "", "", "", ""},
    {"", "肩部左右", "肩部前后", "胳膊水平", "肘部弯曲", "小臂旋转", "手腕旋转", "手腕侧摆"},
    {"", "肩部左右", "肩部前后", "胳膊水平", "肘部弯曲", "小臂旋转", "手腕旋转", "手腕侧摆"},
    {"", "头部左右", "头部上下", "", "", "", "", ""},
    {"", "腰部左右", "腰部俯仰", "腰部上下", "", "", "", ""},
    {"", "髋旋转", "大腿前后", "膝关节", "脚腕", "", "", ""},
    {"", "髋旋转", "大腿前后", "膝关节", "脚腕", "", "", ""},
};

const IKoRobotMovementMotorDevice::EKoRobotMovementMotorType c_eMotorType[7][8] = {
    {N, N, N, N, N, N, N, N},
    {N, R, R, R, R, R, R, R},
    {N, R, R, R, R, R, R, R},
    {N, R, R, N, N, N, N, N},
    {N, R, R, L, N, N, N, N},
    {N, R, R, R, R, N, N, N},
    {N, R, R, R, R, N, N, N},
};

CKoRobotMovementJoint::CKoRobotMovementJoint()
    : m_nFlags(0), m_byIndex(0), m_pParent(nullptr), m_byLimbsType(0), m_pDebug(nullptr), m_pExecutor(nullptr), m_sProperties()
{
}

CKoRobotMovementJoint::~CKoRobotMovementJoint()
{
    KoRefRelease(&m_pExecutor);
    KoRefRelease(&m_pDebug);
}

bool CKoRobotMovementJoint::CreateInstance(unsigned char byIndex, IKoRobotMovementLimbs* pParent,
                                           CKoRobotMovementTCPExecutor* pExecutor, IKoRobotMovementJoint** ppJoint)
{
    if (ppJoint == nullptr)
        return false;
    CKoRobotMovementJoint* pJoint = KO_NEW CKoRobotMovementJoint();
    if (pJoint != nullptr && !pJoint->_Init(byIndex, pParent, pExecutor))
        KoRefRelease(&pJoint);
    *ppJoint = pJoint;
    return pJoint != nullptr;
}

bool CKoRobotMovementJoint::_Init(unsigned char byIndex, IKoRobotMovementLimbs* pParent,
                                  CKoRobotMovementTCPExecutor* pExecutor)
{
    // Every operation is a request through the executor; without one the
    // joint could do nothing.
    if (pExecutor == nullptr)
        return false;
    m_byIndex = byIndex;
    m_pParent = pParent;
    m_byLimbsType = pParent != nullptr ? pParent->GetLimbsType() : 0;
    m_pExecutor = pExecutor;
    KoRefAdd(m_pExecutor);
    m_nFlags = 0;
    return true;
}

void CKoRobotMovementJoint::DetachParent()
{
    m_pParent = nullptr;
}

int CKoRobotMovementJoint::_Set(unsigned short nRegister, const void* pData, unsigned int nLength)
{
    return m_pExecutor->SetRegister(static_cast<EKoRobotMovementProtocolRegister>(nRegister), m_byLimbsType,
                                    m_byIndex, pData, nLength, true, nullptr, 0);
}

int CKoRobotMovementJoint::_Get(unsigned short nRegister, void* pData, unsigned int nLength, int* pnResult)
{
    const int nResult = m_pExecutor->GetRegister(static_cast<EKoRobotMovementProtocolRegister>(nRegister),
                                                 m_byLimbsType, m_byIndex, pData, nLength, nullptr, 0);
    if (pnResult != nullptr)
        *pnResult = nResult;
    return nResult;
}

double CKoRobotMovementJoint::_GetDouble(unsigned short nRegister, int* pnResult)
{
    double dValue = 0.0;
    return _Get(nRegister, &dValue, sizeof(dValue), pnResult) == 0 ? dValue : 0.0;
}

int CKoRobotMovementJoint::_SetDouble(unsigned short nRegister, double dValue)
{
    return _Set(nRegister, &dValue, sizeof(dValue));
}

int CKoRobotMovementJoint::_SetInt(unsigned short nRegister, int32_t nValue)
{
    return _Set(nRegister, &nValue, sizeof(nValue));
}

void CKoRobotMovementJoint::_UpdateVersion(bool bForce)
{
    if ((m_nFlags & c_nFlagVersion) != 0 && !bForce)
        return;
    KoRobotMovementDeviceUtils::ReadVersionText(m_pExecutor, c_nRegVersion, m_byLimbsType, m_byIndex, nullptr, 0,
                                                m_szVersion);
    m_nFlags |= c_nFlagVersion;
}

void CKoRobotMovementJoint::GetVersion(char* szVersion)
{
    std::lock_guard<std::mutex> lock(m_mutexFill);
    _UpdateVersion(false);
    KoRobotMovementDeviceUtils::CopyText(szVersion, KoRobotMovementDeviceUtils::c_nVersionBufferSize,
                                         m_szVersion.c_str());
}

void CKoRobotMovementJoint::UpdateDevInfo()
{
    std::lock_guard<std::mutex> lock(m_mutexFill);
    _UpdateVersion(true);
}

int CKoRobotMovementJoint::GetStatus(int* pnResult)
{
    int32_t nStatus = 0;
    return _Get(c_nRegStatus, &nStatus, sizeof(nStatus), pnResult) == 0 ? nStatus : -1;
}

void CKoRobotMovementJoint::_EnsureDebugInterface()
{
    if (m_pDebug == nullptr)
        CKoRobotMovementMotorDebugInterface::CreateInstance(m_byLimbsType, m_byIndex, m_pExecutor, &m_pDebug);
}

SKoRobotMovementMotorProperties CKoRobotMovementJoint::GetProperties()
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
        const unsigned char byType = m_byLimbsType;
        m_sProperties.eMotorType = (byType < 7 && m_byIndex < 8) ? c_eMotorType[byType][m_byIndex]
                                                                 : EKoRobotMovementMotorType_None;
    }
    m_nFlags |= c_nFlagProperties;
    return m_sProperties;
}

void CKoRobotMovementJoint::QueryMotorDebugInterface(IKoRobotMovementMotorDebugInterface** ppDebug)
{
    if (ppDebug == nullptr)
        return;
    std::lock_guard<std::mutex> lock(m_mutexFill);
    _EnsureDebugInterface();
    *ppDebug = m_pDebug;
    KoRefAdd(m_pDebug);
}

int CKoRobotMovementJoint::Enable(bool bEnable)
{
    return _SetInt(c_nRegEnable, bEnable ? 1 : 0);
}

bool CKoRobotMovementJoint::IsEnable(int* pnResult)
{
    int32_t nValue = 0;
    return _Get(c_nRegEnable, &nValue, sizeof(nValue), pnResult) == 0 && nValue != 0;
}

int CKoRobotMovementJoint::SetRelativePosition(double dDistance)
{
    return _SetDouble(c_nRegRelativePosition, dDistance);
}

int CKoRobotMovementJoint::SetAbsolutePosition(double dPosition)
{
    return _SetDouble(c_nRegAbsolutePosition, dPosition);
}

double CKoRobotMovementJoint::GetAbsolutePosition(int* pnResult)
{
    return _GetDouble(c_nRegAbsolutePosition, pnResult);
}

int CKoRobotMovementJoint::SetSpeed(double dSpeed)
{
    return _SetDouble(c_nRegSpeed, dSpeed);
}

double CKoRobotMovementJoint::GetSpeed(int* pnResult)
{
    return _GetDouble(c_nRegSpeed, pnResult);
}

int CKoRobotMovementJoint::GoHome()
{
    return _Set(c_nRegGoHome, nullptr, 0);
}

int CKoRobotMovementJoint::SetAccelerate(double dAccelerate)
{
    return _SetDouble(c_nRegAccelerate, dAccelerate);
}

double CKoRobotMovementJoint::GetAccelerate(int* pnResult)
{
    return _GetDouble(c_nRegAccelerate, pnResult);
}

int CKoRobotMovementJoint::SetDecelerate(double dDecelerate)
{
    return _SetDouble(c_nRegDecelerate, dDecelerate);
}

double CKoRobotMovementJoint::GetDecelerate(int* pnResult)
{
    return _GetDouble(c_nRegDecelerate, pnResult);
}

int CKoRobotMovementJoint::EmergencyStop()
{
    return _Set(c_nRegEmergencyStop, nullptr, 0);
}

unsigned char CKoRobotMovementJoint::GetRobotJointType()
{
    return m_byIndex;
}

IKoRobotMovementLimbs* CKoRobotMovementJoint::GetParent()
{
    return m_pParent;
}

void CKoRobotMovementJoint::GetName(char* szName)
{
    const unsigned char byType = m_byLimbsType;
    const char* szText = (byType < 7 && m_byIndex < 8) ? c_JointName[byType][m_byIndex] : "";
    KoRobotMovementDeviceUtils::CopyText(szName, KoRobotMovementDeviceUtils::c_nNameBufferSize, szText);
}

int CKoRobotMovementJoint::ClearErrorStatus()
{
    return _Set(c_nRegClearError, nullptr, 0);
}

int CKoRobotMovementJoint::EnableCalibZero(bool bEnable)
{
    // The controller takes 0 as "calibrate zero on".
    return _SetInt(c_nRegCalibZero, bEnable ? 0 : 1);
}

int CKoRobotMovementJoint::SetOpenLoopControl(float fValue)
{
    return _Set(c_nRegOpenLoop, &fValue, sizeof(fValue));
}

float CKoRobotMovementJoint::GetOpenLoopControl(int* pnResult)
{
    float fValue = 0.0f;
    return _Get(c_nRegOpenLoop, &fValue, sizeof(fValue), pnResult) == 0 ? fValue : 0.0f;
}

int CKoRobotMovementJoint::EnableBrake(bool bEnable)
{
    return _SetInt(c_nRegBrake, bEnable ? 1 : 0);
}

bool CKoRobotMovementJoint::IsEnableBrake(int* pnResult)
{
    int32_t nValue = 0;
    return _Get(c_nRegBrake, &nValue, sizeof(nValue), pnResult) == 0 && nValue != 0;
}
