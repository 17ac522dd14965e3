#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "IKoRobotMovementHandDevice.h"

class CKoRobotMovementTCPExecutor;

// One finger motor of a hand: requests go to the hand (group = hand type,
// motor 8) with the finger id as a one-byte prefix in front of the data.
class CKoRobotMovementHandFinger : public IKoRobotMovementHandFinger
{
public:
    static bool CreateInstance(unsigned char byHandType, unsigned char byFingerId, CKoRobotMovementTCPExecutor* pExecutor,
                               IKoRobotMovementHandFinger** ppFinger);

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

private:
    CKoRobotMovementHandFinger();
    ~CKoRobotMovementHandFinger() override;
    bool _Init(unsigned char byHandType, unsigned char byFingerId, CKoRobotMovementTCPExecutor* pExecutor);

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
    CKoRobotMovementTCPExecutor* m_pExecutor;
    unsigned char m_byHandType;
    unsigned char m_byFingerId;
    IKoRobotMovementMotorDebugInterface* m_pDebug;
    SKoRobotMovementMotorProperties m_sProperties;
    std::string m_szVersion;
    // Serialises the lazy fills (debug interface, version, properties).
    std::mutex m_mutexFill;
};
