/*
 * Checks rules that make the simulated controller misbehave on purpose, as seen through one raw
 * client. The rules cover changed answer bytes, a window of matching requests, withheld answers,
 * working notices, delays, split writes and dropped connections. SetUp starts the controller,
 * stores a four-byte value in register 7 of motor 3, group 1, and connects. Every case reads that
 * register with Get, so the untouched answer is predictable. Answer builds the frame the store
 * would send for a sequence id and Encoded turns it into wire bytes. Each case states its expected
 * bytes by changing that frame, and tests clear rules between cases so only the rule under test
 * acts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "KoSimController.h"
#include "KoSimRawClient.h"
#include "KoTestWatchdog.h"

namespace
{

using Bytes = std::vector<uint8_t>;
// Upper bound for waits on the controller.
constexpr std::chrono::seconds c_bound(10);

// The request every case sends: get register 7 of motor 3 in group 1.
constexpr uint16_t c_nReg = 7;
constexpr uint8_t c_nGroup = 1;
constexpr uint8_t c_nMotor = 3;
// Stored by SetUp and carried by every answer that a rule leaves unchanged.
const Bytes c_byValue = {0x2A, 0x00, 0x00, 0x00};

class SimRules : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sim.Start());
        // The register is set before connecting, so the first request already finds it.
        ASSERT_TRUE(m_sim.SetRegister(c_nGroup, c_nMotor, c_nReg, c_byValue));
        ASSERT_EQ(0, m_client.Connect(m_sim.Port()));
    }

    // A read request with no payload, under the given sequence id.
    bool Get(uint32_t nSeq) { return m_client.Request(2, c_nReg, c_nGroup, c_nMotor, nSeq); }

    // The answer the store would give to request nSeq, with changes.
    static SKoSimFrame Answer(uint32_t nSeq, int32_t nResult = 0, const Bytes& byPayload = c_byValue)
    {
        SKoSimFrame sFrame;
        sFrame.nCmd = 2;
        sFrame.nSubCmd = c_nReg;
        sFrame.nOpera = EKoSimOperaAnswer;
        sFrame.nGroup = c_nGroup;
        sFrame.nMotor = c_nMotor;
        sFrame.nSeqID = nSeq;
        // The payload is the result code followed by the register data, as the store answers.
        sFrame.vecPayload = KoSimFrame::AnswerData(nResult, byPayload);
        return sFrame;
    }

    static Bytes Encoded(const SKoSimFrame& sFrame)
    {
        Bytes byOut;
        // The result of Encode is ignored; a failed encode leaves byOut empty, and any comparison
        // with it fails.
        KoSimFrame::Encode(sFrame, byOut);
        return byOut;
    }

    CKoTestWatchdog m_watchdog{"simulator rules test", std::chrono::seconds(120)};
    CKoSimController m_sim;
    CKoRawClient m_client;
};

}  // namespace

TEST_F(SimRules, ChangeTheAnswerBytes)
{
    struct SCase
    {
        const char* szName;
        SKoSimRule sRule;
        std::function<Bytes(uint32_t nSeq)> fnExpected;
    };
    // Turns a change applied to the standard answer frame into a function that gives the expected
    // bytes for a sequence id.
    auto fnWith = [](std::function<void(SKoSimFrame&)> fnChange) {
        return [fnChange](uint32_t nSeq) {
            SKoSimFrame sFrame = Answer(nSeq);
            fnChange(sFrame);
            return Encoded(sFrame);
        };
    };
    const SCase cases[] = {
        {"result code", SKoSimRule::For(2, c_nReg).Result(-19),
         [](uint32_t nSeq) { return Encoded(Answer(nSeq, -19)); }},
        {"payload", SKoSimRule::For(2, c_nReg).Payload({1, 2}),
         [](uint32_t nSeq) { return Encoded(Answer(nSeq, 0, {1, 2})); }},
        {"answer shorter than its result code", SKoSimRule::For(2, c_nReg).Data({0xAB, 0xCD}),
         fnWith([](SKoSimFrame& s) { s.vecPayload = {0xAB, 0xCD}; })},
        {"oversized answer", SKoSimRule::For(2, c_nReg).Data(Bytes(5000, 0x11)),
         fnWith([](SKoSimFrame& s) { s.vecPayload = Bytes(5000, 0x11); })},
        {"wrong command", SKoSimRule::For(2, c_nReg).WrongField(EKoSimField::Cmd, 1),
         fnWith([](SKoSimFrame& s) { s.nCmd = 1; })},
        {"wrong sub-command", SKoSimRule::For(2, c_nReg).WrongField(EKoSimField::SubCmd, 8),
         fnWith([](SKoSimFrame& s) { s.nSubCmd = 8; })},
        {"wrong operation", SKoSimRule::For(2, c_nReg).WrongField(EKoSimField::Opera, 3),
         fnWith([](SKoSimFrame& s) { s.nOpera = 3; })},
        {"wrong group", SKoSimRule::For(2, c_nReg).WrongField(EKoSimField::Group, 6),
         fnWith([](SKoSimFrame& s) { s.nGroup = 6; })},
        {"wrong motor", SKoSimRule::For(2, c_nReg).WrongField(EKoSimField::Motor, 255),
         fnWith([](SKoSimFrame& s) { s.nMotor = 255; })},
        {"unknown sequence id", SKoSimRule::For(2, c_nReg).WrongField(EKoSimField::SeqID, 0xDEADBEEF),
         fnWith([](SKoSimFrame& s) { s.nSeqID = 0xDEADBEEF; })},
        {"wrong tail", SKoSimRule::For(2, c_nReg).WrongField(EKoSimField::Tail, 0x21212121),
         [](uint32_t nSeq) {
             // A wrong tail is the normal frame with its last four bytes replaced by 0x21.
             Bytes by = Encoded(Answer(nSeq));
             by.resize(by.size() - 4);
             by.insert(by.end(), 4, 0x21);
             return by;
         }},
        {"wrong head", SKoSimRule::For(2, c_nReg).WrongField(EKoSimField::Head, 0x41414141),
         [](uint32_t nSeq) {
             Bytes by = Encoded(Answer(nSeq));
             // A wrong head is the normal frame with its first four bytes replaced.
             std::fill(by.begin(), by.begin() + 4, 0x41);
             return by;
         }},
        {"huge length field", SKoSimRule::For(2, c_nReg).LengthField(0xFFFFFFF0u),
         [](uint32_t nSeq) {
             Bytes by;
             // The frame is encoded unchanged except for the stated length field.
             KoSimFrame::EncodeWithLength(Answer(nSeq), 0xFFFFFFF0u, by);
             return by;
         }},
        {"junk before", SKoSimRule::For(2, c_nReg).JunkBefore({'x', 'V', 'R'}),
         [](uint32_t nSeq) {
             // The junk bytes come first, then the unchanged frame.
             Bytes by = {'x', 'V', 'R'};
             const Bytes byFrame = Encoded(Answer(nSeq));
             by.insert(by.end(), byFrame.begin(), byFrame.end());
             return by;
         }},
        {"duplicate answer", SKoSimRule::For(2, c_nReg).Duplicate(),
         [](uint32_t nSeq) {
             // Two copies of the same answer back to back.
             Bytes by = Encoded(Answer(nSeq));
             const Bytes byCopy = by;
             by.insert(by.end(), byCopy.begin(), byCopy.end());
             return by;
         }},
        {"split into 5-byte writes", SKoSimRule::For(2, c_nReg).Split(5),
         [](uint32_t nSeq) { return Encoded(Answer(nSeq)); }},
    };
    // Each case uses its own sequence id from 100 up, so the expected bytes differ from case to
    // case.
    uint32_t nSeq = 100;
    for (const SCase& sCase : cases)
    {
        // Only this case's rule may act on the request.
        m_sim.ClearRules();
        const int nRule = m_sim.AddRule(sCase.sRule);
        // AddRule gives a positive id on success.
        ASSERT_GT(nRule, 0);
        ASSERT_TRUE(Get(nSeq)) << sCase.szName;
        const Bytes byWant = sCase.fnExpected(nSeq);
        Bytes byGot;
        // Reads exactly the expected length as raw bytes, because several cases send bytes that do
        // not decode as a frame.
        ASSERT_EQ(EKoRawRead::Frame, m_client.ReadExactly(byWant.size(), byGot)) << sCase.szName;
        EXPECT_EQ(byWant, byGot) << sCase.szName;
        // Each rule has acted on exactly the one request of its case.
        EXPECT_EQ(1u, m_sim.RuleHits(nRule)) << sCase.szName;
        ++nSeq;
    }
    // Nothing more than each case's bytes went out.
    m_sim.ClearRules();
    // With no rules, a plain read must come back exactly; leftover bytes from a case would appear
    // here instead.
    ASSERT_TRUE(Get(1));
    Bytes byGot;
    ASSERT_EQ(EKoRawRead::Frame, m_client.ReadExactly(Encoded(Answer(1)).size(), byGot));
    EXPECT_EQ(Encoded(Answer(1)), byGot);
}

TEST_F(SimRules, OccurrenceWindowPicksTheMatchingRequestsByCount)
{
    // Requests 2 and 3 of register 7 fail; other registers do not count.
    const int nRule = m_sim.AddRule(SKoSimRule::For(2, c_nReg, c_nGroup, c_nMotor).Result(-19).Occurrence(2, 2));
    const int nLater = m_sim.AddRule(SKoSimRule::For(2, c_nReg).Result(-6));  // acts only where the first does not
    // Matches of register 7 are counted 1 to 5: the window covers matches 2 and 3, and the later
    // rule answers the rest with -6.
    const int32_t nWant[] = {-6, -19, -19, -6, -6};
    for (uint32_t i = 0; i < 5; ++i)
    {
        // Register 99 matches neither rule, is answered with 0 by the store, and does not advance
        // the first rule's count.
        ASSERT_TRUE(m_client.Request(2, 99, c_nGroup, c_nMotor, 500 + i));
        SKoSimFrame sOther;
        ASSERT_EQ(EKoRawRead::Frame, m_client.ReadFrame(sOther));
        EXPECT_EQ(0, KoSimFrame::GetI32(sOther.vecPayload.data()));

        ASSERT_TRUE(Get(i));
        SKoSimFrame sAnswer;
        ASSERT_EQ(EKoRawRead::Frame, m_client.ReadFrame(sAnswer));
        EXPECT_EQ(nWant[i], KoSimFrame::GetI32(sAnswer.vecPayload.data())) << "request " << i + 1;
    }
    // The first rule acted twice and the later one on the remaining three requests.
    EXPECT_EQ(2u, m_sim.RuleHits(nRule));
    EXPECT_EQ(3u, m_sim.RuleHits(nLater));
    EXPECT_TRUE(m_sim.RemoveRule(nRule));
    // A second removal of the same id fails, and a removed rule reports no hits.
    EXPECT_FALSE(m_sim.RemoveRule(nRule));
    EXPECT_EQ(0u, m_sim.RuleHits(nRule));
}

TEST_F(SimRules, NoAnswerAndSkippedHandlerLeaveNoTrace)
{
    // Once limits the rule to the first matching request.
    m_sim.AddRule(SKoSimRule::For(1, 300).NoAnswer().SkipHandler().Once());
    m_sim.AddRule(SKoSimRule::For(1, 301).Result(-19).SkipHandler());
    // Both requests go out before any read, so the first answer shows whether request 1 was
    // answered.
    ASSERT_TRUE(m_client.Request(1, 300, 1, 1, 1, {5}));
    ASSERT_TRUE(m_client.Request(1, 301, 1, 1, 2, {6}));
    SKoSimFrame sAnswer;
    ASSERT_EQ(EKoRawRead::Frame, m_client.ReadFrame(sAnswer));
    EXPECT_EQ(2u, sAnswer.nSeqID);  // request 1 was never answered
    EXPECT_EQ(-19, KoSimFrame::GetI32(sAnswer.vecPayload.data()));
    Bytes byStored;
    // A skipped handler never reaches the store: neither register was written, although request 2
    // got its -19 answer.
    EXPECT_FALSE(m_sim.WrittenRegister(1, 1, 300, byStored));
    EXPECT_FALSE(m_sim.WrittenRegister(1, 1, 301, byStored));

    // The rule was for one request only: the next one is served.
    ASSERT_TRUE(m_client.Request(1, 300, 1, 1, 3, {5}));
    ASSERT_EQ(EKoRawRead::Frame, m_client.ReadFrame(sAnswer));
    EXPECT_EQ(3u, sAnswer.nSeqID);
    // The rule is used up, so the normal handler has now stored the write.
    EXPECT_TRUE(m_sim.WrittenRegister(1, 1, 300, byStored));
}

TEST_F(SimRules, WorkingNoticesComeBeforeTheDelayedAnswer)
{
    // A wrong motor applies to the notices as well. Each rule counts every
    // matching request, so the second acts on the second request.
    m_sim.AddRule(SKoSimRule::For(2, c_nReg).Working(3, 20).Delay(10).Once());
    // Occurrence(2) makes this rule act on the second matching request, 41.
    m_sim.AddRule(SKoSimRule::For(2, c_nReg).Working(1, 10).WrongField(EKoSimField::Motor, 9).Occurrence(2));
    ASSERT_TRUE(Get(40));
    for (int i = 0; i < 3; ++i)
    {
        SKoSimFrame sNotice;
        ASSERT_EQ(EKoRawRead::Frame, m_client.ReadFrame(sNotice));
        EXPECT_EQ(EKoSimOperaWorking, sNotice.nOpera);
        EXPECT_EQ(40u, sNotice.nSeqID);
        EXPECT_EQ(c_nMotor, sNotice.nMotor);
        EXPECT_EQ(c_nReg, sNotice.nSubCmd);
        // Notices carry the request's ids and no payload.
        EXPECT_TRUE(sNotice.vecPayload.empty());
    }
    SKoSimFrame sAnswer;
    ASSERT_EQ(EKoRawRead::Frame, m_client.ReadFrame(sAnswer));
    // Comparing encodings checks that the answer after the notices is unchanged.
    EXPECT_EQ(Encoded(Answer(40)), Encoded(sAnswer));

    ASSERT_TRUE(Get(41));
    SKoSimFrame sNotice;
    ASSERT_EQ(EKoRawRead::Frame, m_client.ReadFrame(sNotice));
    EXPECT_EQ(EKoSimOperaWorking, sNotice.nOpera);
    // The wrong motor is on the notice as well as on the answer.
    EXPECT_EQ(9, sNotice.nMotor);
    ASSERT_EQ(EKoRawRead::Frame, m_client.ReadFrame(sAnswer));
    EXPECT_EQ(EKoSimOperaAnswer, sAnswer.nOpera);
    EXPECT_EQ(9, sAnswer.nMotor);
}

TEST_F(SimRules, LaterAnswerOvertakesADelayedOne)
{
    // The delay is long enough that the second request is served first
    // even on a loaded machine.
    m_sim.AddRule(SKoSimRule::For(2, c_nReg).Delay(2000).Once());
    ASSERT_TRUE(Get(1));
    // The first request must be recorded before the second is sent, so the order in which they
    // arrive is fixed.
    ASSERT_TRUE(m_sim.WaitForFrames(1, c_bound));
    ASSERT_TRUE(Get(2));
    SKoSimFrame sFirst;
    SKoSimFrame sSecond;
    ASSERT_EQ(EKoRawRead::Frame, m_client.ReadFrame(sFirst));
    ASSERT_EQ(EKoRawRead::Frame, m_client.ReadFrame(sSecond));
    EXPECT_EQ(2u, sFirst.nSeqID);
    EXPECT_EQ(1u, sSecond.nSeqID);
}

TEST_F(SimRules, SplitWithGapsSendsTheChunksApart)
{
    // Four chunks of 8 bytes, 100 ms apart: the last cannot come before
    // 300 ms, and the frame still arrives whole.
    m_sim.AddRule(SKoSimRule::For(2, c_nReg).Split(8, 100));
    const Bytes byWant = Encoded(Answer(3));
    // 32 bytes in 8-byte chunks make four chunks.
    ASSERT_EQ(32u, byWant.size());
    const auto tStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(Get(3));
    Bytes byGot;
    ASSERT_EQ(EKoRawRead::Frame, m_client.ReadExactly(byWant.size(), byGot));
    // Three gaps of 100 ms between four chunks give at least 300 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - tStart, std::chrono::milliseconds(300));
    EXPECT_EQ(byWant, byGot);
}

TEST_F(SimRules, DropAfterTheAnswer)
{
    // Fin closes in order; Rst resets the connection.
    for (const EKoSimDrop eDrop : {EKoSimDrop::Fin, EKoSimDrop::Rst})
    {
        m_sim.ClearRules();
        m_sim.AddRule(SKoSimRule::For(2, c_nReg).Drop(eDrop));
        // The drop ended the previous connection, so each round connects again.
        ASSERT_EQ(0, m_client.Connect(m_sim.Port()));
        ASSERT_TRUE(Get(8));
        SKoSimFrame sAnswer;
        const EKoRawRead eRead = m_client.ReadFrame(sAnswer);
        if (eDrop == EKoSimDrop::Fin)
        {
            // An orderly close: the answer, then the end of the stream.
            ASSERT_EQ(EKoRawRead::Frame, eRead);
            EXPECT_EQ(8u, sAnswer.nSeqID);
            EXPECT_EQ(EKoRawRead::Closed, m_client.ReadUntilEnd());
        }
        else
        {
            // A reset may overtake the answer; the stream ends in a reset.
            EXPECT_TRUE(eRead == EKoRawRead::Frame || eRead == EKoRawRead::Reset);
            if (eRead == EKoRawRead::Frame)
            {
                EXPECT_EQ(EKoRawRead::Reset, m_client.ReadUntilEnd());
            }
        }
        // The controller must see the connection closed before the next round starts.
        EXPECT_TRUE(m_sim.WaitForOpen(0, c_bound));
    }
    // Delayed drop from the scheduler thread, without an answer.
    m_sim.ClearRules();
    // No answer is sent; after the delay the connection is closed in order.
    m_sim.AddRule(SKoSimRule::For(2, c_nReg).NoAnswer().Delay(20).Drop(EKoSimDrop::Fin));
    ASSERT_EQ(0, m_client.Connect(m_sim.Port()));
    ASSERT_TRUE(Get(9));
    // The stream ends with no frame before it.
    EXPECT_EQ(EKoRawRead::Closed, m_client.ReadUntilEnd());
}
