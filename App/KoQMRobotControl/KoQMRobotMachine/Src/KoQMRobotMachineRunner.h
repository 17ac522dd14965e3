#pragma once

#include <vector>

#include "IKoQMRobotMachineApp.h"
#include "IKoRobotMovementLimbs.h"

// Stands for one limb inside the machine application: converts between the
// application's units (radians, metres) and the movement library's (degrees,
// millimetres) by each joint's motor type, learnt once at creation.
class CKoQMRobotMachineRunner
{
public:
    using EKoMotorType = IKoRobotMovementMotorDevice::EKoRobotMovementMotorType;

    static constexpr double c_dRadToDeg = 57.29578049044297;
    static constexpr double c_dDegToRad = 0.0174532922222222;
    static constexpr double c_dMetreToMm = 1000.0;
    static constexpr double c_dMmToMetre = 0.001;

    static bool CreateInstance(IKoRobotMovementLimbs* pLimbs, CKoQMRobotMachineRunner** ppRunner);
    ~CKoQMRobotMachineRunner();

    CKoQMRobotMachineRunner(const CKoQMRobotMachineRunner&) = delete;
    CKoQMRobotMachineRunner& operator=(const CKoQMRobotMachineRunner&) = delete;

    int BeginPV(int nCount);
    int PushPV(unsigned long long nValue, SKoQMRobotJointTrajectoryPoint* pPoints, unsigned int nCount, bool bRaw);
    int EndPV(bool bWait);
    int GetCurPV(SKoQMRobotJointTrajectoryPoint* pPoints, unsigned int& nCount);
    // Converts joint-position records in place (receive thread).
    void ConvertUnit(SKoRobotMovementPV* pData, unsigned int nCount);
    // Enables the limb's joints again after a reconnect.
    int Restore();

    IKoRobotMovementLimbs* GetLimbs() const { return m_pLimbs; }
    unsigned int GetMotorTypeCount() const { return static_cast<unsigned int>(m_vetMotorType.size()); }
    EKoMotorType GetMotorType(unsigned int nIndex) const;

private:
    CKoQMRobotMachineRunner() : m_pLimbs(nullptr) {}
    bool _Init(IKoRobotMovementLimbs* pLimbs);
    // The factor from the application's unit to the limb's for one joint;
    // 1.0 for a joint whose motor type is unknown, so its values go out unscaled.
    double _ToLimbFactor(unsigned int nIndex) const;

    std::vector<EKoMotorType> m_vetMotorType;  // entry i for joint i + 1
    IKoRobotMovementLimbs* m_pLimbs;
};
