#pragma once

#include "KoRobotMovementDeviceUtils.h"
#include "KoRobotMovementMotorDebugBase.h"

#include <cstdint>
#include <string>

#include "IKoRobotMovementHandDevice.h"
#include "IKoRobotMovementJoint.h"
#include "KoRobotLock.h"

class CKoRobotMovementTCPExecutor;

// Register numbers of one motor device. Joints and fingers keep the same
// data under different numbers; the logic over them is shared. A finger
// shares some numbers between operations that differ by the payload.
struct SKoMotorDeviceRegisters
{
    unsigned short nEnable;            // int32: 1 on, 0 off; read back non-zero = on
    unsigned short nAbsolutePosition;  // double
    unsigned short nRelativePosition;  // double, write only
    unsigned short nSpeed;             // double
    unsigned short nGoHome;            // no data
    unsigned short nStatus;            // int32, read only
    unsigned short nVersion;           // text, custom read
    unsigned short nEmergencyStop;     // no data
    unsigned short nAccelerate;        // double
    unsigned short nDecelerate;        // double
    unsigned short nClearError;        // no data
    unsigned short nCalibZero;         // int32: 0 on, 1 off
    unsigned short nOpenLoop;          // float
    unsigned short nBrake;             // int32: 1 on, 0 off; read back non-zero = on
};

// The operations of a motor device that only address registers, and its
// lazy fills (version, properties, debug interface). TInterface is the
// joint interface or one derived from it (the finger's); each device adds
// what tells it apart: its name, its place in a limb, its debug interface.
template <class TInterface>
class CKoRobotMovementMotorDeviceBase : public TInterface
{
public:
    void GetVersion(char* szVersion) override;
    void UpdateDevInfo() override;
    int GetStatus(int* pnResult) override;

    SKoRobotMovementMotorProperties GetProperties() override;
    void QueryMotorDebugInterface(IKoRobotMovementMotorDebugInterface** ppDebug) override;
    int Enable(bool bEnable) override;
    bool IsEnable(int* pnResult) override;
    int SetRelativePosition(double dDistance) override;
    int SetAbsolutePosition(double dPosition) override;
    double GetAbsolutePosition(int* pnResult) override;
    int SetSpeed(double dSpeed) override;
    double GetSpeed(int* pnResult) override;
    int GoHome() override;
    int SetAccelerate(double dAccelerate) override;
    double GetAccelerate(int* pnResult) override;
    int SetDecelerate(double dDecelerate) override;
    double GetDecelerate(int* pnResult) override;
    int EmergencyStop() override;

    int ClearErrorStatus() override;
    int EnableCalibZero(bool bEnable) override;
    int SetOpenLoopControl(float fValue) override;
    float GetOpenLoopControl(int* pnResult) override;
    int EnableBrake(bool bEnable) override;
    bool IsEnableBrake(int* pnResult) override;

    // GetProperties split for a caller that fills several motors with one
    // set of requests. BeginPropertiesFill takes the fill lock and lists
    // the reads GetProperties would make (none once the properties are in);
    // the caller sends them with CKoRobotMovementMotorAddress::GetAll and
    // then must call EndPropertiesFill, which applies their results, lets
    // the lock go and returns what GetProperties would. A caller filling several motors begins them in one
    // fixed order (a limb's joint order).
    struct SKoPropertiesFill
    {
        bool bNeeded;
        CKoRobotMovementMotorDebugBase* pDebug;
        CKoRobotMovementMotorDebugBase::SKoFill sFill;
    };
    void BeginPropertiesFill(SKoPropertiesFill& sFill);
    SKoRobotMovementMotorProperties EndPropertiesFill(SKoPropertiesFill& sFill);

protected:
    explicit CKoRobotMovementMotorDeviceBase(const SKoMotorDeviceRegisters& sRegisters);
    ~CKoRobotMovementMotorDeviceBase() override;

    // Stores the address and the executor (with a reference); sends nothing.
    // A prefix of 0 bytes addresses a joint.
    bool _Attach(unsigned char byGroup, unsigned char byMotor, const unsigned char* pPrefix,
                 unsigned int nPrefixLength, CKoRobotMovementTCPExecutor* pExecutor);

    // Creates the debug interface of this motor; called with the fill lock
    // held. Without bFill it sends nothing: its caches wait for the reads
    // of its PrepareFill.
    virtual void _CreateDebugInterface(IKoRobotMovementMotorDebugInterface** ppDebug, bool bFill) = 0;
    // The motor type the properties report; none unless the device has one.
    virtual IKoRobotMovementMotorDevice::EKoRobotMovementMotorType _GetMotorType();

    CKoRobotMovementMotorAddress m_sAddress;

private:
    int _Set(unsigned short nRegister, const void* pData, unsigned int nLength);
    int _Get(unsigned short nRegister, void* pData, unsigned int nLength, int* pnResult);
    double _GetDouble(unsigned short nRegister, int* pnResult);
    int _SetDouble(unsigned short nRegister, double dValue);
    int _SetInt(unsigned short nRegister, int32_t nValue);
    // Both expect the fill lock to be held.
    void _UpdateVersion(bool bForce);
    void _EnsureDebugInterface();

    static const uint32_t c_nFlagProperties = 1;
    static const uint32_t c_nFlagVersion = 2;

    const SKoMotorDeviceRegisters m_sRegisters;
    uint32_t m_nFlags;
    IKoRobotMovementMotorDebugInterface* m_pDebug;
    SKoRobotMovementMotorProperties m_sProperties;
    std::string m_szVersion;
    // Serialises the lazy fills (debug interface, version, properties).
    CKoRobotLock m_mutexFill;
};

// Built once, in the base's own source, for the joint and the finger.
extern template class CKoRobotMovementMotorDeviceBase<IKoRobotMovementJoint>;
extern template class CKoRobotMovementMotorDeviceBase<IKoRobotMovementHandFinger>;
