#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "KoMachineTestSupport.h"
#include "KoRobotMovement.h"

// The machine application against a controller that misbehaves on purpose:
// Stop under load and while the controller withholds answers, Start against
// a controller that never answers the set-up, callbacks switched off while
// reports flow, points a motor must never see, and reads that fail.

using namespace KoMachineTest;

namespace
{

const unsigned char c_byArm1 = 1;
const unsigned char c_byWaist = 4;

class MachineLifecycle : public CMachineFixture
{
protected:
    MachineLifecycle() : CMachineFixture(0) {}

    unsigned int JointCount(unsigned char byType)
    {
        unsigned int nCount = 0;
        EXPECT_EQ(m_pApp->GetCurPV(byType, nullptr, nCount), 0);
        return nCount;
    }

    // Every call a device needs answers "missing", and the hands are handed
    // out as null.
    void ExpectDevicesReleased()
    {
        SKoQMRobotJointTrajectoryPoint sPoints[7] = {};
        double dFingers[7] = {};
        unsigned int nCount = 0;
        EXPECT_EQ(m_pApp->PushPV(c_byArm1, 0, sPoints, 7, false), -16);
        EXPECT_EQ(m_pApp->GetCurPV(c_byArm1, nullptr, nCount), -16);
        EXPECT_EQ(m_pApp->SetFingerPos(true, dFingers, true), -16);
        IKoRobotMovementHandDevice* pHand = reinterpret_cast<IKoRobotMovementHandDevice*>(&nCount);
        EXPECT_EQ(m_pApp->QueryHandMovementJoint(1, &pHand), 0);
        EXPECT_EQ(pHand, nullptr);
    }
};

// Counts its calls, and the calls that came after the test let it go.
class CReleasedCallBack : public IKoQMRobotMachineAppCB
{
public:
    virtual ~CReleasedCallBack() = default;

    void OnOutputJointPos(unsigned char, SKoRobotMovementPV*, unsigned int) override
    {
        if (m_bReleased.load())
            m_nLateCalls.fetch_add(1);
        m_nCalls.fetch_add(1);
    }

    std::atomic<bool> m_bReleased{false};
    std::atomic<int> m_nCalls{0};
    std::atomic<int> m_nLateCalls{0};
};

// Switches itself off from inside its first call.
class CSelfRemovingCallBack : public CReleasedCallBack
{
public:
    explicit CSelfRemovingCallBack(IKoQMRobotMachineApp* pApp) : m_pApp(pApp) {}

    void OnOutputJointPos(unsigned char byType, SKoRobotMovementPV* pData, unsigned int nCount) override
    {
        CReleasedCallBack::OnOutputJointPos(byType, pData, nCount);
        if (!m_bReleased.load())
        {
            m_pApp->RegisterCB(nullptr);
            m_bReleased.store(true);
        }
    }

private:
    IKoQMRobotMachineApp* m_pApp;
};

}  // namespace

TEST_F(MachineLifecycle, QueryHandStoresNullAndSucceedsBeforeStartAndAfterStop)
{
    for (int nPhase = 0; nPhase < 2; ++nPhase)
    {
        SCOPED_TRACE(nPhase == 0 ? "before Start" : "after Stop");
        if (nPhase == 1)
        {
            StartApp();
            KoRunGuarded("Stop", [&] { EXPECT_EQ(m_pApp->Stop(), 0); });
        }
        int nSentinel = 0;
        for (unsigned char byType : {1, 2})
        {
            IKoRobotMovementHandDevice* pHand = reinterpret_cast<IKoRobotMovementHandDevice*>(&nSentinel);
            EXPECT_EQ(m_pApp->QueryHandMovementJoint(byType, &pHand), 0);
            EXPECT_EQ(pHand, nullptr) << "hand " << int(byType);
        }
        IKoRobotMovementHandDevice* pHand = reinterpret_cast<IKoRobotMovementHandDevice*>(&nSentinel);
        EXPECT_EQ(m_pApp->QueryHandMovementJoint(3, &pHand), -16);
        EXPECT_EQ(pHand, reinterpret_cast<IKoRobotMovementHandDevice*>(&nSentinel)) << "type 3 writes nothing";
    }
}

TEST_F(MachineLifecycle, GetCurPVAnswersTheSizeQueryAndTheFirstFailingRead)
{
    StartApp();
    unsigned int nCount = 0;
    ASSERT_EQ(m_pApp->GetCurPV(c_byArm1, nullptr, nCount), 0);
    EXPECT_EQ(nCount, 7u) << "a null array with count 0 asks for the joint count";
    nCount = 3;
    EXPECT_EQ(m_pApp->GetCurPV(c_byArm1, nullptr, nCount), -17);

    for (uint8_t byJoint = 1; byJoint <= 7; ++byJoint)
        ASSERT_TRUE(m_sim.SetRegisterValue<double>(c_byArm1, byJoint, 2, 10.0 * byJoint));
    // Joint 3's speed read and joint 5's position read fail: the first
    // failure is the answer, and what was read is still filled in.
    m_sim.AddRule(SKoSimRule::For(2, 4, c_byArm1, 3).Result(-19));
    m_sim.AddRule(SKoSimRule::For(2, 2, c_byArm1, 5).Result(-3));
    SKoQMRobotJointTrajectoryPoint sPoints[7];
    for (SKoQMRobotJointTrajectoryPoint& sPoint : sPoints)
        sPoint = {-1, -1, -1, -1};
    nCount = 7;
    EXPECT_EQ(m_pApp->GetCurPV(c_byArm1, sPoints, nCount), -19);
    EXPECT_EQ(nCount, 7u);
    EXPECT_DOUBLE_EQ(sPoints[0].dPosition, 10.0 * c_dDegToRad);
    EXPECT_DOUBLE_EQ(sPoints[2].dPosition, 30.0 * c_dDegToRad) << "the position of the joint whose speed failed";
    EXPECT_DOUBLE_EQ(sPoints[6].dPosition, 70.0 * c_dDegToRad) << "joints after a failure are still read";

    // The controller gone and staying gone: the broken connection's code,
    // not zeros reported as success.
    m_sim.ClearRules();
    ASSERT_TRUE(m_sim.SetAcceptMode(EKoSimAcceptMode::Refuse));
    ASSERT_EQ(m_sim.DropConnection(true), 1u);
    ASSERT_TRUE(m_sim.WaitForOpen(0, c_tBound));
    int nResult = 0;
    ASSERT_TRUE(KoWaitUntil([&] {
        nCount = 7;
        nResult = m_pApp->GetCurPV(c_byArm1, sPoints, nCount);
        return nResult != 0;
    })) << "the loss is noticed";
    EXPECT_EQ(nResult, -7);
    EXPECT_EQ(nCount, 7u);
}

TEST_F(MachineLifecycle, PushPVRefusesNonFinitePointsBeforeAnythingIsSent)
{
    StartApp();
    const double dNaN = std::numeric_limits<double>::quiet_NaN();
    const double dInf = std::numeric_limits<double>::infinity();
    struct SCase
    {
        const char* szWhat;
        unsigned int nJoint;
        SKoQMRobotJointTrajectoryPoint sPoint;
        bool bRaw;
    } const sCases[] = {
        {"NaN position", 0, {dNaN, 0, 0, 0}, false},
        {"NaN position, raw", 0, {dNaN, 0, 0, 0}, true},
        {"infinite velocity", 3, {0, dInf, 0, 0}, false},
        {"negative infinite acceleration, raw", 6, {0, 0, -dInf, 0}, true},
        // Finite, but beyond a float once in degrees.
        {"position too big for a float", 1, {1e300, 0, 0, 0}, false},
    };
    m_sim.ClearFrames();
    for (const SCase& sCase : sCases)
    {
        SCOPED_TRACE(sCase.szWhat);
        SKoQMRobotJointTrajectoryPoint sPoints[7] = {};
        sPoints[sCase.nJoint] = sCase.sPoint;
        EXPECT_EQ(m_pApp->PushPV(c_byArm1, 0, sPoints, 7, sCase.bRaw), -18);
    }
    // The reserved field is not read.
    SKoQMRobotJointTrajectoryPoint sPoints[3] = {{0, 0, 0, dNaN}, {}, {}};
    EXPECT_EQ(m_pApp->PushPV(c_byWaist, 0, sPoints, 3, false), 0);
    EXPECT_EQ(m_sim.Frames(Write(201)).size(), 1u) << "only the finite point reached the controller";
}

TEST_F(MachineLifecycle, StopWhileSixLimbsAndBothHandsStreamEndsEveryWaitingCall)
{
    StartApp();
    unsigned int nJoints[7] = {};
    for (unsigned char byType = 1; byType <= 6; ++byType)
    {
        nJoints[byType] = JointCount(byType);
        ASSERT_GT(nJoints[byType], 0u);
    }
    // The controller takes the points and finger positions but never
    // answers: every streaming call is waiting when Stop comes.
    m_sim.AddRule(SKoSimRule::ForMatch(Write(201)).NoAnswer());
    m_sim.AddRule(SKoSimRule::ForMatch(Write(2002)).NoAnswer());
    m_sim.ClearFrames();

    std::vector<std::vector<int>> vetCodes(8);
    std::vector<std::thread> vetThreads;
    for (unsigned char byType = 1; byType <= 6; ++byType)
    {
        vetThreads.emplace_back([&, byType] {
            SKoQMRobotJointTrajectoryPoint sPoints[7] = {};
            for (int i = 0; i < 1000; ++i)
            {
                const int nResult = m_pApp->PushPV(byType, 0, sPoints, nJoints[byType], false);
                vetCodes[byType - 1].push_back(nResult);
                if (nResult == -16)
                    break;
            }
        });
    }
    for (bool bLeft : {false, true})
    {
        vetThreads.emplace_back([&, bLeft] {
            double dFingers[7] = {};
            for (int i = 0; i < 1000; ++i)
            {
                const int nResult = m_pApp->SetFingerPos(bLeft, dFingers, true);
                vetCodes[bLeft ? 7 : 6].push_back(nResult);
                if (nResult == -16)
                    break;
            }
        });
    }
    const bool bAllWaiting =
        m_sim.WaitForFrames(Write(201), 6, c_tBound) && m_sim.WaitForFrames(Write(2002), 2, c_tBound);

    KoRunGuarded("Stop under load", [&] { EXPECT_EQ(m_pApp->Stop(), 0); });
    for (std::thread& thread : vetThreads)
        thread.join();
    ASSERT_TRUE(bAllWaiting) << "every stream was waiting for its answer";

    for (size_t i = 0; i < vetCodes.size(); ++i)
    {
        SCOPED_TRACE(testing::Message() << "stream " << i);
        ASSERT_FALSE(vetCodes[i].empty());
        // The waiting call ended with the broken-connection code, not after
        // its time-out; later calls find the devices gone.
        EXPECT_EQ(vetCodes[i].front(), -7);
        EXPECT_EQ(vetCodes[i].back(), -16);
        for (int nCode : vetCodes[i])
            EXPECT_TRUE(nCode == -7 || nCode == -16) << nCode;
    }
    ExpectDevicesReleased();
    EXPECT_TRUE(m_sim.WaitForOpen(0, c_tBound)) << "the connection closes";
}

TEST_F(MachineLifecycle, StopDuringAReEnableTheControllerWithholdsSendsNothingMore)
{
    StartApp();
    m_sim.AddRule(SKoSimRule::ForMatch(Write(1)).NoAnswer());
    m_sim.ClearFrames();
    ASSERT_EQ(m_sim.DropConnection(true), 1u);
    ASSERT_TRUE(m_sim.WaitForFrame(Write(1, 2, 8), c_tBound)) << "the re-enable waits for its first answer";

    KoRunGuarded("Stop during a withheld re-enable", [&] { EXPECT_EQ(m_pApp->Stop(), 0); });
    ASSERT_TRUE(m_sim.WaitForOpen(0, c_tBound));
    // The waiting enable ended at once, and the rest were never sent.
    EXPECT_EQ(m_sim.Frames(Write(1)).size(), 1u);
    ExpectDevicesReleased();
}

TEST_F(MachineLifecycle, StartAgainstAControllerThatNeverAnswersTimesOutAndStopEndsTheCreation)
{
    // The controller takes the connection and every request, and answers
    // none: the movement library's device creation waits on its first one.
    m_sim.AddRule(SKoSimRule::ForMatch(SKoSimMatch::Request(c_nKoSimAny)).NoAnswer());
    int nResult = 0;
    KoRunGuarded("Start", [&] { nResult = m_pApp->Start(300); });
    EXPECT_EQ(nResult, -1000);
    ASSERT_TRUE(m_sim.WaitForFrames(SKoSimMatch::Request(c_nKoSimAny), 1, c_tBound));

    KoRunGuarded("Stop during device creation", [&] { EXPECT_EQ(m_pApp->Stop(), 0); });
    ASSERT_TRUE(m_sim.WaitForOpen(0, c_tBound));
    // The waiting request ended at once; the creation sent nothing more.
    EXPECT_EQ(m_sim.Frames(SKoSimMatch::Request(c_nKoSimAny)).size(), 1u);
    ExpectDevicesReleased();
}

TEST_F(MachineLifecycle, SetUpThatTimesOutOrFailsIsReportedAndReleasesTheDevices)
{
    struct SCase
    {
        const char* szWhat;
        SKoSimRule sRule;
        int nExpected;
        size_t nEnablesSent;
    } const sCases[] = {
        // Every enable withheld: the time-out of Start passes during the
        // first one, and no later one is sent.
        {"silent set-up", SKoSimRule::ForMatch(Write(1)).NoAnswer(), -1000, 1},
        // One enable refused: that code, after the whole set-up ran.
        {"refused enable", SKoSimRule::ForMatch(Write(1, 3, 2)).Result(-19), -19, 29},
    };
    for (const SCase& sCase : sCases)
    {
        SCOPED_TRACE(sCase.szWhat);
        m_sim.ClearRules();
        m_sim.AddRule(sCase.sRule);
        m_sim.ClearFrames();
        // The devices exist before Start looks, so its time-out is spent on
        // the set-up alone.
        KoRobotMovementInit();
        ASSERT_TRUE(KoWaitUntil([] {
            IKoRobotMovementFactory* pFactory = nullptr;
            const bool bCreated = KoCreateRobotMovementFactory(&pFactory);
            KoRefRelease(&pFactory);
            return bCreated;
        })) << "the movement library created its devices";

        int nResult = 0;
        KoRunGuarded("Start", [&] { nResult = m_pApp->Start(1000); });
        EXPECT_EQ(nResult, sCase.nExpected);
        ASSERT_TRUE(m_sim.WaitForOpen(0, c_tBound)) << "the movement library was shut down";
        EXPECT_EQ(m_sim.Frames(Write(1)).size(), sCase.nEnablesSent);
        ExpectDevicesReleased();
    }
    // With a controller that answers, the next Start sets everything up.
    m_sim.ClearRules();
    StartApp();
    EXPECT_EQ(JointCount(c_byArm1), 7u);
}

TEST_F(MachineLifecycle, ACallbackSwitchedOffIsNeverCalledAgainWhileReportsFlow)
{
    StartApp();
    const int nPush = m_sim.StartPeriodicPush(4, 3, 0, 0, JointReport(42), 1);
    ASSERT_GT(nPush, 0);

    std::vector<std::unique_ptr<CReleasedCallBack>> vetCallBacks;
    CReleasedCallBack* pRegistered = nullptr;
    for (int i = 0; i < 20; ++i)
    {
        vetCallBacks.push_back(std::make_unique<CReleasedCallBack>());
        CReleasedCallBack* pCallBack = vetCallBacks.back().get();
        // Half the time the callback replaces the one before, half the time
        // it follows a switch-off.
        m_pApp->RegisterCB(pCallBack);
        if (pRegistered != nullptr)
            pRegistered->m_bReleased.store(true);
        pRegistered = pCallBack;
        ASSERT_TRUE(KoWaitUntil([&] { return pCallBack->m_nCalls.load() > 0; })) << "reports flow";
        if (i % 2 == 0)
        {
            m_pApp->RegisterCB(nullptr);
            pCallBack->m_bReleased.store(true);
            pRegistered = nullptr;
        }
    }
    m_pApp->RegisterCB(nullptr);
    if (pRegistered != nullptr)
        pRegistered->m_bReleased.store(true);

    // One that switches itself off from inside the call neither deadlocks
    // nor hears another report.
    CSelfRemovingCallBack selfRemoving(m_pApp);
    m_pApp->RegisterCB(&selfRemoving);
    ASSERT_TRUE(KoWaitUntil([&] { return selfRemoving.m_bReleased.load(); }));
    // Reports still flow: a later callback hears many.
    CReleasedCallBack later;
    m_pApp->RegisterCB(&later);
    ASSERT_TRUE(KoWaitUntil([&] { return later.m_nCalls.load() >= 20; })) << "reports still flow";

    m_sim.StopPeriodicPush(nPush);
    KoRunGuarded("Stop", [&] { EXPECT_EQ(m_pApp->Stop(), 0); });
    m_pApp->RegisterCB(nullptr);
    for (size_t i = 0; i < vetCallBacks.size(); ++i)
        EXPECT_EQ(vetCallBacks[i]->m_nLateCalls.load(), 0) << "callback " << i;
    EXPECT_EQ(selfRemoving.m_nLateCalls.load(), 0);
    EXPECT_EQ(selfRemoving.m_nCalls.load(), 1);
}
