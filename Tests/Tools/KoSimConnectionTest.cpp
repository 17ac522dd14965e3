/*
 * Exercises the simulator's connection handling end to end through raw loopback clients: dropping
 * connections with an orderly close or a reset, the refuse and never-complete accept modes, stop
 * and restart on the same port, pushes to every open connection, push floods, periodic pushes,
 * handlers that act on the controller from its own threads, and several clients at once. Each test
 * gets a fixture that starts a fresh controller in SetUp. ExpectServed is the shared proof that a
 * connection still gets answers. Waits on the controller are bounded by c_bound and return false
 * instead of blocking, so every wait is asserted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "KoSimController.h"
#include "KoSimRawClient.h"
#include "KoTestWatchdog.h"

namespace
{

using Bytes = std::vector<uint8_t>;
// Bound for every WaitFor call here; when it passes the wait returns false and the ASSERT fails
// the test.
constexpr std::chrono::seconds c_bound(10);

class SimConnection : public ::testing::Test
{
protected:
    // ASSERT inside SetUp stops the test before its body runs when the simulator cannot start.
    void SetUp() override { ASSERT_TRUE(m_sim.Start()); }

    // A register write and its answer code, or a failure.
    static void ExpectServed(CKoRawClient& client, uint32_t nSeq)
    {
        // Writes four bytes to register 10 of motor 1 in group 1; a fatal assertion here leaves
        // only this helper, so callers continue after a failure.
        ASSERT_TRUE(client.Request(1, 10, 1, 1, nSeq, {1, 2, 3, 4}));
        SKoSimFrame sAnswer;
        ASSERT_EQ(EKoRawRead::Frame, client.ReadFrame(sAnswer));
        // The answer must echo the request's sequence id, which is how tests tell the first and
        // later connections' answers apart.
        EXPECT_EQ(nSeq, sAnswer.nSeqID);
        EXPECT_EQ(EKoSimOperaAnswer, sAnswer.nOpera);
    }

    // Declared before m_sim, so it is constructed first and destroyed after the simulator is torn
    // down.
    CKoTestWatchdog m_watchdog{"simulator connection test", std::chrono::seconds(120)};
    CKoSimController m_sim;
};

}  // namespace

TEST_F(SimConnection, DropEndsTheConnectionAndTheNextOneIsAccepted)
{
    // One case per kind of drop: an orderly close must reach the client as Closed, a reset as
    // Reset.
    struct SCase
    {
        bool bRst;
        EKoRawRead eEnd;
    };
    // Counts accepts over the loop so each pass waits for its own connection: target 1 on the
    // first pass, 2 on the second.
    uint64_t nAccepted = 0;
    for (const SCase& sCase : {SCase{false, EKoRawRead::Closed}, SCase{true, EKoRawRead::Reset}})
    {
        CKoRawClient client;
        ASSERT_EQ(0, client.Connect(m_sim.Port()));
        ASSERT_TRUE(m_sim.WaitForAccepted(++nAccepted, c_bound));
        ExpectServed(client, 1);
        // Returns how many connections were dropped; exactly one is open here.
        EXPECT_EQ(1u, m_sim.DropConnection(sCase.bRst));
        // The drop has happened when the call returns.
        EXPECT_EQ(0u, m_sim.OpenConnections());
        // The streamed text only labels a failure with the case.
        EXPECT_EQ(sCase.eEnd, client.ReadUntilEnd()) << (sCase.bRst ? "reset" : "fin");
    }
    CKoRawClient again;
    ASSERT_EQ(0, again.Connect(m_sim.Port()));
    ExpectServed(again, 2);
    // Two connections from the loop plus this one make three accepts in total.
    EXPECT_EQ(3u, m_sim.AcceptedConnections());
    // A controller that was never started has no connections, so dropping ends none.
    EXPECT_EQ(0u, CKoSimController().DropConnection());
}

TEST_F(SimConnection, RefuseModeRefusesUntilAcceptingAgain)
{
    // Connected and accepted before the mode changes, so the later refusal must not touch it.
    CKoRawClient kept;
    ASSERT_EQ(0, kept.Connect(m_sim.Port()));
    ASSERT_TRUE(m_sim.WaitForAccepted(1, c_bound));

    ASSERT_TRUE(m_sim.SetAcceptMode(EKoSimAcceptMode::Refuse));
    EXPECT_EQ(EKoSimAcceptMode::Refuse, m_sim.AcceptMode());
    CKoRawClient refused;
    // A refused connect fails at once with ECONNREFUSED rather than timing out.
    EXPECT_EQ(ECONNREFUSED, refused.Connect(m_sim.Port()));
    // A connection made before keeps working.
    ExpectServed(kept, 1);

    // Switching back lets new connections in; the sequence id 2 separates this answer from the
    // kept client's.
    ASSERT_TRUE(m_sim.SetAcceptMode(EKoSimAcceptMode::Accept));
    CKoRawClient later;
    ASSERT_EQ(0, later.Connect(m_sim.Port()));
    ExpectServed(later, 2);
}

TEST_F(SimConnection, NeverCompleteModeLeavesTheConnectPending)
{
    ASSERT_TRUE(m_sim.SetAcceptMode(EKoSimAcceptMode::NeverComplete));
    CKoRawClient pending;
    // The connect is given 500 ms and must time out, and the half-made attempt is not counted as
    // accepted.
    EXPECT_EQ(ETIMEDOUT, pending.Connect(m_sim.Port(), 500));
    EXPECT_EQ(0u, m_sim.AcceptedConnections());

    ASSERT_TRUE(m_sim.SetAcceptMode(EKoSimAcceptMode::Accept));
    CKoRawClient client;
    ASSERT_EQ(0, client.Connect(m_sim.Port()));
    ExpectServed(client, 1);
    // Only the connection made after switching back counts, so the pending attempt never turned
    // into an accept.
    EXPECT_EQ(1u, m_sim.AcceptedConnections());
}

TEST_F(SimConnection, ModeChosenBeforeStartApplies)
{
    // A second controller beside the fixture's; the mode is set before Start and must still take
    // effect.
    CKoSimController sim;
    ASSERT_TRUE(sim.SetAcceptMode(EKoSimAcceptMode::Refuse));
    ASSERT_TRUE(sim.Start());
    CKoRawClient client;
    EXPECT_EQ(ECONNREFUSED, client.Connect(sim.Port()));
    // Starting an already running controller fails.
    EXPECT_FALSE(sim.Start());
}

TEST_F(SimConnection, PeerCloseIsSeenAndStopEndsEveryConnection)
{
    CKoRawClient first;
    CKoRawClient second;
    ASSERT_EQ(0, first.Connect(m_sim.Port()));
    ASSERT_EQ(0, second.Connect(m_sim.Port()));
    ASSERT_TRUE(m_sim.WaitForOpen(2, c_bound));
    first.Close();
    // Closing the client side must be noticed by the simulator, bringing the open count from 2 to
    // 1.
    EXPECT_TRUE(m_sim.WaitForOpen(1, c_bound));

    // Stop with a delayed answer and a periodic push still due.
    m_sim.AddRule(SKoSimRule::For(1).Delay(60000));
    // The rule delays the answer, so the request is still pending when Stop runs.
    ASSERT_TRUE(second.Request(1, 10, 1, 1, 1, {1}));
    // Waiting for the frame makes sure the request reached the simulator before the stop.
    ASSERT_TRUE(m_sim.WaitForFrames(1, c_bound));
    ASSERT_GT(m_sim.StartPeriodicPush(4, 1, 0, 0, Bytes(4, 0), 60000), 0);
    // Saved before Stop so the refused connect and the restart target the same port.
    const uint16_t nPort = m_sim.Port();
    m_sim.Stop();
    EXPECT_FALSE(m_sim.IsRunning());
    // Even with work still due, Stop ends the connection with an orderly close.
    EXPECT_EQ(EKoRawRead::Closed, second.ReadUntilEnd());
    CKoRawClient none;
    EXPECT_EQ(ECONNREFUSED, none.Connect(nPort));
    // A second Stop on a stopped controller must be harmless.
    m_sim.Stop();

    // A restart on the same port serves again; the record survived.
    ASSERT_TRUE(m_sim.Start(nPort));
    EXPECT_EQ(nPort, m_sim.Port());
    // Without clearing, the delay rule would hold back the answer ExpectServed waits for.
    m_sim.ClearRules();
    CKoRawClient again;
    ASSERT_EQ(0, again.Connect(nPort));
    ExpectServed(again, 2);
    // Two frames: the request before the stop and the one after the restart, so the frame record
    // was kept over Stop.
    EXPECT_EQ(2u, m_sim.FrameCount());
}

TEST_F(SimConnection, PushesReachEveryOpenConnection)
{
    CKoRawClient first;
    CKoRawClient second;
    ASSERT_EQ(0, first.Connect(m_sim.Port()));
    ASSERT_EQ(0, second.Connect(m_sim.Port()));
    ASSERT_TRUE(m_sim.WaitForOpen(2, c_bound));

    // Twelve bytes: four zero bytes followed by eight data bytes.
    const Bytes byPayload = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    struct SPush
    {
        uint16_t nCmd;
        uint16_t nSubCmd;
    };
    // Sub-commands 1000 and command 255 check that unusual values pass through unchanged.
    const SPush pushes[] = {{4, 1}, {4, 3}, {4, 4}, {4, 1000}, {255, 0}};
    for (const SPush& sPush : pushes)
        ASSERT_TRUE(m_sim.Push(sPush.nCmd, sPush.nSubCmd, 2, 7, byPayload));
    for (CKoRawClient* pClient : {&first, &second})
    {
        uint32_t nSeq = 0;
        for (const SPush& sPush : pushes)
        {
            SKoSimFrame sFrame;
            ASSERT_EQ(EKoRawRead::Frame, pClient->ReadFrame(sFrame));
            EXPECT_EQ(EKoSimOperaPush, sFrame.nOpera);
            EXPECT_EQ(sPush.nCmd, sFrame.nCmd);
            EXPECT_EQ(sPush.nSubCmd, sFrame.nSubCmd);
            EXPECT_EQ(2, sFrame.nGroup);
            EXPECT_EQ(7, sFrame.nMotor);
            // Each client must see sequence ids counting from 0 in push order.
            EXPECT_EQ(nSeq++, sFrame.nSeqID);
            EXPECT_EQ(byPayload, sFrame.vecPayload);
        }
    }

    // Raw frames and bytes go out as given.
    SKoSimFrame sUnasked;
    sUnasked.nCmd = 2;
    sUnasked.nOpera = EKoSimOperaAnswer;
    sUnasked.nSeqID = 12345;
    sUnasked.vecPayload = {0, 0, 0, 0};
    ASSERT_TRUE(m_sim.SendFrame(sUnasked));
    // The two bytes are not a frame, so they are read back with ReadExactly, which skips the
    // decoder.
    ASSERT_TRUE(m_sim.SendRaw({'z', 'z'}));
    Bytes byWant;
    KoSimFrame::Encode(sUnasked, byWant);
    byWant.push_back('z');
    byWant.push_back('z');
    Bytes byGot;
    // Only the first client is read; the expected bytes are the encoded frame followed by the raw
    // bytes, in that order.
    ASSERT_EQ(EKoRawRead::Frame, first.ReadExactly(byWant.size(), byGot));
    EXPECT_EQ(byWant, byGot);

    m_sim.DropConnection();
    // With every connection dropped a push has nowhere to go and reports failure.
    EXPECT_FALSE(m_sim.Push(4, 1, 0, 0, byPayload));
}

TEST_F(SimConnection, PushFloodArrivesWholeAndInOrder)
{
    CKoRawClient client;
    ASSERT_EQ(0, client.Connect(m_sim.Port()));
    ASSERT_TRUE(m_sim.WaitForOpen(1, c_bound));
    constexpr uint32_t c_nCount = 20000;
    // Payload of 88 bytes: 4 plus 12 times 7.
    const Bytes byPayload(4 + 12 * 7, 0x5A);
    std::atomic<bool> bPushed{false};
    // The reader runs beside the flood: the socket buffers cannot hold it.
    std::thread pusher([&]() { bPushed = m_sim.PushRepeated(4, 3, 0, 0, byPayload, c_nCount); });
    uint32_t nGot = 0;
    for (; nGot < c_nCount; ++nGot)
    {
        SKoSimFrame sFrame;
        ASSERT_EQ(EKoRawRead::Frame, client.ReadFrame(sFrame));
        // ASSERT rather than EXPECT so one lost or reordered frame ends the loop instead of
        // failing the next 20000 checks.
        ASSERT_EQ(nGot, sFrame.nSeqID);
        ASSERT_EQ(byPayload, sFrame.vecPayload);
    }
    // Joined before reading bPushed so the pusher's result is final.
    pusher.join();
    EXPECT_TRUE(bPushed);
}

TEST_F(SimConnection, PeriodicPushRepeatsUntilStopped)
{
    CKoRawClient client;
    ASSERT_EQ(0, client.Connect(m_sim.Port()));
    ASSERT_TRUE(m_sim.WaitForOpen(1, c_bound));
    std::atomic<uint8_t> nNext{0};
    // The generator runs once per push and returns the next counter byte, so the payloads number
    // the pushes 0, 1, 2 and so on; 5 is the interval.
    const int nPush = m_sim.StartPeriodicPush(4, 3, 0, 0, [&nNext]() { return Bytes{nNext++}; }, 5);
    ASSERT_GT(nPush, 0);
    for (uint8_t i = 0; i < 5; ++i)
    {
        SKoSimFrame sFrame;
        ASSERT_EQ(EKoRawRead::Frame, client.ReadFrame(sFrame));
        EXPECT_EQ(3, sFrame.nSubCmd);
        EXPECT_EQ(Bytes{i}, sFrame.vecPayload);
    }
    EXPECT_TRUE(m_sim.StopPeriodicPush(nPush));
    // A push id can be stopped once; the second stop finds nothing.
    EXPECT_FALSE(m_sim.StopPeriodicPush(nPush));
    // Pushes made before the stop are still in the stream; a frame sent
    // after it marks where they end, and none may follow the mark.
    const uint8_t nMade = nNext.load();
    SKoSimFrame sMark;
    sMark.nCmd = 9;
    ASSERT_TRUE(m_sim.SendFrame(sMark));
    // Pushes read after the first five continue the numbering from 5; on reaching the mark, the
    // count read must equal the count made.
    for (uint8_t i = 5;; ++i)
    {
        SKoSimFrame sFrame;
        ASSERT_EQ(EKoRawRead::Frame, client.ReadFrame(sFrame));
        if (sFrame.nCmd == 9)
        {
            EXPECT_EQ(nMade, i);
            break;
        }
        EXPECT_EQ(Bytes{i}, sFrame.vecPayload);
    }
    // A controller that was never started refuses a periodic push with 0, as does an interval of
    // 0.
    EXPECT_EQ(0, CKoSimController().StartPeriodicPush(4, 3, 0, 0, Bytes{}, 5));
    EXPECT_EQ(0, m_sim.StartPeriodicPush(4, 3, 0, 0, Bytes{}, 0));
}

TEST_F(SimConnection, HandlerAndScheduledTasksDriveConnectionsFromTheirThreads)
{
    // A handler that answers, drops its connection and refuses for a
    // while, as a restarting device does.
    std::atomic<bool> bReopened{false};
    // The handler runs on a simulator thread; it suppresses the answer, closes the connection,
    // refuses new ones and schedules the reopening 50 units later.
    ASSERT_TRUE(m_sim.SetHandler(3, 4, [&bReopened](CKoSimController& sim, const SKoSimRequest&, SKoSimAnswer& sAnswer) {
        sAnswer.bSend = false;
        sim.DropConnection(false);
        sim.SetAcceptMode(EKoSimAcceptMode::Refuse);
        sim.Schedule(50, [&sim, &bReopened]() {
            bReopened = sim.SetAcceptMode(EKoSimAcceptMode::Accept);
        });
    }));
    CKoRawClient client;
    ASSERT_EQ(0, client.Connect(m_sim.Port()));
    ASSERT_TRUE(client.Request(3, 4, 0, 0, 1));
    // The handler's DropConnection(false) is an orderly close, so the client sees Closed.
    EXPECT_EQ(EKoRawRead::Closed, client.ReadUntilEnd());
    // Connecting before the scheduled task has switched the mode back would be refused.
    ASSERT_TRUE(KoWaitUntil([&bReopened]() { return bReopened.load(); }));
    // Connect on the same client object closes the old socket first.
    ASSERT_EQ(0, client.Connect(m_sim.Port()));
    ExpectServed(client, 2);
}

TEST_F(SimConnection, ManyClientsAndPushesAtOnce)
{
    // Several connections make requests while pushes flow; every answer
    // reaches its own connection (a test for the sanitizer builds).
    constexpr int c_nClients = 4;
    constexpr uint32_t c_nRequests = 300;
    // Pushes with interval 1 run throughout, so answers arrive mixed with push frames.
    const int nPush = m_sim.StartPeriodicPush(4, 1, 0, 0, Bytes(8, 1), 1);
    ASSERT_GT(nPush, 0);
    std::atomic<int> nFailures{0};
    std::vector<std::thread> vecThreads;
    for (int nClient = 0; nClient < c_nClients; ++nClient)
    {
        // Each thread owns its client and reports problems through the atomic counter rather than
        // gtest assertions.
        vecThreads.emplace_back([this, nClient, &nFailures]() {
            CKoRawClient client;
            if (client.Connect(m_sim.Port()) != 0)
            {
                ++nFailures;
                return;
            }
            for (uint32_t i = 0; i < c_nRequests; ++i)
            {
                // A motor per client, so each thread reads back only its own writes.
                const uint8_t nMotor = static_cast<uint8_t>(nClient + 1);
                const Bytes byValue = {static_cast<uint8_t>(i), static_cast<uint8_t>(nClient)};
                // A write of two bytes to register 20 and then a read of it, both with sequence id
                // i.
                if (!client.Request(1, 20, 1, nMotor, i, byValue) || !client.Request(2, 20, 1, nMotor, i))
                {
                    ++nFailures;
                    return;
                }
                int nAnswers = 0;
                while (nAnswers < 2)
                {
                    SKoSimFrame sFrame;
                    if (client.ReadFrame(sFrame) != EKoRawRead::Frame)
                    {
                        ++nFailures;
                        return;
                    }
                    // Push frames are skipped; only the two answers are counted.
                    if (sFrame.nOpera == EKoSimOperaPush)
                        continue;
                    ++nAnswers;
                    // Both answers must carry this request's sequence id and motor; the read's
                    // payload after its four-byte result code must equal the value written.
                    const bool bRight = sFrame.nSeqID == i && sFrame.nMotor == nMotor &&
                                        (sFrame.nCmd == 1 || Bytes(sFrame.vecPayload.begin() + 4, sFrame.vecPayload.end()) == byValue);
                    if (!bRight)
                        ++nFailures;
                }
            }
        });
    }
    for (std::thread& thread : vecThreads)
        thread.join();
    EXPECT_EQ(0, nFailures.load());
    // Stopping succeeds only if the periodic push was still running.
    EXPECT_TRUE(m_sim.StopPeriodicPush(nPush));
}
