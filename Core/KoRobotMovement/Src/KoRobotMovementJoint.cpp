/*
 * Implements one joint motor of a limb. CreateInstance builds the joint, and _Init reads the
 * parent limb's type once and attaches the motor-device base to the executor with group = limb
 * type and motor = joint index. The motor type and the display name are looked up in two tables
 * indexed [limb type][joint index], and indices outside them give None and an empty name. Every
 * joint shares one fixed register table. DetachParent clears only the parent pointer, so the name,
 * motor type and address keep working after the limb is gone.
 */
#include "KoRobotMovementJoint.h"

#include "KoRobotMovementDeviceUtils.h"
#include "KoRobotMovementMotorDebugInterface.h"

namespace
{
// Short aliases that keep the motor-type table below readable.
typedef IKoRobotMovementMotorDevice::EKoRobotMovementMotorType EMotorType;
const EMotorType N = IKoRobotMovementMotorDevice::EKoRobotMovementMotorType_None;
const EMotorType R = IKoRobotMovementMotorDevice::EKoRobotMovementMotorType_Rotary;
const EMotorType L = IKoRobotMovementMotorDevice::EKoRobotMovementMotorType_Linear;
}  // namespace

// Row is the limb type 0..6 and column is the joint index 0..7. Row 0 and column 0 stay empty
// because index 0 is never a joint. Rows 1 and 2 name seven joints, row 3 two, row 4 three, and
// rows 5 and 6 four.
const char* const c_JointName[7][8] = {
    {"", "", "", "", "", "", "", ""},
    {"", "肩部左右", "肩部前后", "胳膊水平", "肘部弯曲", "小臂旋转", "手腕旋转", "手腕侧摆"},
    {"", "肩部左右", "肩部前后", "胳膊水平", "肘部弯曲", "小臂旋转", "手腕旋转", "手腕侧摆"},
    {"", "头部左右", "头部上下", "", "", "", "", ""},
    {"", "腰部左右", "腰部俯仰", "腰部上下", "", "", "", ""},
    {"", "髋旋转", "大腿前后", "膝关节", "脚腕", "", "", ""},
    {"", "髋旋转", "大腿前后", "膝关节", "脚腕", "", "", ""},
};

// Indexed like the name table. For example, [5][4] is R, [3][3] is N, and the only linear motor is
// limb type 4, joint 3.
const IKoRobotMovementMotorDevice::EKoRobotMovementMotorType c_eMotorType[7][8] = {
    {N, N, N, N, N, N, N, N},
    {N, R, R, R, R, R, R, R},
    {N, R, R, R, R, R, R, R},
    {N, R, R, N, N, N, N, N},
    {N, R, R, L, N, N, N, N},
    {N, R, R, R, R, N, N, N},
    {N, R, R, R, R, N, N, N},
};

// The fields are filled by position, so their order must follow the declaration of
// SKoMotorDeviceRegisters. The limb's batched reads take nAbsolutePosition and nSpeed from here.
const SKoMotorDeviceRegisters CKoRobotMovementJoint::c_sRegisters = {
    1,   // enable
    2,   // absolute position
    3,   // relative position
    4,   // speed
    6,   // go home
    7,   // status
    8,   // version
    9,   // emergency stop
    10,  // acceleration
    11,  // deceleration
    19,  // clear error
    20,  // calibrate zero
    21,  // open-loop control
    22,  // brake
};

CKoRobotMovementJoint::CKoRobotMovementJoint()
    : CKoRobotMovementMotorDeviceBase(c_sRegisters), m_byIndex(0), m_pParent(nullptr), m_byLimbsType(0)
{
}

CKoRobotMovementJoint::~CKoRobotMovementJoint() {}

// If _Init fails, the new joint is released before *ppJoint and the result are set from pJoint.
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
    m_byIndex = byIndex;
    m_pParent = pParent;
    // A null parent gives limb type 0, which maps to row 0: an empty name and motor type None.
    m_byLimbsType = pParent != nullptr ? pParent->GetLimbsType() : 0;
    return _Attach(m_byLimbsType, m_byIndex, nullptr, 0, pExecutor);
}

void CKoRobotMovementJoint::DetachParent()
{
    m_pParent = nullptr;
}

// The debug interface is built for the same group and motor pair, on the executor the address
// holds.
void CKoRobotMovementJoint::_CreateDebugInterface(IKoRobotMovementMotorDebugInterface** ppDebug, bool bFill)
{
    CKoRobotMovementMotorDebugInterface::CreateInstance(m_byLimbsType, m_byIndex, m_sAddress.GetExecutor(), ppDebug,
                                                        bFill);
}

IKoRobotMovementMotorDevice::EKoRobotMovementMotorType CKoRobotMovementJoint::_GetMotorType()
{
    const unsigned char byType = m_byLimbsType;
    // Both bounds are checked because the limb type comes from the parent and could be any byte.
    return (byType < 7 && m_byIndex < 8) ? c_eMotorType[byType][m_byIndex] : EKoRobotMovementMotorType_None;
}

unsigned char CKoRobotMovementJoint::GetRobotJointType()
{
    // Returns the joint index (1..7 as the limb creates joints).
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
    // szName must hold c_nNameBufferSize bytes, since the copy is bounded by that size.
    KoRobotMovementDeviceUtils::CopyText(szName, KoRobotMovementDeviceUtils::c_nNameBufferSize, szText);
}
