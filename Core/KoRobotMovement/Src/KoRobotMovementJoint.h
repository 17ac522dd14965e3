#pragma once

#include <atomic>

#include "IKoRobotMovementJoint.h"
#include "IKoRobotMovementLimbs.h"
#include "KoRobotMovementMotorDeviceBase.h"

class CKoRobotMovementTCPExecutor;

// Joint names (UTF-8) and motor types by [limb type][joint index].
extern const char* const c_JointName[7][8];
extern const IKoRobotMovementMotorDevice::EKoRobotMovementMotorType c_eMotorType[7][8];

// One joint motor of a limb: group = the parent limb's type, motor = the joint index.
class CKoRobotMovementJoint : public CKoRobotMovementMotorDeviceBase<IKoRobotMovementJoint>
{
public:
    static bool CreateInstance(unsigned char byIndex, IKoRobotMovementLimbs* pParent,
                               CKoRobotMovementTCPExecutor* pExecutor, IKoRobotMovementJoint** ppJoint);

    unsigned char GetRobotJointType() override;
    IKoRobotMovementLimbs* GetParent() override;
    void GetName(char* szName) override;

    // Called by the limb when it goes: a joint the host still holds keeps
    // its address but no longer names a parent.
    void DetachParent();

    static const SKoMotorDeviceRegisters c_sRegisters;

private:
    CKoRobotMovementJoint();
    ~CKoRobotMovementJoint() override;
    bool _Init(unsigned char byIndex, IKoRobotMovementLimbs* pParent, CKoRobotMovementTCPExecutor* pExecutor);

    void _CreateDebugInterface(IKoRobotMovementMotorDebugInterface** ppDebug, bool bFill) override;
    EKoRobotMovementMotorType _GetMotorType() override;

    unsigned char m_byIndex;
    std::atomic<IKoRobotMovementLimbs*> m_pParent;
    // The parent's type, taken at creation: a limb's type never changes, and
    // a joint may outlive its limb.
    unsigned char m_byLimbsType;
};
