#include <gtest/gtest.h>

#include <atomic>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KoMachineTestSupport.h"
#include "KoQMRobotMachine.h"
#include "KoRobotMovement.h"

// The machine application end to end against the simulated controller, with
// a controller that reports version code 0: no seven-joint capability in
// this process, and finger values in scale mode.

using namespace KoMachineTest;

namespace
{

const double c_dRadToDeg = 57.29578049044297;
const unsigned char c_byArm1 = 1;
const unsigned char c_byWaist = 4;
// Each limb's slice of a joint-position report without the seven-joint
// capability: arms 6 records from 0 and 6, head 2 from 12, waist 2 from 18,
// legs none.
const size_t c_nSliceOffset[7] = {0, 0, 6, 12, 18, 24, 30};
const size_t c_nSliceCount[7] = {0, 6, 6, 2, 2, 0, 0};

class MachineApp : public CMachineFixture
{
protected:
    MachineApp() : CMachineFixture(0) {}
};

class MachineAppWithoutController : public CMachineFixture
{
protected:
    MachineAppWithoutController() : CMachineFixture(0, false) {}
};

// Every request of a fresh Start, in wire order, as "command/register
// group.motor payload": the control device's version, then per limb the
// enable of each joint followed by each joint's set-up reads (PID, motor
// parameters, driver parameters, limits, and the motor parameters again for
// the joint's properties), then the left hand's and the right hand's enable.
std::vector<std::string> ExpectedStartRequests()
{
    std::vector<std::string> vetOrder{"2/1001 0.0 "};
    const int nJoints[7] = {0, 7, 7, 2, 3, 4, 4};
    auto line = [](int nCmd, int nReg, int nGroup, int nMotor, const char* szPayload) {
        return std::to_string(nCmd) + "/" + std::to_string(nReg) + " " + std::to_string(nGroup) + "." +
               std::to_string(nMotor) + " " + szPayload;
    };
    for (int nType = 1; nType <= 6; ++nType)
    {
        for (int nJoint = 1; nJoint <= nJoints[nType]; ++nJoint)
            vetOrder.push_back(line(1, 1, nType, nJoint, "01000000"));
        for (int nJoint = 1; nJoint <= nJoints[nType]; ++nJoint)
        {
            for (int nReg : {12, 14, 13, 5, 14})
                vetOrder.push_back(line(2, nReg, nType, nJoint, ""));
        }
    }
    vetOrder.push_back(line(1, 1, 2, 8, "01000000"));
    vetOrder.push_back(line(1, 1, 1, 8, "01000000"));
    return vetOrder;
}

std::string RequestLine(const SKoSimFrame& sFrame)
{
    std::string szLine = std::to_string(sFrame.nCmd) + "/" + std::to_string(sFrame.nSubCmd) + " " +
                         std::to_string(sFrame.nGroup) + "." + std::to_string(sFrame.nMotor) + " ";
    static const char c_szHex[] = "0123456789abcdef";
    for (uint8_t byValue : sFrame.vecPayload)
    {
        szLine += c_szHex[byValue >> 4];
        szLine += c_szHex[byValue & 0xF];
    }
    return szLine;
}

}  // namespace

TEST_F(MachineAppWithoutController, StartTimesOutAndEveryCallAnswersMissingDevice)
{
    int nResult = 0;
    KoRunGuarded("Start without controller", [&] { nResult = m_pApp->Start(300); });
    EXPECT_EQ(nResult, -1000);

    SKoQMRobotJointTrajectoryPoint sPoints[7] = {};
    unsigned int nCount = 7;
    double dFingers[7] = {};
    IKoRobotMovementControlDevice* pControl = nullptr;
    IKoRobotMovementJoint* pJoint = nullptr;
    IKoRobotMovementHandDevice* pHand = nullptr;
    for (unsigned char byType = 0; byType <= 7; ++byType)
    {
        EXPECT_EQ(m_pApp->BeginPV(byType, 7), -16);
        EXPECT_EQ(m_pApp->PushPV(byType, 0, sPoints, 7, false), -16);
        EXPECT_EQ(m_pApp->EndPV(byType, true), -16);
        EXPECT_EQ(m_pApp->GetCurPV(byType, sPoints, nCount), -16);
    }
    EXPECT_EQ(m_pApp->SetFingerPos(true, dFingers, true), -16);
    EXPECT_EQ(m_pApp->SetFingerPos(false, dFingers, true), -16);
    EXPECT_EQ(m_pApp->GetFingerPos(false, dFingers), -16);
    EXPECT_EQ(m_pApp->QueryCtrlMovement(&pControl), -16);
    EXPECT_EQ(m_pApp->QueryMovementJoint(1, 1, &pJoint), -16);
    EXPECT_EQ(m_pApp->QueryHandMovementJoint(3, &pHand), -16);
    EXPECT_EQ(nCount, 7u);
    // Stop while the movement library is still trying to connect returns
    // (the fixture's Stop runs under the watchdog).
}

TEST(MachineAppExport, MakesANewApplicationEveryCall)
{
    IKoQMRobotMachineApp* pFirst = nullptr;
    IKoQMRobotMachineApp* pSecond = nullptr;
    ASSERT_TRUE(KoCreateQMRobotMachineApp(&pFirst));
    ASSERT_TRUE(KoCreateQMRobotMachineApp(&pSecond));
    EXPECT_NE(pFirst, pSecond);
    EXPECT_FALSE(KoCreateQMRobotMachineApp(nullptr));
    delete static_cast<CKoQMRobotMachineApp*>(pFirst);
    delete static_cast<CKoQMRobotMachineApp*>(pSecond);
}

TEST_F(MachineApp, StartEnablesEveryLimbThenBothHandsAndHandsOutDevices)
{
    StartApp();
    EXPECT_EQ(EnablesSeen(m_sim), ExpectedEnables());

    IKoRobotMovementControlDevice* pControl = nullptr;
    ASSERT_EQ(m_pApp->QueryCtrlMovement(&pControl), 0);
    ASSERT_NE(pControl, nullptr);
    EXPECT_EQ(pControl->GetVersionCode(), 0);

    IKoRobotMovementHandDevice* pHand = nullptr;
    ASSERT_EQ(m_pApp->QueryHandMovementJoint(1, &pHand), 0);
    ASSERT_NE(pHand, nullptr);
    EXPECT_EQ(pHand->GetHandType(), 1);
    ASSERT_EQ(m_pApp->QueryHandMovementJoint(2, &pHand), 0);
    ASSERT_NE(pHand, nullptr);
    EXPECT_EQ(pHand->GetHandType(), 2);
    EXPECT_EQ(m_pApp->QueryHandMovementJoint(0, &pHand), -16);

    IKoRobotMovementJoint* pJoint = nullptr;
    ASSERT_EQ(m_pApp->QueryMovementJoint(c_byWaist, 3, &pJoint), 0);
    ASSERT_NE(pJoint, nullptr);
    EXPECT_EQ(pJoint->GetRobotJointType(), 3);
    EXPECT_EQ(pJoint->GetProperties().eMotorType, IKoRobotMovementMotorDevice::EKoRobotMovementMotorType_Linear);
    pJoint->Release();  // handed out with a reference
    pJoint = nullptr;
    EXPECT_EQ(m_pApp->QueryMovementJoint(7, 1, &pJoint), -17) << "no such limb";
    EXPECT_EQ(m_pApp->QueryMovementJoint(c_byArm1, 9, &pJoint), 0) << "the limb answers for the index";
    EXPECT_EQ(pJoint, nullptr);

    // Null out pointers answer -17 instead of crashing.
    EXPECT_EQ(m_pApp->QueryCtrlMovement(nullptr), -17);
    EXPECT_EQ(m_pApp->QueryMovementJoint(c_byArm1, 1, nullptr), -17);
    EXPECT_EQ(m_pApp->QueryHandMovementJoint(1, nullptr), -17);
    EXPECT_EQ(m_pApp->SetFingerPos(false, nullptr, true), -17);
    EXPECT_EQ(m_pApp->GetFingerPos(false, nullptr), -17);
}

TEST_F(MachineApp, StartAgainWhileRunningDoesNotRepeatTheSetUp)
{
    StartApp();
    const size_t nEnables = EnablesSeen(m_sim).size();
    StartApp();
    EXPECT_EQ(EnablesSeen(m_sim).size(), nEnables);
    EXPECT_EQ(m_sim.AcceptedConnections(), 1u);
    // The time is tested before the ready flag, so no time-out means no wait.
    EXPECT_EQ(m_pApp->Start(0), -1000);
}

TEST_F(MachineApp, PushPVSendsOnePointPerJointInDegreesOrMillimetres)
{
    StartApp();
    const double dHalfPi = 1.5707963267948966;
    SKoQMRobotJointTrajectoryPoint sPoints[8] = {};
    for (int i = 0; i < 7; ++i)
        sPoints[i] = {dHalfPi / (i + 1), 1.0, 0.5, 0.0};

    struct SCase
    {
        unsigned char byType;
        unsigned int nCount;
        bool bRaw;
    } const sCases[] = {{c_byArm1, 7, false}, {c_byArm1, 7, true}, {c_byWaist, 3, false}, {c_byWaist, 3, true}};
    for (const SCase& sCase : sCases)
    {
        SCOPED_TRACE(testing::Message() << "limb " << int(sCase.byType) << " raw " << sCase.bRaw);
        m_sim.ClearFrames();
        ASSERT_EQ(m_pApp->PushPV(sCase.byType, 0x0102030405060708ULL, sPoints, sCase.nCount, sCase.bRaw), 0);
        std::vector<uint8_t> byData;
        ASSERT_TRUE(LastWrite(201, sCase.byType, 255, byData));
        ASSERT_EQ(byData.size(), 16 + 12 * sCase.nCount);
        EXPECT_EQ(I32At(byData, 0), 0x05060708);
        EXPECT_EQ(I32At(byData, 4), 0x01020304);
        EXPECT_EQ(I32At(byData, 8), 0);
        EXPECT_EQ(I32At(byData, 12), static_cast<int32_t>(sCase.nCount));
        for (unsigned int j = 0; j < sCase.nCount; ++j)
        {
            // Every joint rotary, but the waist's third, which is linear.
            const bool bLinear = sCase.byType == c_byWaist && j == 2;
            const double dFactor = sCase.bRaw ? 1.0 : (bLinear ? 1000.0 : c_dRadToDeg);
            EXPECT_EQ(FloatAt(byData, 16 + 12 * j), static_cast<float>(sPoints[j].dPosition * dFactor)) << j;
            EXPECT_EQ(FloatAt(byData, 20 + 12 * j), static_cast<float>(1.0 * dFactor)) << j;
            EXPECT_EQ(FloatAt(byData, 24 + 12 * j), static_cast<float>(0.5 * dFactor)) << j;
        }
    }
    std::vector<uint8_t> byData;
    ASSERT_TRUE(LastWrite(201, c_byWaist, 255, byData));
    EXPECT_EQ(FloatAt(byData, 16), 1.5707964f);

    m_sim.ClearFrames();
    EXPECT_EQ(m_pApp->PushPV(c_byArm1, 0, sPoints, 0, false), -2);
    EXPECT_EQ(m_pApp->PushPV(c_byArm1, 0, sPoints, 8, false), -2);
    EXPECT_EQ(m_pApp->PushPV(c_byWaist, 0, sPoints, 4, false), -2);
    EXPECT_EQ(m_pApp->PushPV(c_byArm1, 0, nullptr, 7, false), -17);
    EXPECT_EQ(m_pApp->PushPV(0, 0, sPoints, 7, false), -16);
    EXPECT_TRUE(m_sim.Frames(Write(201)).empty()) << "refused points send nothing";
}

TEST_F(MachineApp, EndPVCarriesTheCallersChoiceAndKeepsTheLimbsWaitSetting)
{
    StartApp();
    std::vector<uint8_t> byData;
    ASSERT_EQ(m_pApp->BeginPV(c_byArm1, 50), 0);
    ASSERT_TRUE(LastWrite(204, c_byArm1, 255, byData));
    EXPECT_EQ(I32At(byData, 0), 50);
    EXPECT_EQ(I32At(byData, 4), 0) << "the limb waits for the end signal";

    ASSERT_EQ(m_pApp->EndPV(c_byArm1, false), 0);
    ASSERT_TRUE(LastWrite(205, c_byArm1, 255, byData));
    EXPECT_EQ(byData, Bytes("\0\0\0\0", 4));

    ASSERT_EQ(m_pApp->BeginPV(c_byArm1, 3), 0);
    ASSERT_TRUE(LastWrite(204, c_byArm1, 255, byData));
    EXPECT_EQ(I32At(byData, 4), 0) << "the setting is unchanged after EndPV(false)";

    ASSERT_EQ(m_pApp->EndPV(c_byArm1, true), 0);
    ASSERT_TRUE(LastWrite(205, c_byArm1, 255, byData));
    EXPECT_EQ(I32At(byData, 0), 1);
}

TEST_F(MachineApp, GetCurPVReadsEachJointAndConvertsToRadiansAndMetres)
{
    StartApp();
    for (uint8_t byJoint = 1; byJoint <= 7; ++byJoint)
    {
        ASSERT_TRUE(m_sim.SetRegisterValue<double>(c_byArm1, byJoint, 2, 10.0 * byJoint));
        ASSERT_TRUE(m_sim.SetRegisterValue<double>(c_byArm1, byJoint, 4, 1.0 * byJoint));
    }
    ASSERT_TRUE(m_sim.SetRegisterValue<double>(c_byWaist, 3, 2, 250.0));
    ASSERT_TRUE(m_sim.SetRegisterValue<double>(c_byWaist, 3, 4, 20.0));

    SKoQMRobotJointTrajectoryPoint sPoints[8];
    for (SKoQMRobotJointTrajectoryPoint& sPoint : sPoints)
        sPoint = {-1, -1, -1, -1};
    unsigned int nCount = 3;
    ASSERT_EQ(m_pApp->GetCurPV(c_byArm1, sPoints, nCount), 0);
    EXPECT_EQ(nCount, 7u);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_DOUBLE_EQ(sPoints[i].dPosition, 10.0 * (i + 1) * c_dDegToRad);
        EXPECT_DOUBLE_EQ(sPoints[i].dVelocity, 1.0 * (i + 1) * c_dDegToRad);
        EXPECT_EQ(sPoints[i].dAcceleration, -1);
    }
    EXPECT_EQ(sPoints[3].dPosition, -1) << "only the entries the caller asked for";

    nCount = 8;
    ASSERT_EQ(m_pApp->GetCurPV(c_byWaist, sPoints, nCount), 0);
    EXPECT_EQ(nCount, 3u);
    EXPECT_DOUBLE_EQ(sPoints[2].dPosition, 0.25);
    EXPECT_DOUBLE_EQ(sPoints[2].dVelocity, 0.02);
    EXPECT_EQ(m_pApp->GetCurPV(c_byWaist, nullptr, nCount), -17);
}

TEST_F(MachineApp, GetCurPVSendsEveryReadBeforeTheFirstAnswerAndKeepsTheirOrderAndCodes)
{
    StartApp();
    // Reads of arm 1 go unanswered until all fourteen are in: a GetCurPV
    // that waited between reads would get no further than the first.
    const int nRule = m_sim.AddRule(SKoSimRule::ForMatch(SKoSimMatch::Request(2, c_nKoSimAny, c_byArm1)).NoAnswer());
    m_sim.ClearFrames();
    SKoQMRobotJointTrajectoryPoint sPoints[7];
    for (SKoQMRobotJointTrajectoryPoint& sPoint : sPoints)
        sPoint = {-1, -1, -1, -1};
    unsigned int nCount = 7;
    int nResult = 1;
    KoRunGuarded("GetCurPV", [&] {
        std::thread reader([&] { nResult = m_pApp->GetCurPV(c_byArm1, sPoints, nCount); });
        const bool bAllSent = m_sim.WaitForFrames(SKoSimMatch::Request(2, c_nKoSimAny, c_byArm1), 14, c_tBound);
        m_sim.RemoveRule(nRule);
        const std::vector<SKoSimReceived> vetReads = m_sim.Frames(SKoSimMatch::Request(2, c_nKoSimAny, c_byArm1));
        // Answered last to first; joint 3's speed and joint 5's position fail.
        for (size_t i = vetReads.size(); i-- > 0;)
        {
            SKoSimFrame sAnswer = vetReads[i].sFrame;
            sAnswer.nOpera = 2;
            const int32_t nCode = i == 5 ? -19 : (i == 8 ? -11 : 0);
            const double dValue = 10.0 * sAnswer.nMotor + (sAnswer.nSubCmd == 4 ? 1.0 : 0.0);
            sAnswer.vecPayload = Bytes(&nCode, 4);
            const std::vector<uint8_t> byValue = Bytes(&dValue, 8);
            sAnswer.vecPayload.insert(sAnswer.vecPayload.end(), byValue.begin(), byValue.end());
            m_sim.SendFrame(sAnswer);
        }
        reader.join();
        ASSERT_TRUE(bAllSent);
        // Position then speed, joint after joint, on consecutive ids.
        ASSERT_EQ(vetReads.size(), 14u);
        for (size_t i = 0; i < vetReads.size(); ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(vetReads[i].sFrame.nMotor, i / 2 + 1);
            EXPECT_EQ(vetReads[i].sFrame.nSubCmd, i % 2 == 0 ? 2 : 4);
            EXPECT_EQ(vetReads[i].sFrame.nSeqID, vetReads[0].sFrame.nSeqID + i);
        }
    });
    EXPECT_EQ(nResult, -19) << "the first failure in wire order";
    EXPECT_EQ(nCount, 7u);
    for (int i = 0; i < 7; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(sPoints[i].dPosition, i == 4 ? 0.0 : 10.0 * (i + 1) * c_dDegToRad);
        EXPECT_DOUBLE_EQ(sPoints[i].dVelocity, i == 2 ? 0.0 : (10.0 * (i + 1) + 1.0) * c_dDegToRad);
    }
}

TEST_F(MachineApp, StartSendsItsSetUpRequestsInAFixedOrderOnConsecutiveIds)
{
    StartApp();
    const std::vector<SKoSimReceived> vetFrames = m_sim.Frames();
    std::vector<std::string> vetSeen;
    for (const SKoSimReceived& sReceived : vetFrames)
    {
        SCOPED_TRACE(vetSeen.size());
        EXPECT_EQ(sReceived.nConnection, 1u);
        EXPECT_EQ(sReceived.sFrame.nOpera, 1);
        EXPECT_EQ(sReceived.sFrame.nSeqID, vetSeen.size()) << "one request after the other, none lost or repeated";
        vetSeen.push_back(RequestLine(sReceived.sFrame));
    }
    EXPECT_EQ(vetSeen, ExpectedStartRequests());
}

TEST_F(MachineApp, StartSendsALimbsSetUpReadsBeforeTheFirstAnswerAndKeepsEachResult)
{
    const double dLimit[3] = {-1.5, 2.5, 0.25};
    ASSERT_TRUE(m_sim.SetRegister(c_byArm1, 7, 5, Bytes(dLimit, sizeof(dLimit))));
    // Arm 1's first joint gets no answer to its PID read until the test
    // gives one: a set-up that waited between its reads would send no more.
    const SKoSimMatch sArmReads = SKoSimMatch::Request(2, c_nKoSimAny, c_byArm1);
    const int nRule = m_sim.AddRule(SKoSimRule::For(2, 12, c_byArm1, 1).NoAnswer());
    int nResult = 1;
    KoRunGuarded("Start", [&] {
        std::thread starter([&] { nResult = m_pApp->Start(20000); });
        const bool bAllSent = m_sim.WaitForFrames(sArmReads, 35, c_tBound);
        m_sim.RemoveRule(nRule);
        const std::vector<SKoSimReceived> vetReads = m_sim.Frames(sArmReads);
        if (!vetReads.empty())
        {
            // The PID read fails; the reads after it keep their own results.
            SKoSimFrame sAnswer = vetReads[0].sFrame;
            sAnswer.nOpera = 2;
            const int32_t nCode = -19;
            sAnswer.vecPayload = Bytes(&nCode, 4);
            m_sim.SendFrame(sAnswer);
        }
        starter.join();
        ASSERT_TRUE(bAllSent);
        ASSERT_EQ(vetReads.size(), 35u);
        EXPECT_EQ(vetReads[0].sFrame.nSubCmd, 12);
        EXPECT_EQ(vetReads[0].sFrame.nMotor, 1);
        EXPECT_EQ(vetReads[34].sFrame.nSeqID, vetReads[0].sFrame.nSeqID + 34) << "all 35 on consecutive ids";
    });
    ASSERT_EQ(nResult, 0) << "a failed read of the set-up does not fail Start";

    IKoRobotMovementJoint* pJoint = nullptr;
    ASSERT_EQ(m_pApp->QueryMovementJoint(c_byArm1, 7, &pJoint), 0);
    ASSERT_NE(pJoint, nullptr);
    m_sim.ClearFrames();
    const SKoRobotMovementMotorProperties sProperties = pJoint->GetProperties();
    EXPECT_EQ(sProperties.sLimitRange.dMin, -1.5);
    EXPECT_EQ(sProperties.sLimitRange.dMax, 2.5);
    EXPECT_EQ(m_sim.FrameCount(), 0u) << "the set-up filled the properties";
    KoRefRelease(&pJoint);
}

TEST_F(MachineApp, FingerValuesUseTheScaleTableWithoutAVersionCode)
{
    StartApp();
    struct SCase
    {
        double dValues[7];
        int16_t sPositions[7];
    } const sCases[] = {
        // thumb 0..90 -> -2000..2000; fingers 0..90 -> 1800..0, clamped; the seventh is 0.
        {{0, 0, 45, 90, 100, 0, 5}, {-2000, 1800, 900, 0, 0, 1800, 0}},
        {{90, -10, 0.01, 0.03, 44.99, 45.0, -3}, {2000, 1800, 1800, 1799, 900, 900, 0}},
        // Outside the 16-bit range the thumb holds at the end instead of wrapping.
        {{1e9, 0, 0, 0, 0, 0, 0}, {32767, 1800, 1800, 1800, 1800, 1800, 0}},
        {{-1e9, 0, 0, 0, 0, 0, 0}, {-32768, 1800, 1800, 1800, 1800, 1800, 0}},
        {{std::numeric_limits<double>::infinity(), 0, 0, 0, 0, 0, 0}, {32767, 1800, 1800, 1800, 1800, 1800, 0}},
    };
    for (bool bLeft : {false, true})
    {
        const int nGroup = bLeft ? 2 : 1;
        for (const SCase& sCase : sCases)
        {
            SCOPED_TRACE(testing::Message() << "hand " << nGroup << " thumb " << sCase.dValues[0]);
            double dValues[7];
            std::copy(sCase.dValues, sCase.dValues + 7, dValues);
            ASSERT_EQ(m_pApp->SetFingerPos(bLeft, dValues, true), 0);
            std::vector<uint8_t> byData;
            ASSERT_TRUE(LastWrite(2002, nGroup, 8, byData));
            ASSERT_EQ(byData.size(), 18u);
            EXPECT_EQ(I32At(byData, 0), 7);
            EXPECT_EQ(I16s(byData, 4, 7), std::vector<int16_t>(sCase.sPositions, sCase.sPositions + 7));
        }
    }

    // A NaN is refused before anything is sent.
    m_sim.ClearFrames();
    double dNaN[7] = {0, 0, std::numeric_limits<double>::quiet_NaN(), 0, 0, 0, 0};
    EXPECT_EQ(m_pApp->SetFingerPos(false, dNaN, true), -18);
    EXPECT_TRUE(m_sim.Frames(Write(2002)).empty());

    // Reading converts back; the seventh value stays as the caller had it.
    const int16_t sRead[7] = {0, 900, 1800, 0, 1710, 123, 456};
    ASSERT_TRUE(m_sim.SetRegister(1, 8, 2002, Bytes(sRead, sizeof(sRead))));
    double dValues[7] = {-1, -1, -1, -1, -1, -1, -7};
    ASSERT_EQ(m_pApp->GetFingerPos(false, dValues), 0);
    const double dExpected[6] = {2000.0 / (400.0 / 9.0), 45.0, 0.0, 90.0, 4.5, (1800.0 - 123) / 20.0};
    for (int i = 0; i < 6; ++i)
        EXPECT_DOUBLE_EQ(dValues[i], dExpected[i]) << "finger value " << i;
    EXPECT_EQ(dValues[6], -7);
}

TEST_F(MachineApp, ReportsReachTheHostInRadiansOnTheReceiveThread)
{
    StartApp();
    m_pApp->RegisterCB(&m_recorder);
    ASSERT_TRUE(m_sim.Push(4, 3, 0, 0, JointReport(42)));

    std::vector<SReport> vetReports;
    ASSERT_TRUE(m_recorder.WaitForTypes({1, 2, 3, 4, 5, 6}, vetReports));
    ExpectReportsConverted(vetReports, c_nSliceOffset, c_nSliceCount);

    // Switched off: nothing more reaches the host.
    m_pApp->RegisterCB(nullptr);
    const size_t nBefore = m_recorder.Count();
    ASSERT_TRUE(m_sim.Push(4, 3, 0, 0, JointReport(42)));
    // A request answered after the push shows that the push was handled.
    IKoRobotMovementControlDevice* pControl = nullptr;
    ASSERT_EQ(m_pApp->QueryCtrlMovement(&pControl), 0);
    int nCode = -1;
    pControl->GetStatus(&nCode);
    EXPECT_EQ(nCode, 0);
    EXPECT_EQ(m_recorder.Count(), nBefore);
}

namespace
{

// Forwards to the recorder and counts records handed over at an address
// not aligned for them.
class CAlignedHost final : public IKoQMRobotMachineAppCB
{
public:
    explicit CAlignedHost(CHostRecorder& recorder) : m_recorder(recorder) {}
    void OnOutputJointPos(unsigned char byType, SKoRobotMovementPV* pData, unsigned int nCount) override
    {
        if (reinterpret_cast<uintptr_t>(pData) % alignof(SKoRobotMovementPV) != 0)
            m_nMisaligned.fetch_add(1);
        m_recorder.OnOutputJointPos(byType, pData, nCount);
    }
    std::atomic<unsigned int> m_nMisaligned{0};

private:
    CHostRecorder& m_recorder;
};

}  // namespace

TEST_F(MachineApp, ReportsReachTheHostAlignedWhateverCameBeforeThem)
{
    // Before every joint-position report a frame of odd length (a report
    // nobody listens to, or an answer nobody waits for), every third round
    // one byte per write. The host's records must lie aligned and hold the
    // right values; the sanitizer build also checks the application's own
    // conversion of them in place.
    StartApp();
    CAlignedHost host(m_recorder);
    m_pApp->RegisterCB(&host);
    const int c_nRounds = 40;
    for (int i = 0; i < c_nRounds; ++i)
    {
        std::vector<uint8_t> byRound =
            i % 2 == 0 ? KoSimFrame::Bytes(4, 99, EKoSimOperaPush, 0, std::vector<uint8_t>(1 + i % 3, 0xAB))
                       : KoSimFrame::Bytes(2, 7, EKoSimOperaAnswer, 0x7FFFFF00u + i, std::vector<uint8_t>(5, 0xCD));
        const std::vector<uint8_t> byReport = KoSimFrame::Bytes(4, 3, EKoSimOperaPush, 0, JointReport(42));
        byRound.insert(byRound.end(), byReport.begin(), byReport.end());
        if (i % 3 == 0)
        {
            for (uint8_t by : byRound)
                ASSERT_TRUE(m_sim.SendRaw({by}));
        }
        else
            ASSERT_TRUE(m_sim.SendRaw(byRound));
    }
    ASSERT_TRUE(m_recorder.WaitForCount(6 * c_nRounds));
    EXPECT_EQ(host.m_nMisaligned.load(), 0u);
    std::vector<SReport> vetReports;
    ASSERT_TRUE(m_recorder.WaitForTypes({1, 2, 3, 4, 5, 6}, vetReports));
    ExpectReportsConverted(vetReports, c_nSliceOffset, c_nSliceCount);
    m_pApp->RegisterCB(nullptr);
}

TEST_F(MachineApp, ReconnectEnablesHandsAndLimbsAgainAndStreamingResumes)
{
    StartApp();
    m_sim.ClearFrames();
    ASSERT_EQ(m_sim.DropConnection(true), 1u);

    // After the reconnect: both hands, then every limb's joints.
    ASSERT_TRUE(m_sim.WaitForFrames(Write(1), ExpectedEnables().size(), c_tBound));
    std::vector<std::pair<int, int>> vetExpected = {{2, 8}, {1, 8}};
    for (const std::pair<int, int>& sJoint : ExpectedEnables())
    {
        if (sJoint.second != 8)
            vetExpected.push_back(sJoint);
    }
    EXPECT_EQ(EnablesSeen(m_sim), vetExpected);
    EXPECT_EQ(m_sim.AcceptedConnections(), 2u);

    SKoQMRobotJointTrajectoryPoint sPoints[7] = {};
    EXPECT_EQ(m_pApp->BeginPV(c_byArm1, 1), 0);
    EXPECT_EQ(m_pApp->PushPV(c_byArm1, 1, sPoints, 7, false), 0);
    EXPECT_EQ(m_pApp->EndPV(c_byArm1, true), 0);

    m_pApp->RegisterCB(&m_recorder);
    ASSERT_TRUE(m_sim.Push(4, 3, 0, 0, JointReport(42)));
    std::vector<SReport> vetReports;
    EXPECT_TRUE(m_recorder.WaitForTypes({1, 2}, vetReports)) << "reports flow again";
}

namespace
{

// A host's own status callback, as a host of the movement library alone
// registers one: it records what it hears and on which thread.
class CHostStatus : public IKoRobotMovementSysCallBack
{
public:
    void OnDeviceStatusChange(EKoRobotMovementSysStatus eStatus) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vetHeard.emplace_back(static_cast<int>(eStatus), std::this_thread::get_id());
        m_cv.notify_all();
    }

    bool WaitFor(int nStatus)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, c_tBound, [&] {
            for (const std::pair<int, std::thread::id>& sHeard : m_vetHeard)
            {
                if (sHeard.first == nStatus)
                    return true;
            }
            return false;
        });
    }

    std::vector<std::pair<int, std::thread::id>> Heard()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vetHeard;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::pair<int, std::thread::id>> m_vetHeard;
};

}  // namespace

// The movement library keeps one status callback, and Start makes the
// application that callback: the re-enable after a reconnect runs in it. A
// callback of the host's, or a null one, takes its place; the calls go on
// answering 0 once the link is back, but nothing is enabled again, until a
// new Start puts the application back.
TEST_F(MachineApp, AStatusCallbackOfTheHostsEndsTheReEnableUntilStartRunsAgain)
{
    CHostStatus host;
    struct SCase
    {
        const char* szWhat;
        IKoRobotMovementSysCallBack* pCallBack;
    };
    const SCase c_cases[] = {{"the host's own callback", &host}, {"a null callback", nullptr}};
    SKoQMRobotJointTrajectoryPoint sPoints[7] = {};
    unsigned int nCount = 7;
    for (const SCase& c : c_cases)
    {
        SCOPED_TRACE(c.szWhat);
        StartApp();
        ASSERT_TRUE(KoCreateRobotRegisterSysCB(c.pCallBack));
        if (c.pCallBack != nullptr)
        {
            const std::vector<std::pair<int, std::thread::id>> vetHeard = host.Heard();
            ASSERT_EQ(vetHeard.size(), 1u);
            EXPECT_EQ(vetHeard[0].first, EKoRobotMovementSysStatus_DeviceCreated);
            EXPECT_EQ(vetHeard[0].second, std::this_thread::get_id()) << "status 2 at once, on the caller's thread";
        }

        // While the link is down, a host of the application learns of it
        // from its calls.
        ASSERT_TRUE(m_sim.SetAcceptMode(EKoSimAcceptMode::Refuse));
        ASSERT_EQ(m_sim.DropConnection(true), 1u);
        int nResult = 0;
        ASSERT_TRUE(KoWaitUntil([&] {
            nResult = m_pApp->PushPV(c_byArm1, 0, sPoints, 7, false);
            return nResult != 0;
        }));
        EXPECT_EQ(nResult, -7);

        m_sim.ClearFrames();
        const uint64_t nAccepted = m_sim.AcceptedConnections();
        ASSERT_TRUE(m_sim.SetAcceptMode(EKoSimAcceptMode::Accept));
        ASSERT_TRUE(m_sim.WaitForAccepted(nAccepted + 1, c_tBound));
        if (c.pCallBack != nullptr)
        {
            // The status the application's re-enable runs on came to the
            // host instead: whatever it would have sent is sent by now.
            ASSERT_TRUE(host.WaitFor(EKoRobotMovementSysStatus_ConnectLost));
            ASSERT_TRUE(host.WaitFor(EKoRobotMovementSysStatus_ConnectResumed));
            EXPECT_TRUE(EnablesSeen(m_sim).empty());
        }
        else
        {
            // Nothing marks the moment; the application's re-enable takes
            // milliseconds, so a second without one is telling.
            EXPECT_FALSE(m_sim.WaitForFrames(Write(1), 1, std::chrono::seconds(1)));
        }
        ASSERT_TRUE(KoWaitUntil([&] { return m_pApp->PushPV(c_byArm1, 0, sPoints, 7, false) == 0; }))
            << "the calls answer 0 once the link is back";
        EXPECT_EQ(m_pApp->GetCurPV(c_byArm1, sPoints, nCount), 0);
        EXPECT_TRUE(EnablesSeen(m_sim).empty()) << "no motor was enabled again";

        // A second Start finds the devices in place and registers the
        // application again: the next reconnect enables everything.
        StartApp();
        m_sim.ClearFrames();
        ASSERT_EQ(m_sim.DropConnection(true), 1u);
        ASSERT_TRUE(m_sim.WaitForFrames(Write(1), ExpectedEnables().size(), c_tBound));
        EXPECT_EQ(EnablesSeen(m_sim).size(), ExpectedEnables().size());
    }
}

TEST_F(MachineApp, StopWhileReportsFlowAndStartAgain)
{
    StartApp();
    m_pApp->RegisterCB(&m_recorder);
    const int nPush = m_sim.StartPeriodicPush(4, 3, 0, 0, JointReport(42), 1);
    ASSERT_GT(nPush, 0);
    ASSERT_TRUE(m_recorder.WaitForCount(60)) << "reports flow";
    KoRunGuarded("Stop", [&] { EXPECT_EQ(m_pApp->Stop(), 0); });

    SKoQMRobotJointTrajectoryPoint sPoints[7] = {};
    EXPECT_EQ(m_pApp->PushPV(c_byArm1, 0, sPoints, 7, false), -16);
    ASSERT_TRUE(m_sim.WaitForOpen(0, c_tBound)) << "the connection closes";

    // A new start waits for the devices of the new movement library.
    m_sim.ClearFrames();
    StartApp();
    EXPECT_EQ(m_sim.AcceptedConnections(), 2u);
    EXPECT_EQ(EnablesSeen(m_sim), ExpectedEnables());
    EXPECT_EQ(m_pApp->PushPV(c_byArm1, 0, sPoints, 7, false), 0);
    m_recorder.Clear();
    std::vector<SReport> vetReports;
    EXPECT_TRUE(m_recorder.WaitForTypes({1, 2, 3, 4}, vetReports));
    m_sim.StopPeriodicPush(nPush);
}

TEST_F(MachineApp, StopRightAfterAReconnectDoesNotRaceTheReEnable)
{
    StartApp();
    // Every re-enable request waits a little, so that Stop arrives while the
    // system thread is still enabling hands and limbs after the reconnect.
    m_sim.AddRule(SKoSimRule::ForMatch(Write(1)).Delay(2));
    ASSERT_EQ(m_sim.DropConnection(true), 1u);
    ASSERT_TRUE(m_sim.WaitForAccepted(2, c_tBound));
    ASSERT_TRUE(m_sim.WaitForFrame(Write(1, 2, 8), c_tBound)) << "the re-enable has begun";
    KoRunGuarded("Stop during re-enable", [&] { EXPECT_EQ(m_pApp->Stop(), 0); });
    SKoQMRobotJointTrajectoryPoint sPoints[7] = {};
    EXPECT_EQ(m_pApp->PushPV(c_byArm1, 0, sPoints, 7, false), -16);
}
