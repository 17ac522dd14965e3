// What the receive path promises the devices and the host, against the
// simulated controller on loopback:
// - stream order: a report the controller wrote before an answer has been
//   delivered (its callbacks have returned) before the call that waits for
//   that answer returns, and every callback runs on the receive thread;
// - reports keep flowing while a caller waits for a late answer;
// - frames the controller writes the moment it accepts a connection are all
//   delivered, at the first connection and after every reconnect;
// - typed records handed to listeners lie aligned, whatever the lengths of
//   the frames before them and however the stream is split.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "KoDeviceTestSupport.h"
#include "KoRobotMovementArm.h"
#include "KoRobotMovementControlDevice.h"
#include "KoRobotMovementFrameCutter.h"
#include "KoRobotMovementProtocolDefine.h"
#include "KoRobotMovementTCPExecutor.h"
#include "KoSimController.h"
#include "KoTestWatchdog.h"

namespace
{

const std::chrono::seconds c_tBound(30);
const uint16_t c_nMarkerSubCmd = 71;
const uint16_t c_nTickSubCmd = 72;
const uint16_t c_nGreetSubCmd = 73;
const uint16_t c_nRegister = 7;

// Set on the callers' threads: a callback that runs there is counted.
thread_local bool t_bCaller = false;

EKoRobotMovementProtocolRegister Reg(unsigned short n)
{
    return static_cast<EKoRobotMovementProtocolRegister>(n);
}

// Watches every pushed frame: the last marker value per motor, the reports
// of each kind, and where the callbacks ran.
class CReceiveWatch final : public IKoRobotMovementTCPTransferCallBack
{
public:
    int OnTransData(const SKoRobotMovementEthernetProtocolData& sHeader, IKoRobotMemoryBlock* pData) override
    {
        _NoteThread();
        unsigned int nSize = 0;
        const unsigned char* p = pData != nullptr ? pData->QueryMemory(nSize) : nullptr;
        if (sHeader.SubCmd == c_nMarkerSubCmd && p != nullptr && nSize == 5 && p[0] < 8)
        {
            int32_t nValue = 0;
            std::memcpy(&nValue, p + 1, 4);
            m_nMarker[p[0]].store(nValue);
        }
        else if (sHeader.SubCmd == c_nTickSubCmd)
            m_nTicks.fetch_add(1);
        else if (sHeader.SubCmd == c_nGreetSubCmd && p != nullptr && nSize >= 4)
        {
            uint32_t nIndex = 0;
            std::memcpy(&nIndex, p, 4);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_vecGreetings.push_back(nIndex);
        }
        return 0;
    }
    void OnNotifyDeviceWorkStatus(EKoNotifySocketFailed) override { m_nLost.fetch_add(1); }

    std::vector<uint32_t> Greetings()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecGreetings;
    }

    std::atomic<int32_t> m_nMarker[8] = {};
    std::atomic<unsigned int> m_nTicks{0};
    std::atomic<unsigned int> m_nLost{0};
    std::atomic<unsigned int> m_nOnCaller{0};
    std::atomic<unsigned int> m_nThreads{0};

private:
    void _NoteThread()
    {
        if (t_bCaller)
            m_nOnCaller.fetch_add(1);
        // Every report of one connection runs on that connection's receive
        // thread: this test's callbacks come from one connection at a time.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_tThread != std::this_thread::get_id())
        {
            m_tThread = std::this_thread::get_id();
            m_nThreads.fetch_add(1);
        }
    }

    std::mutex m_mutex;
    std::thread::id m_tThread;
    std::vector<uint32_t> m_vecGreetings;
};

class ReceivePath : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sim.Start());
        m_sim.SetRecording(false);
        ASSERT_TRUE(KoCreateRobotMemoryBlockPool(&m_pPool));
    }
    void TearDown() override
    {
        if (m_pExecutor != nullptr)
            m_pExecutor->UnRegisterCB(&m_watch);
        KoRefRelease(&m_pExecutor);
        KoRefRelease(&m_pPool);
        m_sim.Stop();
    }
    void Connect()
    {
        ASSERT_TRUE(CKoRobotMovementTCPExecutor::CreateInstance(m_pPool, "127.0.0.1", m_sim.Port(), &m_pExecutor));
        m_pExecutor->RegisterCB(&m_watch);
        ASSERT_TRUE(m_sim.WaitForOpen(1, c_tBound));
    }

    CKoSimController m_sim;
    IKoRobotMemoryBlockPool* m_pPool = nullptr;
    CKoRobotMovementTCPExecutor* m_pExecutor = nullptr;
    CReceiveWatch m_watch;
};

} // namespace

TEST_F(ReceivePath, AReportWrittenBeforeAnAnswerIsDeliveredBeforeTheCallReturns)
{
    // Every register write is answered by one write of the controller that
    // holds a report carrying the written value (of odd length), then the
    // answer. When a write returns, its marker must have been delivered.
    ASSERT_TRUE(m_sim.AddRule(SKoSimRule::For(1, c_nRegister).Before([](const SKoSimFrame& sRequest) {
        std::vector<uint8_t> byMarker{sRequest.nMotor};
        byMarker.insert(byMarker.end(), sRequest.vecPayload.begin(), sRequest.vecPayload.end());
        return KoSimFrame::Bytes(4, c_nMarkerSubCmd, EKoSimOperaPush, 0, byMarker);
    })) > 0);
    Connect();

    const int c_nCallers = 2;
    const int c_nCalls = 1500;
    std::atomic<int> nFailed{0};
    std::atomic<int> nEarly{0};
    KoRunGuarded("callers", [&]() {
        std::vector<std::thread> vecCallers;
        for (int c = 0; c < c_nCallers; ++c)
        {
            vecCallers.emplace_back([&, c]() {
                t_bCaller = true;
                const uint8_t byMotor = static_cast<uint8_t>(1 + c);
                for (int32_t n = 1; n <= c_nCalls; ++n)
                {
                    if (m_pExecutor->SetRegister(Reg(c_nRegister), 1, byMotor, &n, sizeof(n), true, nullptr, 0) != 0)
                        nFailed.fetch_add(1);
                    else if (m_watch.m_nMarker[byMotor].load() != n)
                        nEarly.fetch_add(1);
                }
            });
        }
        for (std::thread& caller : vecCallers)
            caller.join();
    }, std::chrono::seconds(120));

    EXPECT_EQ(nFailed.load(), 0);
    EXPECT_EQ(nEarly.load(), 0) << "calls that returned before the report written ahead of their answer";
    EXPECT_EQ(m_watch.m_nOnCaller.load(), 0u) << "callbacks ran on a calling thread";
    EXPECT_EQ(m_watch.m_nThreads.load(), 1u) << "callbacks ran on more than one thread";
}

TEST_F(ReceivePath, ReportsKeepFlowingWhileAnAnswerIsLate)
{
    // The controller holds its answer until the caller's side has taken 100
    // more reports (one a millisecond), so the call can only end well if
    // reports are delivered while it waits.
    ASSERT_TRUE(m_sim.SetRegisterValue<int32_t>(1, 1, c_nRegister, 4242));
    ASSERT_TRUE(m_sim.AddRule(SKoSimRule::For(2, c_nRegister).NoAnswer()) > 0);
    Connect();
    m_sim.SetRecording(true);
    ASSERT_TRUE(m_sim.StartPeriodicPush(4, c_nTickSubCmd, 0, 0, std::vector<uint8_t>(12, 1), 1) > 0);

    for (int nRound = 0; nRound < 3; ++nRound)
    {
        SCOPED_TRACE(nRound);
        m_sim.ClearFrames();
        int nResult = 1;
        int32_t nValue = 0;
        std::thread caller([&]() {
            t_bCaller = true;
            nResult = m_pExecutor->GetRegister(Reg(c_nRegister), 1, 1, &nValue, sizeof(nValue), nullptr, 0);
        });
        SKoSimReceived sRequest;
        const bool bAsked = m_sim.WaitForFrame(SKoSimMatch::Request(2, c_nRegister), c_tBound, &sRequest);
        const unsigned int nBase = m_watch.m_nTicks.load();
        const bool bFlowed = bAsked && KoWaitUntil([&]() { return m_watch.m_nTicks.load() >= nBase + 100; });
        if (bAsked)
        {
            SKoSimFrame sAnswer = sRequest.sFrame;
            sAnswer.nOpera = EKoSimOperaAnswer;
            sAnswer.vecPayload = KoSimFrame::AnswerData(0, KoLE<int32_t>(4242));
            EXPECT_TRUE(m_sim.SendFrame(sAnswer));
        }
        KoRunGuarded("late call", [&]() { caller.join(); });
        EXPECT_TRUE(bAsked);
        EXPECT_TRUE(bFlowed) << m_watch.m_nTicks.load() - nBase << " reports while the answer was held back";
        EXPECT_EQ(nResult, 0);
        EXPECT_EQ(nValue, 4242);
    }
    EXPECT_EQ(m_watch.m_nOnCaller.load(), 0u);
}

TEST_F(ReceivePath, FramesWrittenAsAConnectionOpensAllArriveAtEveryReconnect)
{
    // The controller greets every connection with reports, the first ones
    // one byte per write and of odd lengths, before the library can have
    // set anything up. A request made at once is answered too.
    const uint32_t c_nGreetings = 12;
    std::vector<std::vector<uint8_t>> vecGreeting;
    std::vector<uint8_t> byRest;
    for (uint32_t i = 0; i < c_nGreetings; ++i)
    {
        std::vector<uint8_t> byPayload = KoLE(i);
        byPayload.resize(4 + i % 4, 0xEE);
        const std::vector<uint8_t> byFrame = KoSimFrame::Bytes(4, c_nGreetSubCmd, EKoSimOperaPush, 0, byPayload);
        if (i < 3)
        {
            for (uint8_t by : byFrame)
                vecGreeting.push_back({by});
        }
        else
            byRest.insert(byRest.end(), byFrame.begin(), byFrame.end());
    }
    vecGreeting.push_back(byRest);
    m_sim.SetGreeting(vecGreeting);
    ASSERT_TRUE(m_sim.SetRegisterValue<int32_t>(1, 1, c_nRegister, 99));
    Connect();

    std::vector<uint32_t> vecGreeted;
    for (uint32_t i = 0; i < c_nGreetings; ++i)
        vecGreeted.push_back(i);
    for (int nConnection = 1; nConnection <= 6; ++nConnection)
    {
        SCOPED_TRACE(nConnection);
        const size_t nBefore = m_watch.Greetings().size();
        if (nConnection > 1)
        {
            const unsigned int nLost = m_watch.m_nLost.load();
            ASSERT_EQ(m_sim.DropConnection(nConnection % 2 == 0), 1u);
            ASSERT_TRUE(KoWaitUntil([&]() { return m_watch.m_nLost.load() > nLost; }));
            ASSERT_TRUE(KoWaitUntil([&]() { return m_pExecutor->ReConnect() == 0; }));
        }
        // Answered at once, whatever the receive thread was doing; and the
        // answer came after the greeting on the wire, so the greeting has
        // been delivered by then.
        int32_t nValue = 0;
        EXPECT_EQ(m_pExecutor->GetRegister(Reg(c_nRegister), 1, 1, &nValue, sizeof(nValue), nullptr, 0), 0);
        EXPECT_EQ(nValue, 99);
        // The first greeting may have come before the callback was
        // registered: only the later ones are counted.
        if (nConnection == 1)
            continue;
        const std::vector<uint32_t> vecSeen = m_watch.Greetings();
        ASSERT_GE(vecSeen.size(), nBefore);
        EXPECT_EQ(std::vector<uint32_t>(vecSeen.begin() + static_cast<std::ptrdiff_t>(nBefore), vecSeen.end()),
                  vecGreeted);
    }
}

namespace
{

// Takes every typed record it is handed and counts those that do not lie
// at an address aligned for their type. Reading them through the typed
// pointer is the point: the sanitizer build checks each access.
class CAlignmentWatch final : public IKoRobotMovementLimbsDataListener, public IKoRobotMovementControlDebugCallBack
{
public:
    void OnOutputJointPos(IKoRobotMovementLimbs*, SKoRobotMovementPV* pData, unsigned int nCount) override
    {
        _Check(pData, alignof(SKoRobotMovementPV));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecPositions.emplace_back(pData, pData + nCount);
    }
    void OnStatusChange(IKoRobotMovementLimbs*, unsigned int) override {}
    void OnOutputWorkData(IKoRobotMovementLimbs*, const SKoRobotMotorWorkData* pData, unsigned int) override
    {
        _Check(pData, alignof(SKoRobotMotorWorkData));
    }
    void OnJointAlarm(IKoRobotMovementLimbs*, const SKoRobotMotorAlarmData* pData, unsigned int) override
    {
        _Check(pData, alignof(SKoRobotMotorAlarmData));
    }
    void OnCanDebugData(unsigned char, unsigned char, IKoRobotMemoryBlock* pData) override
    {
        unsigned int nSize = 0;
        _Check(pData->QueryMemory(nSize), CKoRobotMovementFrameCutter::c_nFrameAlign);
        m_nCan.fetch_add(1);
    }
    void OnDebugValues(int* pValues) override
    {
        _Check(pValues, alignof(int));
        const int nCount = pValues[-1];
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecValues.emplace_back(pValues, pValues + nCount);
    }

    size_t Positions()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecPositions.size();
    }
    size_t Values()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecValues.size();
    }

    std::mutex m_mutex;
    std::vector<std::vector<SKoRobotMovementPV>> m_vecPositions;
    std::vector<std::vector<int>> m_vecValues;
    std::atomic<unsigned int> m_nCan{0};
    std::atomic<unsigned int> m_nMisaligned{0};

private:
    void _Check(const void* p, size_t nAlign)
    {
        if (p == nullptr || reinterpret_cast<uintptr_t>(p) % nAlign != 0)
            m_nMisaligned.fetch_add(1);
    }
};

class ReceivePathRecords : public CKoDeviceTest
{
};

} // namespace

TEST_F(ReceivePathRecords, TypedRecordsLieAlignedWhateverCameBeforeThemAndHowTheStreamIsSplit)
{
    IKoRobotMovementArm* pArm = nullptr;
    ASSERT_TRUE(CKoRobotMovementArm::CreateInstance(1, m_pExecutor, &pArm));
    IKoRobotMovementControlDevice* pControl = nullptr;
    ASSERT_TRUE(CKoRobotMovementControlDevice::CreateInstance(m_pExecutor, &pControl));
    IKoRobotMovementControlDebugInterface* pDebug = nullptr;
    ASSERT_TRUE(pControl->QueryDebugInterface(&pDebug));
    CAlignmentWatch watch;
    pArm->RegisterListener(&watch);
    pDebug->RegisterCanDebugCB(&watch);

    // Each round: a frame of odd length (a report nobody listens to, or an
    // answer nobody waits for), joint positions, another odd frame, debug
    // values, a CAN frame. Every third round goes out one byte per write.
    const uint32_t c_nRounds = 60;
    const std::vector<uint8_t> byJoints = CKoSimDeviceModel::JointPositionReport(CKoSimDeviceModel::c_nRecordsLayout0);
    for (uint32_t i = 0; i < c_nRounds; ++i)
    {
        std::vector<uint8_t> byValues = KoCat({KoLE<int32_t>(3), KoLE<int32_t>(static_cast<int32_t>(i)),
                                               KoLE<int32_t>(-1), KoLE<int32_t>(7)});
        const std::vector<uint8_t> byRound =
            KoCat({KoSimFrame::Bytes(4, 99, EKoSimOperaPush, 0, std::vector<uint8_t>(1 + i % 3, 0xAB)),
                   KoSimFrame::Bytes(4, 3, EKoSimOperaPush, 0, byJoints),
                   KoSimFrame::Bytes(2, c_nRegister, EKoSimOperaAnswer, 0x7FFFFF00u + i,
                                     std::vector<uint8_t>(5 + 2 * (i % 2), 0xCD)),
                   KoSimFrame::Bytes(4, 1000, EKoSimOperaPush, 0, byValues),
                   KoSimFrame::Bytes(255, 0, EKoSimOperaPush, 0, std::vector<uint8_t>(3, 0x5A))});
        if (i % 3 == 0)
        {
            for (uint8_t by : byRound)
                ASSERT_TRUE(m_sim.SendRaw({by}));
        }
        else
            ASSERT_TRUE(m_sim.SendRaw(byRound));
    }
    EXPECT_TRUE(KoWaitUntil([&]() { return watch.Positions() >= c_nRounds && watch.Values() >= c_nRounds; }));
    EXPECT_TRUE(KoWaitUntil([&]() { return watch.m_nCan.load() >= c_nRounds; }));

    EXPECT_EQ(watch.m_nMisaligned.load(), 0u);
    {
        std::lock_guard<std::mutex> lock(watch.m_mutex);
        ASSERT_EQ(watch.m_vecPositions.size(), c_nRounds);
        for (const std::vector<SKoRobotMovementPV>& vecPV : watch.m_vecPositions)
        {
            ASSERT_FALSE(vecPV.empty());
            for (size_t n = 0; n < vecPV.size(); ++n)
            {
                EXPECT_FLOAT_EQ(vecPV[n].fPosition, static_cast<float>(n) + 0.5f);
                EXPECT_FLOAT_EQ(vecPV[n].fVelocity, 100.0f + static_cast<float>(n));
            }
        }
        ASSERT_EQ(watch.m_vecValues.size(), c_nRounds);
        for (uint32_t i = 0; i < c_nRounds; ++i)
            EXPECT_EQ(watch.m_vecValues[i], (std::vector<int>{static_cast<int>(i), -1, 7}));
    }

    pDebug->UnRegisterCanDebugCB(&watch);
    pArm->UnRegisterListener(&watch);
    KoRefRelease(&pDebug);
    KoRefRelease(&pControl);
    KoRefRelease(&pArm);
}
