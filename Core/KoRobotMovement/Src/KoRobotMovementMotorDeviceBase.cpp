/*
 * Implements the motor device operations shared by joints and fingers. Each operation maps to one
 * register from SKoMotorDeviceRegisters, sent or read through m_sAddress as a raw double, int32 or
 * float. The version and the properties are cached behind bits in m_nFlags and filled under
 * m_mutexFill. The debug interface is created on first need and then shared. BeginPropertiesFill
 * locks and EndPropertiesFill unlocks, so the two must pair, with the collected reads sent in
 * between.
 */
#include "KoRobotMovementMotorDeviceBase.h"

#include <cstring>

#include "KoRobotMovementDeviceUtils.h"
#include "KoRobotMovementTCPExecutor.h"

template <class TInterface>
CKoRobotMovementMotorDeviceBase<TInterface>::CKoRobotMovementMotorDeviceBase(const SKoMotorDeviceRegisters& sRegisters)
    : m_sAddress(),
      m_sRegisters(sRegisters),
      m_nFlags(0),
      m_pDebug(nullptr),
      m_sProperties()
{
}

template <class TInterface>
CKoRobotMovementMotorDeviceBase<TInterface>::~CKoRobotMovementMotorDeviceBase()
{
    // Detaches before the debug interface is released, ending this device's own address first.
    m_sAddress.Detach();
    KoRefRelease(&m_pDebug);
}

template <class TInterface>
bool CKoRobotMovementMotorDeviceBase<TInterface>::_Attach(unsigned char byGroup, unsigned char byMotor,
                                                          const unsigned char* pPrefix, unsigned int nPrefixLength,
                                                          CKoRobotMovementTCPExecutor* pExecutor)
{
    // Every operation is a request through the executor; without one the
    // device could do nothing.
    if (!m_sAddress.Attach(byGroup, byMotor, pPrefix, nPrefixLength, pExecutor))
        return false;
    // Clearing the flags makes the version and the properties read afresh after a new attach.
    m_nFlags = 0;
    return true;
}

// The base answer is None; it is what EndPropertiesFill stores as the motor type.
template <class TInterface>
IKoRobotMovementMotorDevice::EKoRobotMovementMotorType CKoRobotMovementMotorDeviceBase<TInterface>::_GetMotorType()
{
    return IKoRobotMovementMotorDevice::EKoRobotMovementMotorType_None;
}

template <class TInterface>
int CKoRobotMovementMotorDeviceBase<TInterface>::_Set(unsigned short nRegister, const void* pData,
                                                      unsigned int nLength)
{
    return m_sAddress.Set(nRegister, pData, nLength);
}

// The result is both returned and, when pnResult is given, stored there.
template <class TInterface>
int CKoRobotMovementMotorDeviceBase<TInterface>::_Get(unsigned short nRegister, void* pData, unsigned int nLength,
                                                      int* pnResult)
{
    const int nResult = m_sAddress.Get(nRegister, pData, nLength);
    if (pnResult != nullptr)
        *pnResult = nResult;
    return nResult;
}

// A failed read gives 0.0, which only pnResult or the return code can tell apart from a real zero.
template <class TInterface>
double CKoRobotMovementMotorDeviceBase<TInterface>::_GetDouble(unsigned short nRegister, int* pnResult)
{
    double dValue = 0.0;
    return _Get(nRegister, &dValue, sizeof(dValue), pnResult) == 0 ? dValue : 0.0;
}

template <class TInterface>
int CKoRobotMovementMotorDeviceBase<TInterface>::_SetDouble(unsigned short nRegister, double dValue)
{
    return _Set(nRegister, &dValue, sizeof(dValue));
}

template <class TInterface>
int CKoRobotMovementMotorDeviceBase<TInterface>::_SetInt(unsigned short nRegister, int32_t nValue)
{
    return _Set(nRegister, &nValue, sizeof(nValue));
}

// Reads only once unless bForce. The flag is set whatever ReadVersion returns.
template <class TInterface>
void CKoRobotMovementMotorDeviceBase<TInterface>::_UpdateVersion(bool bForce)
{
    if ((m_nFlags & c_nFlagVersion) != 0 && !bForce)
        return;
    m_sAddress.ReadVersion(m_sRegisters.nVersion, m_szVersion);
    m_nFlags |= c_nFlagVersion;
}

template <class TInterface>
void CKoRobotMovementMotorDeviceBase<TInterface>::GetVersion(char* szVersion)
{
    std::lock_guard<CKoRobotLock> lock(m_mutexFill);
    _UpdateVersion(false);
    KoRobotMovementDeviceUtils::CopyText(szVersion, KoRobotMovementDeviceUtils::c_nVersionBufferSize,
                                         m_szVersion.c_str());
}

template <class TInterface>
void CKoRobotMovementMotorDeviceBase<TInterface>::UpdateDevInfo()
{
    std::lock_guard<CKoRobotLock> lock(m_mutexFill);
    _UpdateVersion(true);
}

// A failed read returns -1 instead of a status.
template <class TInterface>
int CKoRobotMovementMotorDeviceBase<TInterface>::GetStatus(int* pnResult)
{
    int32_t nStatus = 0;
    return _Get(m_sRegisters.nStatus, &nStatus, sizeof(nStatus), pnResult) == 0 ? nStatus : -1;
}

// Created with bFill true, so the debug interface fills its own caches with single reads.
template <class TInterface>
void CKoRobotMovementMotorDeviceBase<TInterface>::_EnsureDebugInterface()
{
    if (m_pDebug == nullptr)
        _CreateDebugInterface(&m_pDebug, true);
}

template <class TInterface>
SKoRobotMovementMotorProperties CKoRobotMovementMotorDeviceBase<TInterface>::GetProperties()
{
    // The debug interface's set-up reads and the motor-parameter read after
    // them are made whatever each answers: one round trip carries them all.
    SKoPropertiesFill sFill;
    BeginPropertiesFill(sFill);
    CKoRobotMovementMotorAddress::GetAll(sFill.sFill.sGets, sFill.sFill.nGets);
    return EndPropertiesFill(sFill);
}

// Leaves m_mutexFill locked for EndPropertiesFill. A newly created debug interface queues its four
// cache reads plus the motor read (5 gets); an existing one queues only the motor read (1 get).
// Properties already cached queue none.
template <class TInterface>
void CKoRobotMovementMotorDeviceBase<TInterface>::BeginPropertiesFill(SKoPropertiesFill& sFill)
{
    m_mutexFill.lock();
    sFill.bNeeded = (m_nFlags & c_nFlagProperties) == 0;
    sFill.pDebug = nullptr;
    sFill.sFill.nGets = 0;
    if (!sFill.bNeeded)
        return;
    // Both kinds of debug interface this base creates share the debug base.
    const bool bCreate = m_pDebug == nullptr;
    if (bCreate)
        _CreateDebugInterface(&m_pDebug, false);
    // The cast relies on both kinds of created debug interface deriving from the debug base.
    sFill.pDebug = static_cast<CKoRobotMovementMotorDebugBase*>(m_pDebug);
    if (sFill.pDebug != nullptr)
        sFill.pDebug->PrepareFill(sFill.sFill, bCreate, true);
}

template <class TInterface>
SKoRobotMovementMotorProperties CKoRobotMovementMotorDeviceBase<TInterface>::EndPropertiesFill(
    SKoPropertiesFill& sFill)
{
    // The properties flag is set even when no debug interface exists, so later calls return the
    // zeroed properties without retrying.
    if (sFill.bNeeded)
    {
        if (sFill.pDebug != nullptr)
        {
            sFill.pDebug->ApplyFill(sFill.sFill);
            SKoRobotMovementRangeD sRange{};
            sFill.pDebug->GetLimitRange(sRange);
            m_sProperties.sLimitRange = sRange;
            m_sProperties.nReserved = 0;
            m_sProperties.nMotorParam8 = sFill.pDebug->CachedMotorParam().wValue8;
            m_sProperties.eMotorType = _GetMotorType();
        }
        m_nFlags |= c_nFlagProperties;
    }
    // The copy is taken before unlocking, so the caller never sees a half-written record.
    const SKoRobotMovementMotorProperties sProperties = m_sProperties;
    m_mutexFill.unlock();
    return sProperties;
}

// Gives the caller its own reference; if creation failed, *ppDebug is null.
template <class TInterface>
void CKoRobotMovementMotorDeviceBase<TInterface>::QueryMotorDebugInterface(
    IKoRobotMovementMotorDebugInterface** ppDebug)
{
    if (ppDebug == nullptr)
        return;
    std::lock_guard<CKoRobotLock> lock(m_mutexFill);
    _EnsureDebugInterface();
    *ppDebug = m_pDebug;
    KoRefAdd(m_pDebug);
}

// Enable and disable are written as int32 values 1 and 0.
template <class TInterface>
int CKoRobotMovementMotorDeviceBase<TInterface>::Enable(bool bEnable)
{
    return _SetInt(m_sRegisters.nEnable, bEnable ? 1 : 0);
}

template <class TInterface>
bool CKoRobotMovementMotorDeviceBase<TInterface>::IsEnable(int* pnResult)
{
    int32_t nValue = 0;
    return _Get(m_sRegisters.nEnable, &nValue, sizeof(nValue), pnResult) == 0 && nValue != 0;
}

template <class TInterface>
int CKoRobotMovementMotorDeviceBase<TInterface>::SetRelativePosition(double dDistance)
{
    return _SetDouble(m_sRegisters.nRelativePosition, dDistance);
}

template <class TInterface>
int CKoRobotMovementMotorDeviceBase<TInterface>::SetAbsolutePosition(double dPosition)
{
    return _SetDouble(m_sRegisters.nAbsolutePosition, dPosition);
}

template <class TInterface>
double CKoRobotMovementMotorDeviceBase<TInterface>::GetAbsolutePosition(int* pnResult)
{
    return _GetDouble(m_sRegisters.nAbsolutePosition, pnResult);
}

template <class TInterface>
int CKoRobotMovementMotorDeviceBase<TInterface>::SetSpeed(double dSpeed)
{
    return _SetDouble(m_sRegisters.nSpeed, dSpeed);
}

template <class TInterface>
double CKoRobotMovementMotorDeviceBase<TInterface>::GetSpeed(int* pnResult)
{
    return _GetDouble(m_sRegisters.nSpeed, pnResult);
}

template <class TInterface>
int CKoRobotMovementMotorDeviceBase<TInterface>::GoHome()
{
    return _Set(m_sRegisters.nGoHome, nullptr, 0);
}

template <class TInterface>
int CKoRobotMovementMotorDeviceBase<TInterface>::SetAccelerate(double dAccelerate)
{
    return _SetDouble(m_sRegisters.nAccelerate, dAccelerate);
}

template <class TInterface>
double CKoRobotMovementMotorDeviceBase<TInterface>::GetAccelerate(int* pnResult)
{
    return _GetDouble(m_sRegisters.nAccelerate, pnResult);
}

template <class TInterface>
int CKoRobotMovementMotorDeviceBase<TInterface>::SetDecelerate(double dDecelerate)
{
    return _SetDouble(m_sRegisters.nDecelerate, dDecelerate);
}

template <class TInterface>
double CKoRobotMovementMotorDeviceBase<TInterface>::GetDecelerate(int* pnResult)
{
    return _GetDouble(m_sRegisters.nDecelerate, pnResult);
}

template <class TInterface>
int CKoRobotMovementMotorDeviceBase<TInterface>::EmergencyStop()
{
    return _Set(m_sRegisters.nEmergencyStop, nullptr, 0);
}

template <class TInterface>
int CKoRobotMovementMotorDeviceBase<TInterface>::ClearErrorStatus()
{
    return _Set(m_sRegisters.nClearError, nullptr, 0);
}

// Inverted mapping: enabling writes 0, disabling writes 1.
template <class TInterface>
int CKoRobotMovementMotorDeviceBase<TInterface>::EnableCalibZero(bool bEnable)
{
    // The controller and the hand take 0 as "calibrate zero on".
    return _SetInt(m_sRegisters.nCalibZero, bEnable ? 0 : 1);
}

// The float goes out as its raw 4 bytes.
template <class TInterface>
int CKoRobotMovementMotorDeviceBase<TInterface>::SetOpenLoopControl(float fValue)
{
    return _Set(m_sRegisters.nOpenLoop, &fValue, sizeof(fValue));
}

// A failed read returns 0.0f; pnResult tells it apart from a real zero.
template <class TInterface>
float CKoRobotMovementMotorDeviceBase<TInterface>::GetOpenLoopControl(int* pnResult)
{
    float fValue = 0.0f;
    return _Get(m_sRegisters.nOpenLoop, &fValue, sizeof(fValue), pnResult) == 0 ? fValue : 0.0f;
}

template <class TInterface>
int CKoRobotMovementMotorDeviceBase<TInterface>::EnableBrake(bool bEnable)
{
    return _SetInt(m_sRegisters.nBrake, bEnable ? 1 : 0);
}

// Reports true only when the read succeeds and the value is non-zero.
template <class TInterface>
bool CKoRobotMovementMotorDeviceBase<TInterface>::IsEnableBrake(int* pnResult)
{
    int32_t nValue = 0;
    return _Get(m_sRegisters.nBrake, &nValue, sizeof(nValue), pnResult) == 0 && nValue != 0;
}

// The two motor devices of the robot: a limb's joint and a hand's finger.
template class CKoRobotMovementMotorDeviceBase<IKoRobotMovementJoint>;
// The member definitions live in this file, so only these two interface types can be used with the
// template.
template class CKoRobotMovementMotorDeviceBase<IKoRobotMovementHandFinger>;
