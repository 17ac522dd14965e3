/*
 * Drives a started simulated controller through one raw socket client and checks register
 * behaviour from the peer's side. It covers values read back per group, motor and register;
 * defaults and the version register for unwritten registers; finger prefixes; custom handlers;
 * pushes; the frame record; and how junk and oversized frames are handled. SetUp starts the
 * controller, connects the client and waits until the controller has accepted it, so every test
 * begins with one open connection. Ask is the single path for a request: it sends with the next
 * sequence id, takes the very next frame and checks that it answers that request, so answers left
 * unread would be seen by the following Ask. Read and Write wrap Ask with commands 2 and 1.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "KoSimController.h"
#include "KoSimRawClient.h"
#include "KoTestWatchdog.h"

namespace
{

using Bytes = std::vector<uint8_t>;
// Upper bound for each wait on the controller: accepting, recorded frames and closing.
constexpr std::chrono::seconds c_bound(10);

class SimOverSocket : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sim.Start());
        ASSERT_EQ(0, m_client.Connect(m_sim.Port()));
        // Waiting for the accept means every test starts once the controller knows the connection,
        // not merely once the client's connect has returned.
        ASSERT_TRUE(m_sim.WaitForAccepted(1, c_bound));
    }

    // One request and its answer; the answer's result code and payload.
    void Ask(uint16_t nCmd, uint16_t nSubCmd, uint8_t nGroup, uint8_t nMotor, const Bytes& byPayload,
             int32_t& nResult, Bytes& byAnswer)
    {
        // The counter starts at 0 and grows on every Ask, so each answer can be tied to its
        // request by nSeqID.
        const uint32_t nSeq = m_nSeq++;
        ASSERT_TRUE(m_client.Request(nCmd, nSubCmd, nGroup, nMotor, nSeq, byPayload));
        SKoSimFrame sAnswer;
        ASSERT_EQ(EKoRawRead::Frame, m_client.ReadFrame(sAnswer));
        EXPECT_EQ(EKoSimOperaAnswer, sAnswer.nOpera);
        EXPECT_EQ(nCmd, sAnswer.nCmd);
        EXPECT_EQ(nSubCmd, sAnswer.nSubCmd);
        EXPECT_EQ(nGroup, sAnswer.nGroup);
        EXPECT_EQ(nMotor, sAnswer.nMotor);
        EXPECT_EQ(nSeq, sAnswer.nSeqID);
        // The answer payload starts with a four-byte result code; a shorter payload fails here
        // instead of being read past its end.
        ASSERT_GE(sAnswer.vecPayload.size(), 4u);
        nResult = KoSimFrame::GetI32(sAnswer.vecPayload.data());
        // What follows the result code is the answer's data, which is empty for a write.
        byAnswer.assign(sAnswer.vecPayload.begin() + 4, sAnswer.vecPayload.end());
    }

    Bytes Read(uint16_t nRegister, uint8_t nGroup, uint8_t nMotor, const Bytes& byPrefix = {})
    {
        int32_t nResult = -1;
        Bytes byValue;
        // Command 2 reads; byPrefix carries selector bytes for prefixed registers such as finger
        // ids, and is empty otherwise.
        Ask(2, nRegister, nGroup, nMotor, byPrefix, nResult, byValue);
        EXPECT_EQ(0, nResult);
        return byValue;
    }

    void Write(uint16_t nRegister, uint8_t nGroup, uint8_t nMotor, const Bytes& byPayload)
    {
        int32_t nResult = -1;
        Bytes byValue;
        // Command 1 writes, and a write's answer must carry the result code only.
        Ask(1, nRegister, nGroup, nMotor, byPayload, nResult, byValue);
        EXPECT_EQ(0, nResult);
        EXPECT_TRUE(byValue.empty());
    }

    // Declared first, so it is built before and destroyed after the controller and the client.
    CKoTestWatchdog m_watchdog{"simulator register test", std::chrono::seconds(120)};
    CKoSimController m_sim;
    CKoRawClient m_client;
    uint32_t m_nSeq = 0;
};

}  // namespace

TEST_F(SimOverSocket, ReadReturnsWhatWasLastWrittenPerAddress)
{
    // The second write replaces the whole first value even though it is longer; the write to group
    // 2 is a separate address and leaves group 1 alone.
    Write(201, 1, 3, {1, 2, 3, 4});
    Write(201, 1, 3, {9, 8, 7, 6, 5, 4, 3, 2});
    Write(201, 2, 3, {0x55});
    EXPECT_EQ((Bytes{9, 8, 7, 6, 5, 4, 3, 2}), Read(201, 1, 3));
    EXPECT_EQ((Bytes{0x55}), Read(201, 2, 3));

    int32_t nValue = 0;
    ASSERT_TRUE(m_sim.WrittenRegisterValue(1, 3, 201, nValue));
    // The value is the first four stored bytes read little-endian: 09 08 07 06 gives 0x06070809;
    // the remaining four bytes play no part.
    EXPECT_EQ(0x06070809, nValue);
    SKoSimRegisterKey sKey;
    sKey.nGroup = 1;
    sKey.nMotor = 3;
    sKey.nRegister = 201;
    // Both writes to group 1, motor 3, register 201 count; the group 2 write does not.
    EXPECT_EQ(2u, m_sim.Registers().WriteCount(sKey));

    // A value preset by the test is what the peer reads.
    ASSERT_TRUE(m_sim.SetRegisterValue<double>(0, 0, 12, 2.5));
    // SetRegisterValue<double> stores the double's eight raw bytes, so the peer gets exactly
    // sizeof(double) bytes to copy back.
    const Bytes byRead = Read(12, 0, 0);
    double dValue = 0;
    ASSERT_EQ(sizeof(double), byRead.size());
    std::memcpy(&dValue, byRead.data(), sizeof(dValue));
    EXPECT_EQ(2.5, dValue);
}

TEST_F(SimOverSocket, UnwrittenRegistersReadTheirDefaults)
{
    // A register nobody wrote answers with c_nDefaultReadSize zero bytes.
    EXPECT_EQ(Bytes(CKoSimRegisterStore::c_nDefaultReadSize, 0), Read(33, 1, 1));

    // The version register: 64 bytes of text, then the int32 version code.
    Bytes byVersion = Read(1001, 0, 0);
    // 68 bytes are a 64-byte text field followed by the four-byte version code.
    ASSERT_EQ(68u, byVersion.size());
    EXPECT_EQ(std::string("KoRobot Simulated Controller 1.0.0"), std::string(reinterpret_cast<char*>(byVersion.data())));
    // A zero within the 64-byte field ends the text, which is also what lets the string built from
    // the raw pointer stop there.
    EXPECT_EQ(0, byVersion[63]);
    EXPECT_EQ(1, KoSimFrame::GetI32(byVersion.data() + 64));

    // The code replaced by SetVersion is what the peer finds at offset 64.
    ASSERT_TRUE(m_sim.Registers().SetVersion("V2", 7));
    byVersion = Read(1001, 0, 0);
    ASSERT_EQ(68u, byVersion.size());
    EXPECT_EQ(7, KoSimFrame::GetI32(byVersion.data() + 64));
    // Text of 80 characters is cut to the 64-byte field with no terminating zero, and the false
    // flag leaves the code out, so the answer is 64 bytes long.
    ASSERT_TRUE(m_sim.Registers().SetVersion(std::string(80, 'x'), 0, false));
    EXPECT_EQ(Bytes(64, 'x'), Read(1001, 0, 0));

    // A default set for register 7 applies in any group and motor, here group 5, motor 2.
    ASSERT_TRUE(m_sim.Registers().SetDefault(7, {0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ((Bytes{0xFF, 0xFF, 0xFF, 0xFF}), Read(7, 5, 2));
    // The read size only applies to registers without a default of their own: register 34 now
    // answers two zero bytes.
    m_sim.Registers().SetDefaultReadSize(2);
    EXPECT_EQ((Bytes{0, 0}), Read(34, 1, 1));

    // Forgetting written values brings the defaults back.
    Write(7, 5, 2, {1});
    // Clear drops written values but keeps defaults from SetDefault, so register 7 reads 0xFF
    // again.
    m_sim.Registers().Clear();
    EXPECT_EQ((Bytes{0xFF, 0xFF, 0xFF, 0xFF}), Read(7, 5, 2));
}

TEST_F(SimOverSocket, FingerPrefixSelectsItsOwnRegister)
{
    // Finger registers of a hand (motor 8) carry the finger id in front.
    Write(2019, 2, 8, {3, 0xA, 0xB});
    // Finger 5 has its own value beside finger 3 in the same register.
    Write(2019, 2, 8, {5, 0xC});
    // After the one-byte prefix nothing remains, so finger 4 stores an empty value.
    Write(2018, 2, 8, {4});  // a prefix and no data
    // A read names the finger the same way, with the id as a one-byte payload.
    EXPECT_EQ((Bytes{0xA, 0xB}), Read(2019, 2, 8, {3}));
    EXPECT_EQ((Bytes{0xC}), Read(2019, 2, 8, {5}));
    Bytes byStored;
    // The last argument picks the finger key; the stored value excludes the prefix byte.
    ASSERT_TRUE(m_sim.WrittenRegister(2, 8, 2019, byStored, 3));
    EXPECT_EQ((Bytes{0xA, 0xB}), byStored);
    ASSERT_TRUE(m_sim.WrittenRegister(2, 8, 2018, byStored, 4));
    EXPECT_TRUE(byStored.empty());

    // The hand's own registers have no prefix: the whole payload is stored.
    Write(2002, 2, 8, {1, 0, 2, 0});
    ASSERT_TRUE(m_sim.WrittenRegister(2, 8, 2002, byStored));
    EXPECT_EQ((Bytes{1, 0, 2, 0}), byStored);

    // A rule of our own: every register of motor 9 has a two-byte prefix,
    // keyed by its first byte.
    m_sim.SetPrefixRule([](const SKoSimFrame& sFrame) -> size_t { return sFrame.nMotor == 9 ? 2 : 0; });
    Write(50, 1, 9, {6, 0, 0x42});
    // The key is the first byte, 6; both prefix bytes {6, 0} are removed, leaving {0x42}.
    ASSERT_TRUE(m_sim.WrittenRegister(1, 9, 50, byStored, 6));
    EXPECT_EQ((Bytes{0x42}), byStored);
}

TEST_F(SimOverSocket, HandlersServeTheirCommandsAndUnknownOnesAreUnsupported)
{
    int32_t nResult = 0;
    Bytes byAnswer;
    // With no handler for command 3 the answer's result code is c_nKoSimUnsupported.
    Ask(3, 1, 0, 0, {1, 2}, nResult, byAnswer);
    EXPECT_EQ(c_nKoSimUnsupported, nResult);

    // An exact sub-command handler wins over the command's general one.
    ASSERT_TRUE(m_sim.SetHandler(3, c_nKoSimAny, [](CKoSimController&, const SKoSimRequest& sRequest, SKoSimAnswer& sAnswer) {
        sAnswer.nResult = -14;
        sAnswer.byPayload = sRequest.Value();
    }));
    ASSERT_TRUE(m_sim.SetHandler(3, 4, [](CKoSimController&, const SKoSimRequest&, SKoSimAnswer& sAnswer) {
        sAnswer.byPayload = {0x44};
    }));
    // Sub-command 1 has no exact handler, so the c_nKoSimAny one answers -14 and echoes the
    // request data {1, 2}.
    Ask(3, 1, 0, 0, {1, 2}, nResult, byAnswer);
    EXPECT_EQ(-14, nResult);
    EXPECT_EQ((Bytes{1, 2}), byAnswer);
    // The exact handler for sub-command 4 answers; it never sets a result, so the code stays 0.
    Ask(3, 4, 0, 0, {}, nResult, byAnswer);
    EXPECT_EQ(0, nResult);
    EXPECT_EQ((Bytes{0x44}), byAnswer);

    // Replacing the register read handler for one register only.
    ASSERT_TRUE(m_sim.SetHandler(2, 9, [](CKoSimController& sim, const SKoSimRequest& sRequest, SKoSimAnswer& sAnswer) {
        sim.Registers().Get(sRequest.Key(), sAnswer.byPayload);
        sAnswer.byPayload.resize(1);
    }));
    EXPECT_EQ(Bytes(1, 0), Read(9, 1, 1));
    // Register 10 still goes through the store.
    EXPECT_EQ(Bytes(CKoSimRegisterStore::c_nDefaultReadSize, 0), Read(10, 1, 1));

    // Removing it brings the store back; SetHandler refuses a bad sub-command.
    ASSERT_TRUE(m_sim.SetHandler(2, 9, nullptr));
    EXPECT_EQ(Bytes(CKoSimRegisterStore::c_nDefaultReadSize, 0), Read(9, 1, 1));
    // 70000 does not fit the 16-bit sub-command of a frame.
    EXPECT_FALSE(m_sim.SetHandler(2, 70000, [](CKoSimController&, const SKoSimRequest&, SKoSimAnswer&) {}));
}

TEST_F(SimOverSocket, PeerPushReachesItsHandlerAndIsNeverAnswered)
{
    // The handler runs on the controller's side while the test reads byHeard, so both sides take
    // the lock.
    std::mutex mutex;
    Bytes byHeard;
    ASSERT_TRUE(m_sim.SetHandler(255, 0, [&](CKoSimController& sim, const SKoSimRequest& sRequest, SKoSimAnswer& sAnswer) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            byHeard = sRequest.Value();
        }
        sAnswer.bSend = true;  // ignored for pushes
        // A loop-back from inside a handler.
        sim.Push(255, 0, sRequest.pFrame->nGroup, sRequest.pFrame->nMotor, sRequest.Value());
    }));
    // Sent as a push with sequence id 77; the only frame expected back is the handler's loop-back
    // push, not an answer.
    ASSERT_TRUE(m_client.Request(255, 0, 1, 2, 77, {0xCA, 0xFE}, EKoSimOperaPush));
    SKoSimFrame sFrame;
    ASSERT_EQ(EKoRawRead::Frame, m_client.ReadFrame(sFrame));
    EXPECT_EQ(EKoSimOperaPush, sFrame.nOpera);
    EXPECT_EQ(255, sFrame.nCmd);
    EXPECT_EQ((Bytes{0xCA, 0xFE}), sFrame.vecPayload);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ((Bytes{0xCA, 0xFE}), byHeard);
    }
    // Nothing else came: the next frame is the answer to a later request.
    Write(1, 0, 0, {1});
}

TEST_F(SimOverSocket, RecordKeepsEveryFrameAndWaitsForThem)
{
    // Nothing has been sent yet, so this wait runs out.
    EXPECT_FALSE(m_sim.WaitForFrames(1, std::chrono::milliseconds(20)));

    // Sends from another thread while the main thread waits for the record to fill.
    std::thread sender([this]() {
        for (uint32_t i = 0; i < 5; ++i)
            m_client.Request(1, static_cast<uint16_t>(100 + i), 1, 2, 1000 + i, {static_cast<uint8_t>(i)});
    });
    EXPECT_TRUE(m_sim.WaitForFrames(5, c_bound));
    sender.join();
    // The five answers are drained so that a later Ask does not take one of them as its own.
    for (int i = 0; i < 5; ++i)
    {
        SKoSimFrame sAnswer;
        ASSERT_EQ(EKoRawRead::Frame, m_client.ReadFrame(sAnswer));
    }

    SKoSimReceived sFound;
    // Matches command 1, sub-command 103: the fourth frame recorded (index 3, counting from 0) on
    // the first connection.
    ASSERT_TRUE(m_sim.WaitForFrame(SKoSimMatch::Request(1, 103), c_bound, &sFound));
    EXPECT_EQ(3u, sFound.nIndex);
    EXPECT_EQ(1u, sFound.nConnection);
    EXPECT_EQ(1003u, sFound.sFrame.nSeqID);
    EXPECT_EQ(Bytes{3}, sFound.sFrame.vecPayload);
    // All five requests are command 1 for group 1, motor 2, so five match.
    EXPECT_TRUE(m_sim.WaitForFrames(SKoSimMatch::Request(1, c_nKoSimAny, 1, 2), 5, c_bound));
    EXPECT_FALSE(m_sim.WaitForFrame(SKoSimMatch::Request(2), std::chrono::milliseconds(20)));
    // Any also counts non-request frames, yet only the one request carries sub-command 104.
    EXPECT_EQ(1u, m_sim.Frames(SKoSimMatch::Any(1, 104)).size());

    const std::vector<SKoSimReceived> vecAll = m_sim.Frames();
    ASSERT_EQ(5u, vecAll.size());
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(100u + i, vecAll[i].sFrame.nSubCmd);

    m_sim.ClearFrames();
    EXPECT_EQ(0u, m_sim.FrameCount());
    m_sim.SetRecording(false);
    Write(1, 0, 0, {1});
    EXPECT_EQ(0u, m_sim.FrameCount());
    // The received counter ignores ClearFrames and recording: five streamed requests plus this
    // write make 6.
    EXPECT_EQ(6u, m_sim.Stats().nFramesReceived);
}

TEST_F(SimOverSocket, JunkAndBrokenFramesAreCountedAndSkipped)
{
    SKoSimFrame sFrame;
    sFrame.nCmd = 2;
    sFrame.nSubCmd = 1001;
    sFrame.nOpera = EKoSimOperaRequest;
    // Six bytes that start no frame precede a frame whose last byte is corrupted.
    Bytes byStream = {'j', 'u', 'n', 'k', 'V', 'R'};
    Bytes byBadTail;
    ASSERT_TRUE(KoSimFrame::Encode(sFrame, byBadTail));
    byBadTail.back() = '!';
    byStream.insert(byStream.end(), byBadTail.begin(), byBadTail.end());
    // Junk and the broken frame go out in a single send, then a valid read follows.
    ASSERT_TRUE(m_client.SendBytes(byStream));
    Bytes byVersion = Read(1001, 0, 0);
    EXPECT_EQ(68u, byVersion.size());
    const SKoSimStats sStats = m_sim.Stats();
    // The six leading bytes are skipped, the corrupted frame counts as bad, and only the later
    // read counts as received.
    EXPECT_EQ(6u, sStats.nSkippedBytes);
    EXPECT_EQ(1u, sStats.nBadFrames);
    EXPECT_EQ(1u, sStats.nFramesReceived);

    // A length beyond the bound ends the connection.
    Bytes byLie;
    // A stated length of 0xFFFFFF00 is beyond what the controller accepts.
    ASSERT_TRUE(KoSimFrame::EncodeWithLength(sFrame, 0xFFFFFF00u, byLie));
    ASSERT_TRUE(m_client.SendBytes(byLie));
    EXPECT_EQ(EKoRawRead::Closed, m_client.ReadUntilEnd());
    // Waits until the controller has no open connection.
    EXPECT_TRUE(m_sim.WaitForOpen(0, c_bound));
    EXPECT_EQ(1u, m_sim.Stats().nTooLong);
}
