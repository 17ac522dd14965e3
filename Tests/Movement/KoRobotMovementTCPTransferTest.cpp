// Requests, answers, notices, pushes and lost connections through the
// transfer, against the simulated controller on loopback. Time-outs here
// are short ones given to the transfer directly; the executor's fixed
// 5000 ms is exercised in its own suite.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "KoRobotMovementProfile.h"
#include "KoRobotMovementProtocolDefine.h"
#include "KoRobotMovementTCPRequestData.h"
#include "KoRobotMovementTCPTransfer.h"
#include "KoSimController.h"
#include "KoTestPriority.h"
#include "KoTestWatchdog.h"

// Reaches the transfer's pending map and sequence counter.
class CKoRobotMovementTCPTransferProbe
{
public:
    static size_t PendingCount(CKoRobotMovementTCPTransfer* pTransfer)
    {
        std::lock_guard<CKoRobotLock> lock(pTransfer->m_mutexRequest);
        return pTransfer->m_mapRequest.size();
    }
    static void SetNextSeqID(CKoRobotMovementTCPTransfer* pTransfer, uint32_t nSeqID)
    {
        pTransfer->m_nSeqID.store(nSeqID);
    }
    // The lock a caller holds while it files or takes out a request.
    static CKoRobotLock& RequestTable(CKoRobotMovementTCPTransfer* pTransfer)
    {
        return pTransfer->m_mutexRequest;
    }
};

namespace
{

typedef CKoRobotMovementTCPTransferProbe Probe;

const std::chrono::seconds c_tBound(10);

class CRecordingCallBack : public IKoRobotMovementTCPTransferCallBack
{
public:
    int OnTransData(const SKoRobotMovementEthernetProtocolData& sHeader, IKoRobotMemoryBlock* pData) override
    {
        unsigned int nSize = 0;
        unsigned char* p = pData->QueryMemory(nSize);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecPushes.push_back(sHeader);
        m_vecPayloads.emplace_back(p, p + nSize);
        return 0;
    }
    void OnNotifyDeviceWorkStatus(EKoNotifySocketFailed eStatus) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecStatus.push_back(eStatus);
    }
    size_t PushCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecPushes.size();
    }
    size_t StatusCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecStatus.size();
    }

    std::mutex m_mutex;
    std::vector<SKoRobotMovementEthernetProtocolData> m_vecPushes;
    std::vector<std::vector<unsigned char>> m_vecPayloads;
    std::vector<EKoNotifySocketFailed> m_vecStatus;
};

// Gives the thread it is called on, the receive thread, a real-time policy
// from the first pushed frame on, as a host does from its first report
// callback.
class CRealTimeReceiver : public IKoRobotMovementTCPTransferCallBack
{
public:
    static const int c_nPriority = 10;

    int OnTransData(const SKoRobotMovementEthernetProtocolData&, IKoRobotMemoryBlock*) override
    {
        if (m_nTid.load() == 0)
        {
            m_bFifo = KoTestMakeFifo(c_nPriority);
            m_nTid = KoTestThreadId();
        }
        return 0;
    }
    void OnNotifyDeviceWorkStatus(EKoNotifySocketFailed) override {}

    std::atomic<pid_t> m_nTid{0};
    std::atomic<bool> m_bFifo{false};
};

std::vector<uint8_t> Int32Bytes(int32_t n)
{
    std::vector<uint8_t> by(4);
    std::memcpy(by.data(), &n, 4);
    return by;
}

std::vector<unsigned char> BlockBytes(IKoRobotMemoryBlock* pBlock)
{
    if (pBlock == nullptr)
        return {};
    unsigned int nSize = 0;
    unsigned char* p = pBlock->QueryMemory(nSize);
    return std::vector<unsigned char>(p, p + nSize);
}

class Transfer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sim.Start());
        ASSERT_TRUE(KoCreateRobotMemoryBlockPool(&m_pPool));
        KoRunGuarded("create", [&]() {
            ASSERT_TRUE(CKoRobotMovementTCPTransfer::CreateInstance(m_pPool, "127.0.0.1", m_sim.Port(), &m_pTransfer));
        });
        ASSERT_NE(m_pTransfer, nullptr);
        m_pTransfer->Register(&m_callBack);
        // Until the simulator has taken the connection a drop closes nothing.
        ASSERT_TRUE(m_sim.WaitForOpen(1, c_tBound));
    }
    void TearDown() override
    {
        KoRunGuarded("release", [&]() { KoRefRelease(&m_pTransfer); });
        KoRefRelease(&m_pPool);
        m_sim.Stop();
        KoRobotMovementProfile::g_bEnableMotorInfo = false;
        KoRobotMovementProfile::g_vetCanUseMotor.clear();
    }

    // A get-register request with the given time-out.
    int Get(uint16_t nRegister, unsigned int nTimeOutMs, IKoRobotMemoryBlock** ppReply = nullptr,
            unsigned char byGroup = 1, unsigned char byMotor = 3)
    {
        int nResult = 1;
        KoRunGuarded("request", [&]() {
            nResult = m_pTransfer->SendData(2, nRegister, byGroup, byMotor, nullptr, 0, ppReply, nTimeOutMs, nullptr, 0);
        });
        return nResult;
    }

    // The results of get-register requests from nSenders threads at once,
    // left unanswered by the controller; fnEnd runs once all of them were
    // sent and is what must end them.
    std::vector<int> WaitingSenders(uint16_t nRegister, int nSenders, unsigned int nTimeOutMs,
                                    const std::function<void()>& fnEnd)
    {
        m_sim.AddRule(SKoSimRule::For(2, nRegister).NoAnswer());
        std::vector<int> vecResults(nSenders, 1);
        std::vector<std::thread> vecThreads;
        KoRunGuarded("senders", [&]() {
            for (int i = 0; i < nSenders; ++i)
                vecThreads.emplace_back([&, i]() {
                    vecResults[i] =
                        m_pTransfer->SendData(2, nRegister, 1, 3, nullptr, 0, nullptr, nTimeOutMs, nullptr, 0);
                });
            ASSERT_TRUE(m_sim.WaitForFrames(SKoSimMatch::Request(2, nRegister), nSenders, c_tBound));
            fnEnd();
            for (std::thread& t : vecThreads)
                t.join();
        });
        return vecResults;
    }

    std::vector<uint32_t> ReceivedSeqIDs()
    {
        std::vector<uint32_t> vec;
        for (const SKoSimReceived& sReceived : m_sim.Frames())
            vec.push_back(sReceived.sFrame.nSeqID);
        return vec;
    }

    CKoSimController m_sim;
    IKoRobotMemoryBlockPool* m_pPool = nullptr;
    CKoRobotMovementTCPTransfer* m_pTransfer = nullptr;
    CRecordingCallBack m_callBack;
};

} // namespace

TEST_F(Transfer, NumbersRequestsAndPushesFromZeroOnOneCounter)
{
    KoRobotMovementProfile::g_bEnableMotorInfo = true;
    KoRobotMovementProfile::g_vetCanUseMotor = {{1, 3}};

    EXPECT_EQ(Get(7, 3000), 0);
    EXPECT_EQ(m_pTransfer->PushData(255, 0, 1, 3, "ab", 2), 0);
    // A refused motor sends nothing and consumes no id.
    EXPECT_EQ(Get(7, 3000, nullptr, 1, 4), -20);
    EXPECT_EQ(Get(7, 3000, nullptr, 0, 0), 0); // group 0 always passes
    ASSERT_TRUE(m_sim.WaitForFrames(3, c_tBound));
    EXPECT_EQ(ReceivedSeqIDs(), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_TRUE(m_sim.Frames(SKoSimMatch::Any(c_nKoSimAny, c_nKoSimAny, 1, 4)).empty());
}

TEST_F(Transfer, HandsOverTheAnswersCodeAndPayload)
{
    struct SCase
    {
        const char* szName;
        SKoSimRule sRule;
        int nExpected;
        std::vector<unsigned char> byPayload;
    };
    const std::vector<SCase> vecCases = {
        {"success with value", SKoSimRule::For(2, 20).Payload({0x2A, 0, 0, 0}).Once(), 0, {0x2A, 0, 0, 0}},
        {"failure code keeps its payload", SKoSimRule::For(2, 21).Result(-19).Payload({1, 2}).Once(), -19, {1, 2}},
        {"result code only", SKoSimRule::For(2, 22).Payload({}).Once(), 0, {}},
        {"answer shorter than its result code", SKoSimRule::For(2, 23).Data({1, 2}).Once(), -12, {}},
        {"answer without data", SKoSimRule::For(2, 24).Data({}).Once(), -12, {}},
    };
    for (const SCase& sCase : vecCases)
    {
        SCOPED_TRACE(sCase.szName);
        m_sim.AddRule(sCase.sRule);
        IKoRobotMemoryBlock* pReply = nullptr;
        EXPECT_EQ(Get(sCase.sRule.sMatch.nSubCmd, 3000, &pReply), sCase.nExpected);
        EXPECT_EQ(BlockBytes(pReply), sCase.byPayload);
        KoRefRelease(&pReply);
    }
    EXPECT_EQ(Probe::PendingCount(m_pTransfer), 0u);
}

TEST_F(Transfer, TimedOutRequestsLeaveThePendingMapAndLateAnswersAreDropped)
{
    // A silent controller: every sender takes its own record out.
    m_sim.AddRule(SKoSimRule::For(2, 30).NoAnswer());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Get(30, 20), -6);
    EXPECT_EQ(Probe::PendingCount(m_pTransfer), 0u);

    // An answer that comes after its sender gave up does not reach the next
    // request (which has its own sequence id and its own answer).
    m_sim.AddRule(SKoSimRule::For(2, 31).Payload(Int32Bytes(1)).Delay(300).Once());
    m_sim.AddRule(SKoSimRule::For(2, 31).Payload(Int32Bytes(2)));
    EXPECT_EQ(Get(31, 50), -6);
    IKoRobotMemoryBlock* pReply = nullptr;
    EXPECT_EQ(Get(31, 3000, &pReply), 0);
    EXPECT_EQ(BlockBytes(pReply), std::vector<unsigned char>({2, 0, 0, 0}));
    KoRefRelease(&pReply);
    EXPECT_EQ(Probe::PendingCount(m_pTransfer), 0u);

    // A request with time-out 0 returns -6 unless the answer is in already.
    m_sim.AddRule(SKoSimRule::For(2, 32).Delay(200).Once());
    EXPECT_EQ(Get(32, 0), -6);
    EXPECT_EQ(Probe::PendingCount(m_pTransfer), 0u);
}

TEST_F(Transfer, WorkingNoticesExtendARequest)
{
    // Five notices 300 ms apart, the answer 300 ms after the last: far past
    // the 1000 ms time-out, which each notice restarts. Each gap leaves
    // 700 ms to spare, so a loaded machine (sanitizers, parallel suites)
    // does not turn a late notice into a time-out.
    m_sim.AddRule(SKoSimRule::For(2, 40).Working(5, 300).Delay(300).Payload({7}).Once());
    IKoRobotMemoryBlock* pReply = nullptr;
    EXPECT_EQ(Get(40, 1000, &pReply), 0);
    EXPECT_EQ(BlockBytes(pReply), std::vector<unsigned char>({7}));
    KoRefRelease(&pReply);

    // Notices for another request do not keep this one alive.
    m_sim.AddRule(SKoSimRule::For(2, 41).Working(3, 100).WrongField(EKoSimField::Motor, 9).NoAnswer().Once());
    EXPECT_EQ(Get(41, 150), -6);
}

TEST_F(Transfer, IgnoresFramesThatDoNotMatchTheRequest)
{
    // An answer with another motor removes the request: its sender times out.
    m_sim.AddRule(SKoSimRule::For(2, 50).WrongField(EKoSimField::Motor, 9).Once());
    EXPECT_EQ(Get(50, 200), -6);

    // A push carrying a pending request's sequence id does not complete it.
    m_sim.AddRule(SKoSimRule::For(2, 51).Delay(300).Payload({5}).Once());
    std::thread push([&]() {
        m_sim.WaitForFrame(SKoSimMatch::Request(2, 51), c_tBound);
        SKoSimFrame sPush;
        sPush.nCmd = 2;
        sPush.nSubCmd = 51;
        sPush.nOpera = 3;
        sPush.nGroup = 1;
        sPush.nMotor = 3;
        sPush.nSeqID = m_sim.Frames(SKoSimMatch::Request(2, 51)).front().sFrame.nSeqID;
        sPush.vecPayload = {0, 0, 0, 0, 9};
        m_sim.SendFrame(sPush);
    });
    IKoRobotMemoryBlock* pReply = nullptr;
    EXPECT_EQ(Get(51, 3000, &pReply), 0);
    push.join();
    EXPECT_EQ(BlockBytes(pReply), std::vector<unsigned char>({5}));
    KoRefRelease(&pReply);
    EXPECT_TRUE(KoWaitUntil([&]() { return m_callBack.PushCount() == 1; }));

    // A duplicated answer and a frame with a broken tail change nothing.
    m_sim.AddRule(SKoSimRule::For(2, 52).Duplicate().Once());
    EXPECT_EQ(Get(52, 3000), 0);
    m_sim.AddRule(SKoSimRule::For(2, 53).WrongField(EKoSimField::Tail, 0x58585858).Once());
    EXPECT_EQ(Get(53, 200), -6);
    EXPECT_EQ(Get(54, 3000), 0);
}

TEST_F(Transfer, DeliversPushesToTheCallbackAsViewsOfTheirData)
{
    ASSERT_TRUE(m_sim.Push(4, 3, 0, 0, {1, 2, 3, 4, 5, 6}));
    ASSERT_TRUE(m_sim.Push(255, 0, 2, 7, {}));
    ASSERT_TRUE(KoWaitUntil([&]() { return m_callBack.PushCount() == 2; }));
    std::lock_guard<std::mutex> lock(m_callBack.m_mutex);
    EXPECT_EQ(m_callBack.m_vecPushes[0].eCmd, 4);
    EXPECT_EQ(m_callBack.m_vecPushes[0].SubCmd, 3);
    EXPECT_EQ(m_callBack.m_vecPushes[0].Opera, 3);
    EXPECT_EQ(m_callBack.m_vecPayloads[0], std::vector<unsigned char>({1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(m_callBack.m_vecPushes[1].eCmd, 255);
    EXPECT_EQ(m_callBack.m_vecPushes[1].Group, 2);
    EXPECT_EQ(m_callBack.m_vecPushes[1].Motor, 7);
    EXPECT_TRUE(m_callBack.m_vecPayloads[1].empty());
}

TEST_F(Transfer, ABlockACallbackKeepsStaysItsFrameWhileLaterFramesArrive)
{
    // Keeps every third block, one of them past a hand-over to another
    // thread; the rest are let go at once.
    class CKeeper : public IKoRobotMovementTCPTransferCallBack
    {
    public:
        int OnTransData(const SKoRobotMovementEthernetProtocolData& sHeader, IKoRobotMemoryBlock* pData) override
        {
            unsigned int nSize = 0;
            unsigned char* p = pData->QueryMemory(nSize);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_vecSeen.emplace_back(p, p + nSize);
            if (sHeader.SubCmd % 3 == 0)
            {
                pData->AddRef();
                m_vecKept.push_back(pData);
            }
            return 0;
        }
        void OnNotifyDeviceWorkStatus(EKoNotifySocketFailed) override {}
        size_t SeenCount()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_vecSeen.size();
        }
        std::mutex m_mutex;
        std::vector<std::vector<unsigned char>> m_vecSeen;
        std::vector<IKoRobotMemoryBlock*> m_vecKept;
    } keeper;
    m_pTransfer->Register(&keeper);
    const unsigned int nFrames = 60;
    for (unsigned int i = 0; i < nFrames; ++i)
    {
        // Sizes differ, so that a view bound to the wrong frame shows.
        std::vector<uint8_t> byPayload(1 + i % 7, static_cast<uint8_t>(i));
        ASSERT_TRUE(m_sim.Push(4, static_cast<uint16_t>(i), 0, 0, byPayload));
    }
    ASSERT_TRUE(KoWaitUntil([&]() { return keeper.SeenCount() == nFrames; }, c_tBound));
    m_pTransfer->Register(nullptr);

    std::lock_guard<std::mutex> lock(keeper.m_mutex);
    for (unsigned int i = 0; i < nFrames; ++i)
        EXPECT_EQ(keeper.m_vecSeen[i], std::vector<unsigned char>(1 + i % 7, static_cast<unsigned char>(i))) << i;
    ASSERT_EQ(keeper.m_vecKept.size(), nFrames / 3);
    std::thread([&]() { KoRefRelease(&keeper.m_vecKept[1]); }).join();
    for (size_t k = 0; k < keeper.m_vecKept.size(); ++k)
    {
        if (keeper.m_vecKept[k] == nullptr)
            continue;
        const unsigned int i = static_cast<unsigned int>(3 * k);
        EXPECT_EQ(BlockBytes(keeper.m_vecKept[k]), std::vector<unsigned char>(1 + i % 7, static_cast<unsigned char>(i)))
            << "kept block of frame " << i;
        KoRefRelease(&keeper.m_vecKept[k]);
    }
}

TEST_F(Transfer, FailsEveryWaitingRequestWhenConnectionBreaks)
{
    const int nSenders = 3;
    const std::vector<int> vecResults = WaitingSenders(60, nSenders, 60000, [&]() { m_sim.DropConnection(false); });
    EXPECT_EQ(vecResults, std::vector<int>(nSenders, -7));
    EXPECT_FALSE(m_pTransfer->IsConnect());
    // Waiters are failed before the loss is told; the notice may lag.
    ASSERT_TRUE(KoWaitUntil([&]() { return m_callBack.StatusCount() >= 1; }, c_tBound));
    {
        std::lock_guard<std::mutex> lock(m_callBack.m_mutex);
        for (EKoNotifySocketFailed eStatus : m_callBack.m_vecStatus)
            EXPECT_EQ(eStatus, eKoNotifySocketConnectionLost);
    }
    EXPECT_EQ(Probe::PendingCount(m_pTransfer), 0u);

    // While broken: -7 at once, no id consumed; pushes too.
    m_sim.ClearFrames();
    EXPECT_EQ(Get(61, 3000), -7);
    EXPECT_EQ(m_pTransfer->PushData(255, 0, 1, 1, "x", 1), -7);

    m_sim.ClearRules();
    int nReConnect = 1;
    KoRunGuarded("reconnect", [&]() { nReConnect = m_pTransfer->ReConnect(); });
    EXPECT_EQ(nReConnect, 0);
    EXPECT_TRUE(m_pTransfer->IsConnect());
    EXPECT_EQ(Get(62, 3000), 0);
    ASSERT_TRUE(m_sim.WaitForFrame(SKoSimMatch::Request(2, 62), c_tBound));
    // Ids 0 to 2 went to the senders; the counter survives the reconnect.
    EXPECT_EQ(m_sim.Frames(SKoSimMatch::Request(2, 62)).front().sFrame.nSeqID, 3u);
}

TEST_F(Transfer, CloseEndsEveryWaitingRequestAndRefusesLaterOnesWithoutSending)
{
    const int nSenders = 3;
    // Far longer than the guard: only the close can end them.
    const std::vector<int> vecResults = WaitingSenders(65, nSenders, 600000, [&]() { m_pTransfer->Close(); });
    EXPECT_EQ(vecResults, std::vector<int>(nSenders, -7));
    EXPECT_EQ(Probe::PendingCount(m_pTransfer), 0u);

    // Closed for good, though the connection itself is still up.
    m_sim.ClearFrames();
    EXPECT_EQ(Get(66, 3000), -7);
    EXPECT_EQ(m_pTransfer->PushData(255, 0, 1, 1, "x", 1), -7);
    int nReConnect = 1;
    KoRunGuarded("reconnect", [&]() { nReConnect = m_pTransfer->ReConnect(); });
    EXPECT_EQ(nReConnect, -5);
    EXPECT_EQ(m_sim.AcceptedConnections(), 1u);
    EXPECT_EQ(m_sim.FrameCount(), 0u) << "nothing is sent once closed";
}

TEST_F(Transfer, ReconnectEndsRequestsOfTheReplacedConnection)
{
    // A reconnect while the connection is not marked broken (as a firmware
    // update does): the waiting request cannot be answered on the new
    // connection and ends with -7 instead of running into its time-out.
    m_sim.AddRule(SKoSimRule::For(2, 70).NoAnswer());
    int nResult = 1;
    std::thread sender([&]() { nResult = m_pTransfer->SendData(2, 70, 1, 3, nullptr, 0, nullptr, 60000, nullptr, 0); });
    int nReConnect = 1;
    KoRunGuarded("reconnect while waiting", [&]() {
        ASSERT_TRUE(m_sim.WaitForFrame(SKoSimMatch::Request(2, 70), c_tBound));
        nReConnect = m_pTransfer->ReConnect();
        sender.join();
    });
    EXPECT_EQ(nReConnect, 0);
    EXPECT_EQ(nResult, -7);
    EXPECT_TRUE(m_pTransfer->IsConnect());
    EXPECT_EQ(Get(71, 3000), 0);

    // A reconnect that cannot connect leaves the transfer broken.
    ASSERT_TRUE(m_sim.SetAcceptMode(EKoSimAcceptMode::Refuse));
    KoRunGuarded("failed reconnect", [&]() { nReConnect = m_pTransfer->ReConnect(); });
    EXPECT_EQ(nReConnect, -5);
    EXPECT_FALSE(m_pTransfer->IsConnect());
    EXPECT_EQ(Get(72, 3000), -7);
}

TEST_F(Transfer, ConnectionStaysDownWhileAReconnectIsStillConnecting)
{
    // The system thread reports the connection back as soon as it shows as
    // up: it must not show so while a reconnect's connect is still running
    // (and then fails).
    m_sim.DropConnection(false);
    ASSERT_TRUE(KoWaitUntil([&]() { return !m_pTransfer->IsConnect(); }, c_tBound));
    ASSERT_TRUE(m_sim.SetAcceptMode(EKoSimAcceptMode::NeverComplete));
    std::atomic<bool> bDone(false);
    std::atomic<int> nReConnect(1);
    int nSeenUp = 0;
    KoRunGuarded("reconnect that cannot connect", [&]() {
        std::thread reconnect([&]() {
            nReConnect.store(m_pTransfer->ReConnect());
            bDone.store(true);
        });
        while (!bDone.load())
        {
            if (m_pTransfer->IsConnect())
                ++nSeenUp;
            std::this_thread::yield();
        }
        reconnect.join();
    });
    EXPECT_EQ(nReConnect.load(), -5);
    EXPECT_EQ(nSeenUp, 0);
    EXPECT_FALSE(m_pTransfer->IsConnect());

    ASSERT_TRUE(m_sim.SetAcceptMode(EKoSimAcceptMode::Accept));
    int nResult = 1;
    KoRunGuarded("reconnect", [&]() { nResult = m_pTransfer->ReConnect(); });
    EXPECT_EQ(nResult, 0);
    EXPECT_TRUE(m_pTransfer->IsConnect());
    EXPECT_EQ(Get(75, 3000), 0);
}

TEST_F(Transfer, SequenceIdCollisionNeverReplacesAWaitingRequest)
{
    // The request filed under id 0 is still waiting when the counter comes
    // round to 0 again: the new request takes the next free id.
    m_sim.AddRule(SKoSimRule::For(2, 80).Payload(Int32Bytes(80)).Delay(400).Once());
    m_sim.AddRule(SKoSimRule::For(2, 81).Payload(Int32Bytes(81)).Once());
    IKoRobotMemoryBlock* pFirst = nullptr;
    int nFirst = 1;
    std::thread first([&]() { nFirst = m_pTransfer->SendData(2, 80, 1, 3, nullptr, 0, &pFirst, 5000, nullptr, 0); });
    KoRunGuarded("collision", [&]() {
        ASSERT_TRUE(m_sim.WaitForFrame(SKoSimMatch::Request(2, 80), c_tBound));
        Probe::SetNextSeqID(m_pTransfer, 0);
        IKoRobotMemoryBlock* pSecond = nullptr;
        EXPECT_EQ(m_pTransfer->SendData(2, 81, 1, 3, nullptr, 0, &pSecond, 5000, nullptr, 0), 0);
        EXPECT_EQ(BlockBytes(pSecond), std::vector<unsigned char>({81, 0, 0, 0}));
        KoRefRelease(&pSecond);
        first.join();
    });
    EXPECT_EQ(nFirst, 0);
    EXPECT_EQ(BlockBytes(pFirst), std::vector<unsigned char>({80, 0, 0, 0}));
    KoRefRelease(&pFirst);
    EXPECT_EQ(m_sim.Frames(SKoSimMatch::Request(2, 80)).front().sFrame.nSeqID, 0u);
    EXPECT_EQ(m_sim.Frames(SKoSimMatch::Request(2, 81)).front().sFrame.nSeqID, 1u);
}

TEST_F(Transfer, SendersAndReconnectsRunTogetherSafely)
{
    // Senders on several threads while another thread replaces the client
    // again and again: no sender touches a client being released (the
    // sanitizer builds check that), every result is an answer or -7, and
    // once the reconnects stop the connection works.
    std::atomic<bool> bStop(false);
    std::atomic<int> nUnexpected(0);
    std::vector<std::thread> vecSenders;
    KoRunGuarded("senders and reconnects", [&]() {
        for (int i = 0; i < 4; ++i)
            vecSenders.emplace_back([&]() {
                while (!bStop.load())
                {
                    const int nResult = m_pTransfer->SendData(2, 90, 1, 3, nullptr, 0, nullptr, 3000, nullptr, 0);
                    if (nResult != 0 && nResult != -7)
                        nUnexpected.fetch_add(1);
                }
            });
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(m_pTransfer->ReConnect(), 0);
        bStop.store(true);
        for (std::thread& t : vecSenders)
            t.join();
    });
    EXPECT_EQ(nUnexpected.load(), 0);
    EXPECT_TRUE(m_pTransfer->IsConnect());
    EXPECT_EQ(Get(91, 3000), 0);
    EXPECT_EQ(Probe::PendingCount(m_pTransfer), 0u);
}

TEST(TransferAddress, RefusesAnAddressTextTooLongForIPv4InsteadOfCuttingIt)
{
    // "127.100.100.1005" names no host; its first 15 characters do. A
    // listener there (loopback: all of 127/8 is) must never be reached.
    const int nListener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(nListener, 0);
    struct sockaddr_in sAddress = {};
    sAddress.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, "127.100.100.100", &sAddress.sin_addr), 1);
    ASSERT_EQ(bind(nListener, reinterpret_cast<struct sockaddr*>(&sAddress), sizeof(sAddress)), 0);
    ASSERT_EQ(listen(nListener, 4), 0);
    socklen_t nLength = sizeof(sAddress);
    ASSERT_EQ(getsockname(nListener, reinterpret_cast<struct sockaddr*>(&sAddress), &nLength), 0);
    const unsigned int nPort = ntohs(sAddress.sin_port);

    IKoRobotMemoryBlockPool* pPool = nullptr;
    ASSERT_TRUE(KoCreateRobotMemoryBlockPool(&pPool));
    CKoRobotMovementTCPTransfer* pTransfer = nullptr;
    bool bCreated = true;
    KoRunGuarded("create", [&]() {
        bCreated = CKoRobotMovementTCPTransfer::CreateInstance(pPool, "127.100.100.1005", nPort, &pTransfer);
    });
    EXPECT_FALSE(bCreated);
    EXPECT_EQ(pTransfer, nullptr);
    KoRunGuarded("release", [&]() { KoRefRelease(&pTransfer); });

    // The same listener under its own address text is reached.
    KoRunGuarded("create", [&]() {
        bCreated = CKoRobotMovementTCPTransfer::CreateInstance(pPool, "127.100.100.100", nPort, &pTransfer);
    });
    EXPECT_TRUE(bCreated);
    KoRunGuarded("release", [&]() { KoRefRelease(&pTransfer); });
    KoRefRelease(&pPool);
    close(nListener);
}

TEST_F(Transfer, BatchSendsEveryRequestBeforeAwaitingAnyAnswer)
{
    KoRobotMovementProfile::g_bEnableMotorInfo = true;
    KoRobotMovementProfile::g_vetCanUseMotor = {{1, 1}, {1, 2}, {1, 3}};
    // The controller holds every answer back: only a sender that does not
    // wait between requests gets all four out.
    m_sim.AddRule(SKoSimRule::For(2, c_nKoSimAny, 1).NoAnswer());
    const uint16_t nSubCmds[5] = {70, 71, 72, 73, 74};
    const unsigned char byMotors[5] = {1, 2, 4, 3, 1}; // motor 4 is refused
    SKoRobotMovementTCPBatchItem sItems[5];
    for (int i = 0; i < 5; ++i)
        sItems[i] = SKoRobotMovementTCPBatchItem{2, nSubCmds[i], 1, byMotors[i], nullptr, 0, nullptr, 0, 1, nullptr};

    std::thread sender;
    KoRunGuarded("batch", [&]() {
        // Long enough for the answers to come; the mismatched one runs out.
        sender = std::thread([&]() { m_pTransfer->SendBatch(sItems, 5, 2000); });
        ASSERT_TRUE(m_sim.WaitForFrames(4, c_tBound));
        // Answered out of order, with a failure code, a payload and one
        // whose fields do not match its request.
        const std::vector<SKoSimReceived> vecFrames = m_sim.Frames();
        ASSERT_EQ(vecFrames.size(), 4u);
        const int32_t nCodes[4] = {0, -19, 0, 0};
        const std::vector<std::vector<uint8_t>> byPayloads = {{1}, {2, 2}, {}, {4, 4, 4, 4}};
        for (int i : {3, 1, 0, 2})
        {
            SKoSimFrame sAnswer = vecFrames[i].sFrame;
            sAnswer.nOpera = 2;
            sAnswer.vecPayload = Int32Bytes(nCodes[i]);
            sAnswer.vecPayload.insert(sAnswer.vecPayload.end(), byPayloads[i].begin(), byPayloads[i].end());
            if (i == 2)
                sAnswer.nMotor = 9;
            m_sim.SendFrame(sAnswer);
        }
        sender.join();
    });

    // Same ids and order on the wire as five SendData calls in turn.
    EXPECT_EQ(ReceivedSeqIDs(), (std::vector<uint32_t>{0, 1, 2, 3}));
    std::vector<uint16_t> vecSent;
    for (const SKoSimReceived& sReceived : m_sim.Frames())
        vecSent.push_back(sReceived.sFrame.nSubCmd);
    EXPECT_EQ(vecSent, (std::vector<uint16_t>{70, 71, 73, 74}));

    const int nExpected[5] = {0, -19, -20, -6, 0};
    const std::vector<std::vector<unsigned char>> byReplies = {{1}, {2, 2}, {}, {}, {4, 4, 4, 4}};
    for (int i = 0; i < 5; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(sItems[i].nResult, nExpected[i]);
        EXPECT_EQ(BlockBytes(sItems[i].pReply), byReplies[i]);
        KoRefRelease(&sItems[i].pReply);
    }
    EXPECT_EQ(Probe::PendingCount(m_pTransfer), 0u);
}

TEST_F(Transfer, BatchEndsEveryRequestWhenTheConnectionBreaksOrIsAlreadyBroken)
{
    m_sim.AddRule(SKoSimRule::For(2, 80).NoAnswer());
    SKoRobotMovementTCPBatchItem sItems[3];
    for (SKoRobotMovementTCPBatchItem& sItem : sItems)
        sItem = SKoRobotMovementTCPBatchItem{2, 80, 1, 3, nullptr, 0, nullptr, 0, 1, nullptr};
    KoRunGuarded("batch", [&]() {
        std::thread sender([&]() { m_pTransfer->SendBatch(sItems, 3, 60000); });
        ASSERT_TRUE(m_sim.WaitForFrames(SKoSimMatch::Request(2, 80), 3, c_tBound));
        m_sim.DropConnection(false);
        sender.join();
    });
    for (const SKoRobotMovementTCPBatchItem& sItem : sItems)
    {
        EXPECT_EQ(sItem.nResult, -7);
        EXPECT_EQ(sItem.pReply, nullptr);
    }
    EXPECT_EQ(Probe::PendingCount(m_pTransfer), 0u);

    // While broken nothing is sent and no id is consumed.
    m_sim.ClearFrames();
    KoRunGuarded("broken batch", [&]() { m_pTransfer->SendBatch(sItems, 3, 60000); });
    for (const SKoRobotMovementTCPBatchItem& sItem : sItems)
        EXPECT_EQ(sItem.nResult, -7);
    EXPECT_EQ(Probe::PendingCount(m_pTransfer), 0u);
}

TEST_F(Transfer, ACallerHoldingTheRequestTableRunsAtTheRealTimeReceiveThreadsPriority)
{
    const std::string strWhyNot = KoTestWhyNoPriorityLoan();
    if (!strWhyNot.empty())
        GTEST_SKIP() << strWhyNot;
    CRealTimeReceiver receiver;
    m_pTransfer->Register(&receiver);
    // The fixture's callback is back before the receiver goes, however the
    // test ends.
    struct SRestore
    {
        CKoRobotMovementTCPTransfer* pTransfer;
        IKoRobotMovementTCPTransferCallBack* pCallBack;
        ~SRestore() { pTransfer->Register(pCallBack); }
    } restore{m_pTransfer, &m_callBack};
    ASSERT_TRUE(m_sim.Push(4, 3, 0, 0, {0, 0, 0, 0}));
    ASSERT_TRUE(KoWaitUntil([&]() { return receiver.m_nTid.load() != 0; }, c_tBound));
    ASSERT_TRUE(receiver.m_bFifo.load());
    const pid_t nSelf = KoTestThreadId();
    int nOwn = 0;
    ASSERT_TRUE(KoTestOwnNormalPriority(nOwn));

    // A caller of normal policy waits for its answer; this thread holds the
    // request table, as a caller does while it files a request, when the
    // answer comes in.
    m_sim.AddRule(SKoSimRule::For(2, 90).NoAnswer());
    int nResult = 1;
    bool bAsked = false;
    bool bRaised = false;
    bool bBack = false;
    KoRunGuarded("held table", [&]() {
        std::thread caller(
            [&]() { nResult = m_pTransfer->SendData(2, 90, 1, 3, nullptr, 0, nullptr, 60000, nullptr, 0); });
        SKoSimReceived sRequest;
        bAsked = m_sim.WaitForFrame(SKoSimMatch::Request(2, 90), c_tBound, &sRequest);
        if (bAsked)
        {
            std::unique_lock<CKoRobotLock> table(Probe::RequestTable(m_pTransfer));
            SKoSimFrame sAnswer = sRequest.sFrame;
            sAnswer.nOpera = EKoSimOperaAnswer;
            sAnswer.vecPayload = KoSimFrame::AnswerData(0, {});
            EXPECT_TRUE(m_sim.SendFrame(sAnswer));
            // The receive thread waits for the table to file the answer.
            bRaised = KoTestAwaitPriority(nSelf, KoTestFifoStatPriority(CRealTimeReceiver::c_nPriority), c_tBound);
            table.unlock();
            bBack = KoTestAwaitPriority(nSelf, nOwn, c_tBound);
        }
        else
        {
            m_sim.DropConnection(false);
        }
        caller.join();
    });
    ASSERT_TRUE(bAsked);
    EXPECT_TRUE(bRaised) << "the holder ran at " << KoTestSchedPriority(nSelf) << " while the receive thread waited";
    EXPECT_TRUE(bBack) << "the holder still runs at " << KoTestSchedPriority(nSelf) << " after it let go";
    EXPECT_EQ(nResult, 0);
}
