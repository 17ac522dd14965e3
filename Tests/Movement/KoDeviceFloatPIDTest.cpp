// Debug-interface layouts of a controller with float PID and the rotator
// capability. The capability bits are process-wide and never cleared, hence
// an executable of its own.

#include "KoDeviceTestSupport.h"
#include "KoRobotMovementArm.h"
#include "KoRobotMovementHandDevice.h"
#include "KoRobotMovementInnerUtils.h"

namespace
{
class FloatPIDDevice : public CKoDeviceTest
{
protected:
    // The capability bits are set before the base SetUp, so every device created in a test sees
    // float PID and the rotator capability. The assertions stop the test if setting them did not
    // take.
    void SetUp() override
    {
        KoRobotMovementInnerUtils::ResetJointCapablity(2);
        ASSERT_TRUE(KoRobotMovementInnerUtils::IsFloatPID());
        ASSERT_TRUE(KoRobotMovementInnerUtils::HasCapabilityRotator());
        CKoDeviceTest::SetUp();
    }
};

// Expected float PID record, 40 bytes: nine 4-byte coefficients in bytes 0..35, the flag at byte
// 36, and bytes 37..39 left at zero.
KoBytes PIDBytes(const SKoRobotMovementPIDParamF& s)
{
    KoBytes by(40, 0);
    memcpy(by.data(), s.fParam, sizeof(s.fParam));
    by[36] = s.byFlag;
    return by;
}
}  // namespace

TEST_F(FloatPIDDevice, JointAndFingerSendWholeRecords)
{
    IKoRobotMovementArm* pArm = nullptr;
    ASSERT_TRUE(CKoRobotMovementArm::CreateInstance(2, m_pExecutor, &pArm));
    IKoRobotMovementJoint* pJoint = nullptr;
    ASSERT_EQ(0, pArm->GetJoint(1, &pJoint));
    IKoRobotMovementMotorDebugInterface* pJointDebug = nullptr;
    pJoint->QueryMotorDebugInterface(&pJointDebug);
    ASSERT_NE(nullptr, pJointDebug);

    IKoRobotMovementHandDevice* pHand = nullptr;
    ASSERT_TRUE(CKoRobotMovementHandDevice::CreateInstance(1, m_pExecutor, &pHand));
    IKoRobotMovementHandFinger* pFinger = nullptr;
    ASSERT_EQ(1, pHand->GetFinger(6, &pFinger));
    IKoRobotMovementMotorDebugInterface* pFingerDebug = nullptr;
    pFinger->QueryMotorDebugInterface(&pFingerDebug);
    ASSERT_NE(nullptr, pFingerDebug);

    SKoRobotMovementPIDParamF sPID;
    memset(&sPID, 0xEE, sizeof(sPID));  // the alignment bytes must still go out as 0
    for (int i = 0; i < 9; ++i)
        sPID.fParam[i] = 300.5f + static_cast<float>(i);
    sPID.byFlag = 3;
    // Joint index 1 of arm 2 is addressed as group 2 motor 1 on register 12. The finger at index 6
    // of hand 1 goes to group 1 motor 8 on register 2007, behind its finger id 7 as a one-byte
    // prefix.
    EXPECT_TRUE(SendsExactly([&] { EXPECT_EQ(0, pJointDebug->SetPID(sPID)); }, {1, 12, 2, 1, PIDBytes(sPID)}));
    EXPECT_TRUE(SendsExactly([&] { EXPECT_EQ(0, pFingerDebug->SetPID(sPID)); },
                             {1, 2007, 1, 8, KoCat({KoBytes{7}, PIDBytes(sPID)})}));
    SKoRobotMovementPIDParamF sBack{};
    // With float PID the read-back keeps fractions: fParam[8] is 300.5 + 8 = 308.5.
    EXPECT_EQ(0, pJointDebug->GetPID(sBack));
    EXPECT_FLOAT_EQ(308.5f, sBack.fParam[8]);
    EXPECT_EQ(3, sBack.byFlag);

    SKoRobotMovementMotorParam sMotor{};
    sMotor.nValue1 = 70000;
    sMotor.wValue8 = 0xBEEF;
    sMotor.fValue12 = 2.0f;
    // The motor record goes out as its first 16 raw bytes: on register 14 for the joint, and on
    // 2011 behind the id prefix for the finger.
    const KoBytes byMotor(reinterpret_cast<const uint8_t*>(&sMotor), reinterpret_cast<const uint8_t*>(&sMotor) + 16);
    EXPECT_TRUE(SendsExactly([&] { EXPECT_EQ(0, pJointDebug->SetMotorParam(sMotor)); }, {1, 14, 2, 1, byMotor}));
    EXPECT_TRUE(SendsExactly([&] { EXPECT_EQ(0, pFingerDebug->SetMotorParam(sMotor)); },
                             {1, 2011, 1, 8, KoCat({KoBytes{7}, byMotor})}));
    SKoRobotMovementMotorParam sMotorBack{};
    EXPECT_EQ(0, pFingerDebug->GetMotorParam(sMotorBack));
    // 70000 comes back whole, where the old 12-plus-4-byte layout cuts it to 4464.
    EXPECT_EQ(70000u, +sMotorBack.nValue1);
    // The joint's properties carry the 16-bit field of the motor record.
    EXPECT_EQ(0xBEEF, pJoint->GetProperties().nMotorParam8);

    KoRefRelease(&pJointDebug);
    KoRefRelease(&pFingerDebug);
    KoRefRelease(&pJoint);
    KoRefRelease(&pFinger);
    KoRefRelease(&pArm);
    KoRefRelease(&pHand);
    // Once every interface is released, no object holds the executor any more.
    EXPECT_EQ(0u, ExecutorHolders());
}
