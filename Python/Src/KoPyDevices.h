#pragma once

#include <string>
#include <tuple>
#include <vector>

#include <pybind11/pybind11.h>

#include "IKoRobotMovementControlDevice.h"
#include "IKoRobotMovementHandDevice.h"
#include "IKoRobotMovementJoint.h"

// The device objects a host reaches through the application, each holding
// one counted reference of its own: a device stays valid in Python after
// stop (its calls then fail with the kit's code) and is released with the
// Python object. Every call runs with the GIL released.

class CKoPyJoint
{
public:
    explicit CKoPyJoint(IKoRobotMovementJoint* pJoint) : m_pJoint(pJoint) {}  // takes the reference
    ~CKoPyJoint();
    CKoPyJoint(const CKoPyJoint&) = delete;
    CKoPyJoint& operator=(const CKoPyJoint&) = delete;

    int GetRobotJointType();
    std::string GetName();
    std::string GetVersion();
    int GetStatus();
    std::tuple<int, double, double> GetProperties();
    void Enable(bool bEnable);
    bool IsEnable();
    void SetAbsolutePosition(double dPosition);
    double GetAbsolutePosition();
    void SetRelativePosition(double dDistance);
    void SetSpeed(double dSpeed);
    double GetSpeed();
    void SetAccelerate(double dAccelerate);
    double GetAccelerate();
    void SetDecelerate(double dDecelerate);
    double GetDecelerate();
    void GoHome();
    void EmergencyStop();
    void ClearErrorStatus();

private:
    IKoRobotMovementJoint* m_pJoint;
};

class CKoPyHand
{
public:
    explicit CKoPyHand(IKoRobotMovementHandDevice* pHand) : m_pHand(pHand) {}  // takes the reference
    ~CKoPyHand();
    CKoPyHand(const CKoPyHand&) = delete;
    CKoPyHand& operator=(const CKoPyHand&) = delete;

    int GetHandType();
    std::string GetName();
    std::string GetVersion();
    int GetStatus();
    int GetFingerCount();
    void Enable(bool bEnable);
    bool IsEnable();
    void SetAbsolutePosition(const std::vector<long long>& vetPositions, bool bWait);
    std::vector<int> GetAbsolutePosition();
    void GoHome();
    void EmergencyStop();
    void ClearErrorStatus();

private:
    IKoRobotMovementHandDevice* m_pHand;
};

class CKoPyControl
{
public:
    explicit CKoPyControl(IKoRobotMovementControlDevice* pControl) : m_pControl(pControl) {}  // takes the reference
    ~CKoPyControl();
    CKoPyControl(const CKoPyControl&) = delete;
    CKoPyControl& operator=(const CKoPyControl&) = delete;

    int GetVersionCode();
    std::string GetVersion();
    int GetStatus();
    void SetCallBackInterval(long long nInterval);
    int GetCallBackInterval();

private:
    IKoRobotMovementControlDevice* m_pControl;
};
