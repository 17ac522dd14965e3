// Joints, their motor debug interface and the limb commands against the
// simulated controller, with the controller's capability bits all off (byte
// PID layout, old motor-parameter layout).

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "KoDeviceTestSupport.h"
#include "KoRobotMovementArm.h"
#include "KoRobotMovementHead.h"
#include "KoRobotMovementInnerUtils.h"
#include "KoRobotMovementJointReads.h"
#include "KoRobotMovementLeg.h"
#include "KoRobotMovementWaist.h"

namespace
{
// Used in the limit read-back test: a NaN limit can never equal what the motor reports back.
const double c_dNaN = std::numeric_limits<double>::quiet_NaN();

// Each test gets arm 1 and the waist, built on the base fixture's executor, plus joint 3 of each.
// On the wire both joints are motor 3; the arm joint is under limb 1 and the waist joint under
// limb 4.
class JointDevice : public CKoDeviceTest
{
protected:
    void SetUp() override
    {
        CKoDeviceTest::SetUp();
        // Later byte expectations hold only with the byte PID layout: ten PID bytes, one per
        // value, and a 16-byte motor block. So the test stops here if the controller reports float
        // PID.
        ASSERT_FALSE(KoRobotMovementInnerUtils::IsFloatPID());
        ASSERT_TRUE(CKoRobotMovementArm::CreateInstance(1, m_pExecutor, &m_pArm));
        ASSERT_TRUE(CKoRobotMovementWaist::CreateInstance(m_pExecutor, &m_pWaist));
        ASSERT_EQ(0, m_pArm->GetJoint(3, &m_pArmJoint));
        ASSERT_EQ(0, m_pWaist->GetJoint(3, &m_pWaistJoint));
    }

    void TearDown() override
    {
        // Joints are released before the limbs that gave them out, and both before the base
        // teardown that owns the executor.
        KoRefRelease(&m_pArmJoint);
        KoRefRelease(&m_pWaistJoint);
        KoRefRelease(&m_pArm);
        KoRefRelease(&m_pWaist);
        CKoDeviceTest::TearDown();
    }

    // References the fixture owns; TearDown releases all four.
    IKoRobotMovementArm* m_pArm = nullptr;
    IKoRobotMovementWaist* m_pWaist = nullptr;
    IKoRobotMovementJoint* m_pArmJoint = nullptr;
    IKoRobotMovementJoint* m_pWaistJoint = nullptr;
};

// A label streamed on failure, an action that should send one request, and the frame that request
// must match.
struct SRequestCase
{
    const char* szWhat;
    std::function<void()> fnAction;
    SKoExpectedRequest sExpected;
};
}  // namespace

// Each case must make its joint send exactly one request, given as (command, register, limb,
// motor, payload). Writes use command 1 and reads command 2. The arm joint goes out as limb 1,
// motor 3. Reads pass a null code pointer, so only the frame they send is checked.
TEST_F(JointDevice, EveryOperationSendsItsRegisterBytes)
{
    IKoRobotMovementJoint* j = m_pArmJoint;
    IKoRobotMovementJoint* w = m_pWaistJoint;
    // Empty payload, used by reads and by commands that carry no value.
    const KoBytes none;
    const std::vector<SRequestCase> cases = {
        {"enable", [j] { EXPECT_EQ(0, j->Enable(true)); }, {1, 1, 1, 3, KoLE<int32_t>(1)}},
        {"disable", [j] { EXPECT_EQ(0, j->Enable(false)); }, {1, 1, 1, 3, KoLE<int32_t>(0)}},
        {"absolute", [j] { EXPECT_EQ(0, j->SetAbsolutePosition(12.5)); }, {1, 2, 1, 3, KoLE(12.5)}},
        {"relative", [j] { EXPECT_EQ(0, j->SetRelativePosition(-3.25)); }, {1, 3, 1, 3, KoLE(-3.25)}},
        {"speed", [j] { EXPECT_EQ(0, j->SetSpeed(7.0)); }, {1, 4, 1, 3, KoLE(7.0)}},
        {"home", [j] { EXPECT_EQ(0, j->GoHome()); }, {1, 6, 1, 3, none}},
        {"stop", [j] { EXPECT_EQ(0, j->EmergencyStop()); }, {1, 9, 1, 3, none}},
        {"accelerate", [j] { EXPECT_EQ(0, j->SetAccelerate(30.0)); }, {1, 10, 1, 3, KoLE(30.0)}},
        {"decelerate", [j] { EXPECT_EQ(0, j->SetDecelerate(40.0)); }, {1, 11, 1, 3, KoLE(40.0)}},
        {"clear error", [j] { EXPECT_EQ(0, j->ClearErrorStatus()); }, {1, 19, 1, 3, none}},
        // Calibrate-zero is inverted on the wire: 0 switches it on.
        {"calib zero on", [j] { EXPECT_EQ(0, j->EnableCalibZero(true)); }, {1, 20, 1, 3, KoLE<int32_t>(0)}},
        {"calib zero off", [j] { EXPECT_EQ(0, j->EnableCalibZero(false)); }, {1, 20, 1, 3, KoLE<int32_t>(1)}},
        {"open loop", [j] { EXPECT_EQ(0, j->SetOpenLoopControl(1.5f)); }, {1, 21, 1, 3, KoLE(1.5f)}},
        {"brake", [j] { EXPECT_EQ(0, j->EnableBrake(true)); }, {1, 22, 1, 3, KoLE<int32_t>(1)}},
        {"is enable", [j] { j->IsEnable(nullptr); }, {2, 1, 1, 3, none}},
        {"get absolute", [j] { j->GetAbsolutePosition(nullptr); }, {2, 2, 1, 3, none}},
        {"get speed", [j] { j->GetSpeed(nullptr); }, {2, 4, 1, 3, none}},
        {"status", [j] { j->GetStatus(nullptr); }, {2, 7, 1, 3, none}},
        {"get accelerate", [j] { j->GetAccelerate(nullptr); }, {2, 10, 1, 3, none}},
        {"get decelerate", [j] { j->GetDecelerate(nullptr); }, {2, 11, 1, 3, none}},
        {"get open loop", [j] { j->GetOpenLoopControl(nullptr); }, {2, 21, 1, 3, none}},
        {"is brake", [j] { j->IsEnableBrake(nullptr); }, {2, 22, 1, 3, none}},
        {"version", [j] { char sz[64]; j->GetVersion(sz); }, {2, 8, 1, 3, none}},
        // The waist's third joint moves in millimetres; the bytes are the same kind.
        {"waist linear joint", [w] { EXPECT_EQ(0, w->SetAbsolutePosition(250.0)); }, {1, 2, 4, 3, KoLE(250.0)}},
    };
    // szWhat is streamed with each check, so a failing case names itself instead of only its
    // index.
    for (const SRequestCase& c : cases)
        EXPECT_TRUE(SendsExactly(c.fnAction, c.sExpected)) << c.szWhat;
}

TEST_F(JointDevice, ReadsReturnWhatControllerHoldsAndNonZeroIsTrue)
{
    // Register 1 (enable) holds 7, not 1, so the read shows that any non-zero value reads as true.
    m_sim.SetRegisterValue<int32_t>(1, 3, 1, 7);
    m_sim.SetRegisterValue<int32_t>(1, 3, 7, 0x1234);
    m_sim.SetRegisterValue<double>(1, 3, 4, 8.5);
    m_sim.SetRegisterValue<float>(1, 3, 21, -2.5f);
    // Starts at 99 so the checks prove a successful read writes 0 into the code.
    int nCode = 99;
    EXPECT_TRUE(m_pArmJoint->IsEnable(&nCode));
    EXPECT_EQ(0, nCode);
    EXPECT_EQ(0x1234, m_pArmJoint->GetStatus(&nCode));
    EXPECT_DOUBLE_EQ(8.5, m_pArmJoint->GetSpeed(&nCode));
    EXPECT_FLOAT_EQ(-2.5f, m_pArmJoint->GetOpenLoopControl(&nCode));
    // A relative move shifts the position the controller reports.
    ASSERT_EQ(0, m_pArmJoint->SetAbsolutePosition(10.0));
    // The simulator adds the relative move to the stored position: 10.0 + 2.5 gives the 12.5 read
    // back below.
    ASSERT_EQ(0, m_pArmJoint->SetRelativePosition(2.5));
    EXPECT_DOUBLE_EQ(12.5, m_pArmJoint->GetAbsolutePosition(&nCode));
    // A controller code comes back through the pointer with the default value.
    m_sim.AddRule(SKoSimRule::For(2, 7, 1, 3).Result(-19).Once());
    EXPECT_EQ(-1, m_pArmJoint->GetStatus(&nCode));
    EXPECT_EQ(-19, nCode);
}

TEST_F(JointDevice, NamesTypesAndParentsFollowTheLimb)
{
    char szName[256];
    m_pWaistJoint->GetName(szName);
    EXPECT_STREQ("腰部上下", szName);
    m_pArmJoint->GetName(szName);
    EXPECT_STREQ("胳膊水平", szName);
    // These values are checked as given; the test does not explain them.
    EXPECT_EQ(3, m_pArmJoint->GetRobotJointType());
    EXPECT_EQ(static_cast<IKoRobotMovementLimbs*>(m_pArm), m_pArmJoint->GetParent());
    EXPECT_EQ(2, m_pArmJoint->GetDeviceType());

    SKoRobotMovementMotorProperties sWaist = m_pWaistJoint->GetProperties();
    EXPECT_EQ(IKoRobotMovementMotorDevice::EKoRobotMovementMotorType_Linear, sWaist.eMotorType);
    EXPECT_EQ(IKoRobotMovementMotorDevice::EKoRobotMovementMotorType_Rotary, m_pArmJoint->GetProperties().eMotorType);

    // Joint counts do not depend on the capability; index 0 and beyond the last are no joint.
    EXPECT_EQ(7, m_pArm->GetJointCount());
    EXPECT_EQ(3, m_pWaist->GetJointCount());
    // Seeded with a non-null pointer so the next check proves a failed GetJoint resets the out
    // pointer to nullptr.
    IKoRobotMovementJoint* pJoint = reinterpret_cast<IKoRobotMovementJoint*>(this);
    EXPECT_EQ(-22, m_pArm->GetJoint(0, &pJoint));
    EXPECT_EQ(nullptr, pJoint);
    EXPECT_EQ(-22, m_pWaist->GetJoint(4, &pJoint));
    // A null out pointer gives -16, distinct from the -22 for an index outside 1..count.
    EXPECT_EQ(-16, m_pWaist->GetJoint(1, nullptr));
}

TEST_F(JointDevice, PropertiesComeFromDebugReadsOnceAndVersionIsCached)
{
    CKoSimDeviceModel::SLimit sLimit;
    sLimit.dMin = -90.0;
    sLimit.dMax = 120.0;
    CKoSimDeviceModel::SetLimit(m_sim, 1, 3, -1, sLimit);
    // Motor-parameter block of 16 bytes; bytes 8 and 9 (0x34, 0x12 little-endian) should come out
    // as nMotorParam8 = 0x1234.
    KoBytes byMotor(16, 0);
    byMotor[8] = 0x34;
    byMotor[9] = 0x12;
    m_sim.SetRegister(1, 3, 14, byMotor);

    SKoRobotMovementMotorProperties s = m_pArmJoint->GetProperties();
    EXPECT_DOUBLE_EQ(-90.0, s.sLimitRange.dMin);
    EXPECT_DOUBLE_EQ(120.0, s.sLimitRange.dMax);
    EXPECT_EQ(0, s.nReserved);
    EXPECT_EQ(0x1234, s.nMotorParam8);

    // From here only new requests are counted. The second GetProperties and the second GetVersion
    // must send nothing, which leaves the single version read.
    m_sim.ClearFrames();
    m_pArmJoint->GetProperties();
    char szVersion[64];
    // The text stops at its zero byte, so the trailing 'x' never reaches the caller.
    m_sim.SetRegister(1, 3, 8, KoBytes{'J', '1', '.', '2', 0, 'x'});
    m_pArmJoint->GetVersion(szVersion);
    EXPECT_STREQ("J1.2", szVersion);
    m_pArmJoint->GetVersion(szVersion);
    EXPECT_EQ(1u, Requests().size());  // one version read, no properties read

    // A text without terminator is cut at the buffer's 63 characters.
    m_sim.SetRegister(1, 3, 8, KoBytes(100, 'v'));
    m_pArmJoint->UpdateDevInfo();
    m_pArmJoint->GetVersion(szVersion);
    EXPECT_EQ(std::string(63, 'v'), std::string(szVersion));
    EXPECT_EQ(2u, Requests().size());
    m_pArmJoint->GetVersion(nullptr);  // no crash
    m_pArmJoint->GetName(nullptr);
}

// FillJointProperties must put every outstanding read of all seven joints on the wire, in joint
// order, without waiting for answers.
TEST_F(JointDevice, LimbFillsPropertiesWithTheRequestsOfGetPropertiesJointAfterJointBeforeAnyAnswer)
{
    // Joint 3 has its debug interface (only the motor-parameter read is
    // left), joint 5 its properties (nothing is left); the others need all.
    IKoRobotMovementMotorDebugInterface* pDebug = nullptr;
    m_pArmJoint->QueryMotorDebugInterface(&pDebug);
    KoRefRelease(&pDebug);
    IKoRobotMovementJoint* pJoint5 = nullptr;
    ASSERT_EQ(0, m_pArm->GetJoint(5, &pJoint5));
    pJoint5->GetProperties();
    KoRefRelease(&pJoint5);
    // Only motors 1 and 6 get distinct limits: ±10 and ±60. The check after the fill shows which
    // answers reached which joint.
    for (uint8_t nMotor : {1, 6})
    {
        CKoSimDeviceModel::SLimit sLimit;
        sLimit.dMin = -10.0 * nMotor;
        sLimit.dMax = 10.0 * nMotor;
        CKoSimDeviceModel::SetLimit(m_sim, 1, nMotor, -1, sLimit);
    }
    std::vector<std::pair<int, int>> vecExpected;  // (motor, register)
    // Order per joint is PID (12), motor (14), driver (13), limits (5), then motor (14) again for
    // the properties. Joint 3 needs only that last read, and joint 5 needs none. That gives 5 × 5
    // + 1 = 26 reads.
    for (int nMotor = 1; nMotor <= 7; ++nMotor)
    {
        if (nMotor == 3)
            vecExpected.emplace_back(nMotor, 14);
        else if (nMotor != 5)
        {
            for (int nRegister : {12, 14, 13, 5, 14})
                vecExpected.emplace_back(nMotor, nRegister);
        }
    }

    IKoRobotMovementJointReader* pReader = dynamic_cast<IKoRobotMovementJointReader*>(m_pArm);
    ASSERT_NE(nullptr, pReader);
    m_sim.ClearFrames();
    // The first read is held: a fill that waited between reads would send
    // no more until it is answered.
    const int nRule = m_sim.AddRule(SKoSimRule::For(2, 12, 1, 1).NoAnswer());
    KoRunGuarded("fill", [&] {
        std::thread filler([&] { pReader->FillJointProperties(7); });
        // Waits up to 30 s for the 26 reads.
        const bool bAllSent = m_sim.WaitForFrames(SKoSimMatch::Request(2), vecExpected.size(), std::chrono::seconds(30));
        // The rule is removed before anything is answered, so answering the held read is up to the
        // test.
        m_sim.RemoveRule(nRule);
        const std::vector<SKoSimReceived> vecSent = Requests();
        if (!vecSent.empty())
        {
            // The held PID read fails; the reads after it keep their own results.
            SKoSimFrame sAnswer = vecSent[0].sFrame;
            // The held request is copied, given nOpera 2 and a -19 payload, and sent back as its
            // answer.
            sAnswer.nOpera = 2;
            sAnswer.vecPayload = KoLE(int32_t(-19));
            m_sim.SendFrame(sAnswer);
        }
        // The join comes before ASSERT_TRUE: an assertion returning with the thread still joinable
        // would destroy a joinable std::thread, which calls std::terminate.
        filler.join();
        ASSERT_TRUE(bAllSent);
        std::vector<std::pair<int, int>> vecSeen;
        for (size_t i = 0; i < vecSent.size(); ++i)
        {
            vecSeen.emplace_back(vecSent[i].sFrame.nMotor, vecSent[i].sFrame.nSubCmd);
            // Sequence IDs must rise by one per frame, so no request was numbered and then
            // dropped.
            EXPECT_EQ(vecSent[0].sFrame.nSeqID + i, vecSent[i].sFrame.nSeqID) << i;
        }
        EXPECT_EQ(vecExpected, vecSeen);
    });

    // Every joint answers from the fill now.
    m_sim.ClearFrames();
    // No request may be sent in this loop. Motor 1 shows ±10 although its PID read failed, so one
    // failed read does not spoil the joint's other answers.
    for (unsigned char byJoint = 1; byJoint <= 7; ++byJoint)
    {
        IKoRobotMovementJoint* pJoint = nullptr;
        ASSERT_EQ(0, m_pArm->GetJoint(byJoint, &pJoint));
        const SKoRobotMovementMotorProperties sProperties = pJoint->GetProperties();
        if (byJoint == 1 || byJoint == 6)
        {
            EXPECT_DOUBLE_EQ(-10.0 * byJoint, sProperties.sLimitRange.dMin) << int(byJoint);
            EXPECT_DOUBLE_EQ(10.0 * byJoint, sProperties.sLimitRange.dMax) << int(byJoint);
        }
        KoRefRelease(&pJoint);
    }
    EXPECT_TRUE(Requests().empty());
}

// Creating the interface reads PID (12), motor (14), driver (13) and limits (5), in that order.
// These are the registers the setters below write.
TEST_F(JointDevice, DebugInterfaceReadsOnCreationAndConvertsByteLayouts)
{
    m_sim.ClearFrames();
    IKoRobotMovementMotorDebugInterface* pDebug = nullptr;
    m_pArmJoint->QueryMotorDebugInterface(&pDebug);
    ASSERT_NE(nullptr, pDebug);
    std::vector<uint16_t> vecRegs;
    for (const SKoSimReceived& s : Requests())
        vecRegs.push_back(s.sFrame.nSubCmd);
    EXPECT_EQ((std::vector<uint16_t>{12, 14, 13, 5}), vecRegs);

    IKoRobotMovementMotorDebugInterface* pSecond = nullptr;
    m_pArmJoint->QueryMotorDebugInterface(&pSecond);
    // A second query returns the same object, not a new one with new reads.
    EXPECT_EQ(pDebug, pSecond);
    KoRefRelease(&pSecond);

    SKoRobotMovementPIDParamF sPID{};
    sPID.fParam[0] = 12.7f;
    sPID.fParam[1] = 300.0f;
    sPID.fParam[2] = -1.0f;
    sPID.fParam[3] = std::numeric_limits<float>::quiet_NaN();
    sPID.byFlag = 9;
    // In the byte layout each value becomes one byte: 12.7 → 12, 300 → 44 (300 − 256), −1 → 255,
    // and NaN or unset values → 0. byFlag fills the tenth byte.
    EXPECT_TRUE(SendsExactly([&] { EXPECT_EQ(0, pDebug->SetPID(sPID)); },
                             {1, 12, 1, 3, KoBytes{12, 44, 255, 0, 0, 0, 0, 0, 0, 9}}));
    SKoRobotMovementPIDParamF sBack{};
    EXPECT_EQ(0, pDebug->GetPID(sBack));
    // The read back carries the bytes as floats, so 300 comes back as 44 and −1 as 255.
    EXPECT_FLOAT_EQ(44.0f, sBack.fParam[1]);
    EXPECT_FLOAT_EQ(255.0f, sBack.fParam[2]);

    SKoRobotMovementMotorParam sMotor{};
    sMotor.byValue0 = 1;
    // nValue1 takes two bytes: 70000 − 65536 = 4464 = 0x1170, written as 0x70, 0x11 at bytes 2 and
    // 3.
    sMotor.nValue1 = 70000;
    sMotor.wValue8 = 0x0203;
    KoBytes byMotor(16, 0);
    byMotor[0] = 1;
    byMotor[2] = 0x70;  // 4464
    byMotor[3] = 0x11;
    byMotor[8] = 0x03;
    byMotor[9] = 0x02;
    EXPECT_TRUE(SendsExactly([&] { EXPECT_EQ(0, pDebug->SetMotorParam(sMotor)); }, {1, 14, 1, 3, byMotor}));
    SKoRobotMovementMotorParam sMotorBack{};
    EXPECT_EQ(0, pDebug->GetMotorParam(sMotorBack));
    // Unary plus promotes nValue1 to an integer for the comparison and any failure message.
    EXPECT_EQ(4464u, +sMotorBack.nValue1);

    SKoRobotMovementDriveParam sDrive{};
    for (int i = 0; i < 10; ++i)
        sDrive.byParam[i] = static_cast<unsigned char>(i + 1);
    EXPECT_TRUE(SendsExactly([&] { EXPECT_EQ(0, pDebug->SetDriverParam(sDrive)); },
                             {1, 13, 1, 3, KoBytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}));
    KoRefRelease(&pDebug);
}

// SetMinLimit sends three requests: a read of the current position (register 2), a write of that
// value to register 16, and a read-back of the limits (register 5) into the cache.
TEST_F(JointDevice, LimitWritesTakeCurrentPositionAndReadBack)
{
    IKoRobotMovementMotorDebugInterface* pDebug = nullptr;
    m_pArmJoint->QueryMotorDebugInterface(&pDebug);
    ASSERT_NE(nullptr, pDebug);
    ASSERT_EQ(0, m_pArmJoint->SetAbsolutePosition(-45.0));

    m_sim.ClearFrames();
    EXPECT_EQ(0, pDebug->SetMinLimit());
    std::vector<SKoSimReceived> vec = Requests();
    ASSERT_EQ(3u, vec.size());
    EXPECT_EQ(2, vec[0].sFrame.nSubCmd);
    EXPECT_EQ(16, vec[1].sFrame.nSubCmd);
    EXPECT_EQ(KoLE(-45.0), vec[1].sFrame.vecPayload);
    EXPECT_EQ(5, vec[2].sFrame.nSubCmd);
    SKoRobotMovementRangeD sRange{};
    pDebug->GetLimitRange(sRange);
    EXPECT_DOUBLE_EQ(-45.0, sRange.dMin);

    ASSERT_EQ(0, m_pArmJoint->SetAbsolutePosition(5.0));
    // SetZero takes the current position, 5.0, as the zero.
    EXPECT_EQ(0, pDebug->SetZero());
    EXPECT_DOUBLE_EQ(5.0, pDebug->GetZeroPos());

    // Limits and zero come from the cache: no request.
    m_sim.ClearFrames();
    pDebug->GetLimitRange(sRange);
    pDebug->GetZeroPos();
    EXPECT_TRUE(Requests().empty());

    // The range goes out with the cached zero position, then is read back.
    m_sim.ClearFrames();
    // The write to register 5 carries min, max and the cached zero (5.0), 24 bytes in all. A read
    // of register 5 follows to confirm it.
    EXPECT_EQ(0, pDebug->SetLimitRange({-30.0, 60.0}));
    vec = Requests();
    ASSERT_EQ(2u, vec.size());
    EXPECT_EQ(1, vec[0].sFrame.nCmd);
    EXPECT_EQ(5, vec[0].sFrame.nSubCmd);
    EXPECT_EQ(KoCat({KoLE(-30.0), KoLE(60.0), KoLE(5.0)}), vec[0].sFrame.vecPayload);
    EXPECT_EQ(2, vec[1].sFrame.nCmd);
    EXPECT_EQ(5, vec[1].sFrame.nSubCmd);

    // A failing position read writes nothing.
    m_sim.AddRule(SKoSimRule::For(2, 2, 1, 3).Result(-19).Once());
    m_sim.ClearFrames();
    EXPECT_EQ(-19, pDebug->SetMaxLimit());
    EXPECT_EQ(1u, Requests().size());
    KoRefRelease(&pDebug);
}

TEST_F(JointDevice, LimitReadBackThatDiffersAnswersMismatch)
{
    IKoRobotMovementMotorDebugInterface* pDebug = nullptr;
    m_pArmJoint->QueryMotorDebugInterface(&pDebug);
    ASSERT_NE(nullptr, pDebug);

    // The model clamps limits to [-5, 100]. A read-back that differs from what was sent gives -17,
    // and the cache takes the clamped values.
    m_pModel->SetLimitClamp(-5.0, 100.0);
    EXPECT_EQ(-17, pDebug->SetLimitRange({-10.0, 500.0}));
    SKoRobotMovementRangeD sRange{};
    pDebug->GetLimitRange(sRange);  // the cache holds what the motor took
    EXPECT_DOUBLE_EQ(-5.0, sRange.dMin);
    EXPECT_DOUBLE_EQ(100.0, sRange.dMax);
    // Both ends fall inside the clamp, so the read-back matches and the result is 0.
    EXPECT_EQ(0, pDebug->SetLimitRange({-4.0, 99.0}));
    m_pModel->ClearLimitClamp();

    // NaN never compares equal, so it cannot pass as taken.
    EXPECT_EQ(-17, pDebug->SetLimitRange({c_dNaN, 10.0}));
    // A failed write returns its own code.
    m_sim.AddRule(SKoSimRule::For(1, 5, 1, 3).Result(-19).Once());
    EXPECT_EQ(-19, pDebug->SetLimitRange({0.0, 1.0}));
    KoRefRelease(&pDebug);
}

TEST_F(JointDevice, LimbCommandsWriteMotor255OfTheLimb)
{
    IKoRobotMovementArm* a = m_pArm;
    // Payload: the 8-byte value, a zero uint32 and the point count, then 12 bytes per point. For
    // three points that is 16 + 36 = 52 bytes.
    SKoRobotMovementPVA sPoints[3] = {{1.0f, 2.0f, 3.0f}, {4.0f, 5.0f, 6.0f}, {7.0f, 8.0f, 9.0f}};
    const unsigned long long nValue = 0x0102030405060708ULL;
    KoBytes byPoints = KoCat({KoLE<uint64_t>(nValue), KoLE<uint32_t>(0), KoLE<uint32_t>(3)});
    for (const SKoRobotMovementPVA& s : sPoints)
        byPoints = KoCat({byPoints, KoLE(s.fPosition), KoLE(s.fVelocity), KoLE(s.fAcceleration)});
    ASSERT_EQ(52u, byPoints.size());

    // With waiting on the PVT end signal on, Begin sends mode 0 and End sends 1. With it off,
    // Begin sends 2 and End sends 0.
    EXPECT_TRUE(a->IsEnableWaitPVTEndSignal());
    EXPECT_TRUE(SendsExactly([a] { EXPECT_EQ(0, a->BeginSendPVData(10)); },
                             {1, 204, 1, 255, KoCat({KoLE<int32_t>(10), KoLE<int32_t>(0)})}));
    EXPECT_TRUE(SendsExactly([a] { EXPECT_EQ(0, a->EndSendPVData()); }, {1, 205, 1, 255, KoLE<int32_t>(1)}));
    EXPECT_TRUE(SendsExactly([&] { EXPECT_EQ(0, a->SendPVData(nValue, sPoints, 3)); }, {1, 201, 1, 255, byPoints}));
    a->EnableWaitPVTEndSignal(false);
    EXPECT_FALSE(a->IsEnableWaitPVTEndSignal());
    EXPECT_TRUE(SendsExactly([a] { EXPECT_EQ(0, a->BeginSendPVData(10)); },
                             {1, 204, 1, 255, KoCat({KoLE<int32_t>(10), KoLE<int32_t>(2)})}));
    EXPECT_TRUE(SendsExactly([a] { EXPECT_EQ(0, a->EndSendPVData()); }, {1, 205, 1, 255, KoLE<int32_t>(0)}));
    EXPECT_EQ(0, a->SetPositionType(false));
    // After the wait flag and position type have both changed, the same points go to register 202
    // instead of 201.
    EXPECT_TRUE(SendsExactly([&] { EXPECT_EQ(0, a->SendPVData(nValue, sPoints, 3)); }, {1, 202, 1, 255, byPoints}));
    EXPECT_TRUE(SendsExactly([a] { EXPECT_EQ(0, a->EmergencyStop()); }, {1, 203, 1, 255, KoBytes()}));
    // Limb commands all go to motor 255. Only the limb field tells the arm (1) from the waist (4).
    EXPECT_TRUE(SendsExactly([this] { EXPECT_EQ(0, m_pWaist->EmergencyStop()); }, {1, 203, 4, 255, KoBytes()}));

    // Points the caller cannot have: refused before anything is sent.
    m_sim.ClearFrames();
    // A null point array with a count gives -16. A count of 0xFFFFFFFF gives -18, since its
    // payload size cannot fit.
    EXPECT_EQ(-16, a->SendPVData(nValue, nullptr, 2));
    EXPECT_EQ(-18, a->SendPVData(nValue, sPoints, 0xFFFFFFFFu));
    EXPECT_TRUE(Requests().empty());
    // Null with count 0 is accepted and sends only the 16-byte header. It still uses register 202
    // from SetPositionType(false).
    EXPECT_TRUE(SendsExactly([&] { EXPECT_EQ(0, a->SendPVData(7, nullptr, 0)); },
                             {1, 202, 1, 255, KoCat({KoLE<uint64_t>(7), KoLE<uint32_t>(0), KoLE<uint32_t>(0)})}));
}

TEST_F(JointDevice, LimbEnableSkipsJointsTheProfileRefuses)
{
    // -20 from a middle joint does not stop the others; from the last it is the result.
    m_sim.AddRule(SKoSimRule::For(1, 1, 1, 4).Result(-20));
    EXPECT_EQ(0, m_pArm->Enable(true));
    m_sim.AddRule(SKoSimRule::For(1, 1, 1, 7).Result(-20));
    EXPECT_EQ(-20, m_pArm->Enable(true));
    // Any other failure stops at that joint.
    m_sim.ClearRules();
    m_sim.AddRule(SKoSimRule::For(1, 1, 1, 2).Result(-19));
    m_sim.ClearFrames();
    // The enable writes go from motor 1 upward. Motor 2's -19 ends the loop after two requests,
    // and motors 3–7 are never written.
    EXPECT_EQ(-19, m_pArm->Enable(true));
    EXPECT_EQ(2u, Requests().size());

    m_sim.ClearRules();
    m_sim.SetRegisterValue<int32_t>(1, 5, 1, 0);
    for (int i : {1, 2, 3, 4, 6, 7})
        m_sim.SetRegisterValue<int32_t>(1, static_cast<uint8_t>(i), 1, 1);
    int nCode = 99;
    // The limb reports enabled only if every joint is: motor 5 at 0 makes the whole arm false,
    // while the read itself succeeds with code 0.
    EXPECT_FALSE(m_pArm->IsEnable(&nCode));
    EXPECT_EQ(0, nCode);
    m_sim.SetRegisterValue<int32_t>(1, 5, 1, 1);
    EXPECT_TRUE(m_pArm->IsEnable(&nCode));
}

TEST_F(JointDevice, ReadsReturnDefaultsAndCodeWhenConnectionIsBroken)
{
    IKoRobotMovementMotorDebugInterface* pDebug = nullptr;
    m_pArmJoint->QueryMotorDebugInterface(&pDebug);
    ASSERT_NE(nullptr, pDebug);
    m_sim.SetRegisterValue<double>(1, 3, 2, 33.0);
    m_sim.SetRegisterValue<int32_t>(1, 3, 7, 5);
    SKoRobotMovementPIDParamF sCached{};
    // The PID is fetched while connected, so it can be compared after the break.
    pDebug->GetPID(sCached);

    ASSERT_NO_FATAL_FAILURE(BreakConnection());
    int nCode = 0;
    // With the connection broken, each read returns its default (0.0, -1, false) and puts -7 in
    // the code. Writes and limb commands return -7 directly.
    EXPECT_DOUBLE_EQ(0.0, m_pArmJoint->GetAbsolutePosition(&nCode));
    EXPECT_EQ(-7, nCode);
    nCode = 0;
    EXPECT_EQ(-1, m_pArmJoint->GetStatus(&nCode));
    EXPECT_EQ(-7, nCode);
    nCode = 0;
    EXPECT_FALSE(m_pArmJoint->IsEnable(&nCode));
    EXPECT_EQ(-7, nCode);
    nCode = 0;
    EXPECT_FLOAT_EQ(0.0f, m_pArmJoint->GetOpenLoopControl(&nCode));
    EXPECT_EQ(-7, nCode);
    nCode = 0;
    EXPECT_FALSE(m_pArmJoint->IsEnableBrake(&nCode));
    EXPECT_EQ(-7, nCode);
    EXPECT_EQ(-7, m_pArmJoint->SetSpeed(1.0));
    EXPECT_EQ(-7, m_pArm->BeginSendPVData(1));
    // The debug interface's reads keep the cache and still answer 0.
    SKoRobotMovementPIDParamF sPID{};
    sPID.byFlag = 77;
    // The cached PID is copied over the whole struct, including byFlag 77, and the read still
    // returns 0.
    EXPECT_EQ(0, pDebug->GetPID(sPID));
    EXPECT_EQ(0, memcmp(&sCached, &sPID, sizeof(sPID)));
    // SetMinLimit needs a live position read, so it fails with the connection's -7.
    EXPECT_EQ(-7, pDebug->SetMinLimit());
    KoRefRelease(&pDebug);
}

TEST_F(JointDevice, ReleasingLimbsReleasesJointsAndDebugInterfaces)
{
    IKoRobotMovementHead* pHead = nullptr;
    IKoRobotMovementLeg* pLeg = nullptr;
    ASSERT_TRUE(CKoRobotMovementHead::CreateInstance(m_pExecutor, &pHead));
    ASSERT_TRUE(CKoRobotMovementLeg::CreateInstance(6, m_pExecutor, &pLeg));
    EXPECT_EQ(3, pHead->GetLimbsType());
    EXPECT_EQ(6, pLeg->GetLimbsType());
    EXPECT_EQ(4, pLeg->GetJointCount());
    EXPECT_EQ(2, pHead->GetJointCount());

    IKoRobotMovementMotorDebugInterface* pDebug = nullptr;
    m_pArmJoint->QueryMotorDebugInterface(&pDebug);
    ASSERT_NE(nullptr, pDebug);
    KoRefRelease(&pDebug);
    // GetProperties on a joint with no debug interface creates one. The release check below must
    // therefore cover it as well.
    m_pWaistJoint->GetProperties();  // creates the waist joint's debug interface
    KoRefRelease(&pHead);
    KoRefRelease(&pLeg);
    KoRefRelease(&m_pArmJoint);
    KoRefRelease(&m_pWaistJoint);
    KoRefRelease(&m_pArm);
    KoRefRelease(&m_pWaist);
    // Every joint, debug interface and limb let go of the executor.
    EXPECT_EQ(0u, ExecutorHolders());

    // A joint the host still holds outlives its limb and keeps working.
    IKoRobotMovementArm* pArm = nullptr;
    ASSERT_TRUE(CKoRobotMovementArm::CreateInstance(2, m_pExecutor, &pArm));
    IKoRobotMovementJoint* pJoint = nullptr;
    ASSERT_EQ(0, pArm->GetJoint(7, &pJoint));
    KoRefRelease(&pArm);
    // The joint alone still holds the executor, its parent is gone, and its frames keep limb 2 and
    // motor 7.
    EXPECT_EQ(1u, ExecutorHolders());
    EXPECT_EQ(nullptr, pJoint->GetParent());
    EXPECT_TRUE(SendsExactly([pJoint] { EXPECT_EQ(0, pJoint->Enable(true)); }, {1, 1, 2, 7, KoLE<int32_t>(1)}));
    KoRefRelease(&pJoint);
    EXPECT_EQ(0u, ExecutorHolders());

    // A null executor is refused, and the out pointer ends up null.
    EXPECT_FALSE(CKoRobotMovementArm::CreateInstance(1, nullptr, &pArm));
    EXPECT_EQ(nullptr, pArm);
}

namespace
{
// Holds its first joint-position callback open for a while, then asks the
// limb it was handed for its type.
class CSlowTypeListener : public IKoRobotMovementLimbsDataListener
{
public:
    // exchange(true) lets only the first report in; later reports return at once. The sleep keeps
    // the callback inside the limb while the host releases it. m_nType stays -1 unless the
    // callback ran to its end.
    void OnOutputJointPos(IKoRobotMovementLimbs* pLimbs, SKoRobotMovementPV*, unsigned int) override
    {
        if (m_bEntered.exchange(true))
            return;
        // Widens the window in which the host's release runs; the outcome
        // does not depend on its length.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_nType = pLimbs->GetLimbsType();
        m_bDone = true;
    }
    void OnStatusChange(IKoRobotMovementLimbs*, unsigned int) override {}
    void OnOutputWorkData(IKoRobotMovementLimbs*, const SKoRobotMotorWorkData*, unsigned int) override {}
    void OnJointAlarm(IKoRobotMovementLimbs*, const SKoRobotMotorAlarmData*, unsigned int) override {}

    std::atomic<bool> m_bEntered{false};
    std::atomic<bool> m_bDone{false};
    std::atomic<int> m_nType{-1};
};
}  // namespace

// The listener lives on the stack for one iteration and is never unregistered. The release must
// finish with it before it goes out of scope.
TEST_F(JointDevice, LimbReleasedDuringAListenerCallbackStaysWholeUntilTheCallbackEnds)
{
    // Listeners still registered when the last reference goes are dropped,
    // but one may be running at that moment; the limb it holds must still
    // answer until the callback has returned.
    for (unsigned char byType : {2, 6})
    {
        IKoRobotMovementLimbs* pLimbs = nullptr;
        if (byType == 2)
        {
            IKoRobotMovementArm* pArm = nullptr;
            ASSERT_TRUE(CKoRobotMovementArm::CreateInstance(byType, m_pExecutor, &pArm));
            pLimbs = pArm;
        }
        else
        {
            IKoRobotMovementLeg* pLeg = nullptr;
            ASSERT_TRUE(CKoRobotMovementLeg::CreateInstance(byType, m_pExecutor, &pLeg));
            pLimbs = pLeg;
        }
        CSlowTypeListener listener;
        pLimbs->RegisterListener(&listener);
        // A joint-position report is pushed from the simulator; it reaches the listener through
        // the limb.
        ASSERT_TRUE(m_sim.Push(4, 3, 0, 0, CKoSimDeviceModel::JointPositionReport(CKoSimDeviceModel::c_nRecordsLayout0)));
        ASSERT_TRUE(KoWaitUntil([&] { return listener.m_bEntered.load(); }, std::chrono::seconds(10)));
        // The release must wait for the running callback. If it did not, m_bDone could still be
        // false when it returns, or the callback's GetLimbsType would run on a limb already torn
        // down.
        KoRunGuarded("release the limb", [&] { KoRefRelease(&pLimbs); });
        EXPECT_TRUE(listener.m_bDone.load()) << int(byType);
        // The type read inside the callback equals the type the limb was built with, so the limb
        // answered with its own data during the release.
        EXPECT_EQ(byType, listener.m_nType.load());
    }
}
