// The Linux socket client against the simulated controller on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "KoRobotMovementInnerUtils.h"
#include "KoRobotMovementTCPClient.h"
#include "KoSimController.h"
#include "KoTestClientFixture.h"
#include "KoTestWatchdog.h"

namespace
{

typedef std::vector<unsigned char> Bytes;

Bytes Encoded(const SKoSimFrame& sFrame)
{
    std::vector<uint8_t> by;
    EXPECT_TRUE(KoSimFrame::Encode(sFrame, by));
    return Bytes(by.begin(), by.end());
}

SKoSimFrame Push(uint16_t nSubCmd, const std::vector<uint8_t>& byData)
{
    SKoSimFrame sFrame;
    sFrame.nCmd = 4;
    sFrame.nSubCmd = nSubCmd;
    sFrame.nOpera = 3;
    sFrame.vecPayload = byData;
    return sFrame;
}

class TcpClient : public CKoTestClientFixture
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sim.Start());
        CKoTestClientFixture::SetUp();
    }
    void TearDown() override
    {
        CKoTestClientFixture::TearDown();
        m_sim.Stop();
    }

    bool Connect() { return ConnectClient(m_sim.Port()) && m_sim.WaitForOpen(1, std::chrono::seconds(10)); }

    CKoSimController m_sim;
};

} // namespace

TEST_F(TcpClient, DeliversEachFrameWholeAndSendsFramesWhole)
{
    ASSERT_TRUE(Connect());
    EXPECT_TRUE(m_pClient->IsConnect());

    const SKoSimFrame sFirst = Push(3, {1, 2, 3, 4, 5, 6, 7, 8});
    const SKoSimFrame sSecond = Push(1, {});
    ASSERT_TRUE(m_sim.SendRaw(std::vector<uint8_t>{'j', 'u', 'n', 'k'}));
    std::vector<uint8_t> byBoth;
    KoSimFrame::Encode(sFirst, byBoth);
    KoSimFrame::Encode(sSecond, byBoth);
    ASSERT_TRUE(m_sim.SendRaw(byBoth));
    ASSERT_TRUE(m_notify.WaitFrames(2));
    EXPECT_EQ(m_notify.Frames(), (std::vector<Bytes>{Encoded(sFirst), Encoded(sSecond)}));

    // A request frame written by the test reaches the controller intact.
    SKoSimFrame sRequest;
    sRequest.nCmd = 2;
    sRequest.nSubCmd = 7;
    sRequest.nOpera = 1;
    sRequest.nGroup = 1;
    sRequest.nMotor = 3;
    sRequest.nSeqID = 5;
    Bytes byRequest = Encoded(sRequest);
    EXPECT_TRUE(m_pClient->SendData(byRequest.data(), static_cast<unsigned int>(byRequest.size())));
    SKoSimReceived sReceived;
    ASSERT_TRUE(m_sim.WaitForFrame(SKoSimMatch::Request(2, 7, 1, 3), std::chrono::seconds(10), &sReceived));
    EXPECT_EQ(sReceived.sFrame.nSeqID, 5u);

    // Nothing to send is a success that sends nothing.
    EXPECT_TRUE(m_pClient->SendData(byRequest.data(), 0));
    EXPECT_TRUE(m_pClient->SendData(nullptr, 24));
    EXPECT_TRUE(m_notify.Broken().empty());
}

TEST_F(TcpClient, ConnectOnAnOpenConnectionChangesNothing)
{
    ASSERT_TRUE(Connect());
    EXPECT_TRUE(m_pClient->Connect("127.0.0.1", m_sim.Port(), &m_notify));
    EXPECT_EQ(m_sim.AcceptedConnections(), 1u);
}

TEST_F(TcpClient, ConnectFailsForAddressTextsThatDoNotParse)
{
    for (const char* szAddress : {"", "localhost", "127.0.0.256", "127.0.0.1 ", "1.2.3", "::1"})
    {
        SCOPED_TRACE(szAddress);
        EXPECT_FALSE(m_pClient->Connect(szAddress, m_sim.Port(), &m_notify));
        EXPECT_FALSE(m_pClient->IsConnect());
    }
    EXPECT_FALSE(m_pClient->Connect(nullptr, m_sim.Port(), &m_notify));
    EXPECT_FALSE(m_pClient->Connect("127.0.0.1", 70000, &m_notify));
    EXPECT_EQ(m_sim.AcceptedConnections(), 0u);
}

TEST_F(TcpClient, ConnectFailsWhenRefusedOrNeverAccepted)
{
    ASSERT_TRUE(m_sim.SetAcceptMode(EKoSimAcceptMode::Refuse));
    KoRunGuarded("refused connect", [&]() { EXPECT_FALSE(m_pClient->Connect("127.0.0.1", m_sim.Port(), &m_notify)); });
    EXPECT_FALSE(m_pClient->IsConnect());

    // A connect that never completes ends at the client's own bound (a few
    // hundred milliseconds), far inside the watchdog's.
    ASSERT_TRUE(m_sim.SetAcceptMode(EKoSimAcceptMode::NeverComplete));
    KoRunGuarded("bounded connect",
                 [&]() { EXPECT_FALSE(m_pClient->Connect("127.0.0.1", m_sim.Port(), &m_notify)); },
                 std::chrono::seconds(10));
    EXPECT_FALSE(m_pClient->IsConnect());

    // The same client connects once the controller accepts again.
    ASSERT_TRUE(m_sim.SetAcceptMode(EKoSimAcceptMode::Accept));
    EXPECT_TRUE(Connect());
}

TEST_F(TcpClient, ReportsPeerCloseAgainUntilReplaced)
{
    for (bool bReset : {false, true})
    {
        SCOPED_TRACE(bReset ? "reset" : "close");
        CKoTestClientNotify notify;
        CKoRobotMovementTCPClient* pClient = nullptr;
        ASSERT_TRUE(CKoRobotMovementTCPClient::CreateInstance(m_pPool, &pClient));
        SKoProtocolInfo sInfo;
        KoRobotMovementInnerUtils::GetControllerProtocolInfo(sInfo);
        pClient->SetRecvProtocol(sInfo);
        ASSERT_TRUE(pClient->Connect("127.0.0.1", m_sim.Port(), &notify));
        ASSERT_TRUE(m_sim.WaitForOpen(1, std::chrono::seconds(10)));

        m_sim.DropConnection(bReset);
        // Each later call of the receive job sees the closed socket again.
        EXPECT_TRUE(notify.WaitBroken(3));
        for (EKoNotifySocketFailed eReason : notify.Broken())
            EXPECT_EQ(eReason, eKoNotifySocketClientFailed);
        EXPECT_TRUE(pClient->IsConnect());

        KoRunGuarded("disconnect after close", [&]() { pClient->DisConnect(); });
        EXPECT_FALSE(pClient->IsConnect());
        KoRefRelease(&pClient);
        ASSERT_TRUE(m_sim.WaitForOpen(0, std::chrono::seconds(10)));
    }
}

TEST_F(TcpClient, SendToAClosedPeerFailsWithoutEndingTheProcess)
{
    ASSERT_TRUE(Connect());
    m_sim.DropConnection(false);
    ASSERT_TRUE(m_notify.WaitBroken(1));

    // The first writes after a close may still be taken by the kernel; the
    // peer's reset then makes the next fail. The process must not get the
    // broken-pipe signal on the way (it would end the test run).
    Bytes byFrame = Encoded(Push(1, {1, 2, 3}));
    bool bFailed = false;
    KoRunGuarded("send to closed peer", [&]() {
        for (int i = 0; i < 1000 && !bFailed; ++i)
        {
            bFailed = !m_pClient->SendData(byFrame.data(), static_cast<unsigned int>(byFrame.size()));
            if (!bFailed)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_TRUE(bFailed);
}

TEST_F(TcpClient, DisConnectEndsAnIdleConnectionPromptly)
{
    ASSERT_TRUE(Connect());
    // The receive wait is up to a second long; DisConnect wakes it instead
    // of waiting it out. The bound here only guards against a hang.
    KoRunGuarded("disconnect idle", [&]() { m_pClient->DisConnect(); }, std::chrono::seconds(10));
    EXPECT_FALSE(m_pClient->IsConnect());
    EXPECT_TRUE(m_sim.WaitForOpen(0, std::chrono::seconds(10)));
    EXPECT_TRUE(m_notify.Broken().empty());
    Bytes byFrame = Encoded(Push(1, {}));
    EXPECT_FALSE(m_pClient->SendData(byFrame.data(), static_cast<unsigned int>(byFrame.size())));
}

TEST_F(TcpClient, WorksWithDescriptorsAbove1023)
{
    struct rlimit sLimit = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &sLimit), 0);
    const struct rlimit sOld = sLimit;
    // A privileged run may raise the hard limit itself; only an unprivileged
    // one below 1200 cannot run this test.
    if (sLimit.rlim_max < 1200)
    {
        sLimit.rlim_max = 1200;
        if (setrlimit(RLIMIT_NOFILE, &sLimit) != 0)
            GTEST_SKIP() << "the hard descriptor limit is below 1200 and cannot be raised";
    }
    sLimit.rlim_cur = std::max<rlim_t>(sLimit.rlim_cur, 1200);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &sLimit), 0);

    // Fill the low descriptors so that the client's socket lands above 1023,
    // beyond what a select-based wait could watch.
    std::vector<int> vecFillers;
    for (;;)
    {
        const int nFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(nFd, 0);
        vecFillers.push_back(nFd);
        if (nFd >= 1100)
            break;
    }
    const bool bConnected = Connect();
    for (int nFd : vecFillers)
        close(nFd);
    ASSERT_TRUE(bConnected);

    const SKoSimFrame sPush = Push(3, {9, 9});
    ASSERT_TRUE(m_sim.Push(4, 3, 0, 0, {9, 9}));
    ASSERT_TRUE(m_notify.WaitFrames(1));
    EXPECT_EQ(m_notify.Frames()[0].size(), Encoded(sPush).size());
    EXPECT_TRUE(m_notify.Broken().empty());
    setrlimit(RLIMIT_NOFILE, &sOld);
}

namespace
{

std::atomic<int> g_nSignals{0};
void _OnSignal(int)
{
    g_nSignals.fetch_add(1);
}

} // namespace

TEST(TcpClientSignals, InterruptedWaitsAndReadsAreNotALostConnection)
{
    // The receive thread alone takes SIGUSR1, installed without restart so
    // that its waits and reads come back with EINTR. Threads inherit the
    // mask of the thread that creates them: the signal is blocked before the
    // simulator's threads exist and open only while the client creates its
    // receive thread.
    struct sigaction sAction = {};
    sAction.sa_handler = _OnSignal;
    sigemptyset(&sAction.sa_mask);
    sAction.sa_flags = 0;
    struct sigaction sOldAction = {};
    ASSERT_EQ(sigaction(SIGUSR1, &sAction, &sOldAction), 0);
    sigset_t sSet;
    sigemptyset(&sSet);
    sigaddset(&sSet, SIGUSR1);
    sigset_t sOldSet;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &sSet, &sOldSet), 0);

    CKoSimController sim;
    ASSERT_TRUE(sim.Start());
    IKoRobotMemoryBlockPool* pPool = nullptr;
    ASSERT_TRUE(KoCreateRobotMemoryBlockPool(&pPool));
    CKoRobotMovementTCPClient* pClient = nullptr;
    ASSERT_TRUE(CKoRobotMovementTCPClient::CreateInstance(pPool, &pClient));
    SKoProtocolInfo sInfo;
    KoRobotMovementInnerUtils::GetControllerProtocolInfo(sInfo);
    pClient->SetRecvProtocol(sInfo);
    CKoTestClientNotify notify;

    pthread_sigmask(SIG_UNBLOCK, &sSet, nullptr);
    const bool bConnected = pClient->Connect("127.0.0.1", sim.Port(), &notify);
    pthread_sigmask(SIG_BLOCK, &sSet, nullptr);
    ASSERT_TRUE(bConnected);
    // A push reaches only connections the controller has taken in.
    ASSERT_TRUE(sim.WaitForOpen(1, std::chrono::seconds(10)));

    const int nPushes = 200;
    KoRunGuarded("signals during receive", [&]() {
        for (int i = 0; i < nPushes; ++i)
        {
            kill(getpid(), SIGUSR1);
            if (i % 2 == 0)
                sim.Push(4, 3, 0, 0, std::vector<uint8_t>(64, static_cast<uint8_t>(i)));
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    EXPECT_TRUE(notify.WaitFrames(nPushes / 2));
    EXPECT_GT(g_nSignals.load(), 0);
    EXPECT_TRUE(notify.Broken().empty());

    KoRunGuarded("release", [&]() { KoRefRelease(&pClient); });
    KoRefRelease(&pPool);
    sim.Stop();
    pthread_sigmask(SIG_SETMASK, &sOldSet, nullptr);
    sigaction(SIGUSR1, &sOldAction, nullptr);
}
