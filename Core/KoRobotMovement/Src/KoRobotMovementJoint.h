#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "IKoRobotMovementJoint.h"
#include "IKoRobotMovementLimbs.h"

class CKoRobotMovementTCPExecutor;

// Joint names (UTF-8) and motor types by [limb type][joint index].
extern const char* const c_JointName[7][8];
extern const IKoRobotMovementMotorDevice::EKoRobotMovementMotorType c_eMotorType[7][8];

// One joint motor of a limb: group = the parent limb's type, motor = the joint index.
class CKoRobotMovementJoint : public IKoRobotMovementJoint
{
public:
    static bool CreateInstance(unsigned char byIndex, IKoRobotMovementLimbs* pParent,
                               CKoRobotMovementTCPExecutor* pExecutor, IKoRobotMovementJoint** ppJoint);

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

    unsigned char GetRobotJointType() override;
    IKoRobotMovementLimbs* GetParent() override;
    void GetName(char* szName) override;
    int ClearErrorStatus() override;
    int EnableCalibZero(bool bEnable) override;
    int SetOpenLoopControl(float fValue) override;
    float GetOpenLoopControl(int* pnResult) override;
    int EnableBrake(bool bEnable) override;
    bool IsEnableBrake(int* pnResult) override;

    // Called by the limb when it goes: a joint the host still holds keeps
    // its address but no longer names a parent.
    void DetachParent();

private:
    CKoRobotMovementJoint();
    ~CKoRobotMovementJoint() override;
    bool _Init(unsigned char byIndex, IKoRobotMovementLimbs* pParent, CKoRobotMovementTCPExecutor* pExecutor);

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

    uint32_t m_nFlags;
    unsigned char m_byIndex;
    std::atomic<IKoRobotMovementLimbs*> m_pParent;
    // The parent's type, taken at creation: a limb's type never changes, and
    // a joint may outlive its limb.
    unsigned char m_byLimbsType;
    IKoRobotMovementMotorDebugInterface* m_pDebug;
    CKoRobotMovementTCPExecutor* m_pExecutor;
    std::string m_szVersion;
    SKoRobotMovementMotorProperties m_sProperties;
    // Serialises the lazy fills (debug interface, version, properties).
    std::mutex m_mutexFill;
};
