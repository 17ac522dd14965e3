/*
 * Checks the frame codec and the stream decoder against fixed byte sequences and against each
 * other. WorkedRequest builds the reference request, whose empty-payload encoding is
 * c_byWorkedExample, and the golden tests derive longer frames from it. Whole-frame Decode must
 * refuse damaged input without touching its output, and Encode must refuse payloads over
 * c_nMaxPayload. The decoder tests feed streams in chunks and check the frames it cuts out, and
 * the bytes it skipped or dropped as bad along the way.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "KoSimFrame.h"
#include "KoSimFrameDecoder.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Get-register request for register 7 of motor 3 in group 1, sequence id 5.
SKoSimFrame WorkedRequest(const Bytes& byPayload = {})
{
    // The payload defaults to empty; callers pass one to vary the frame's length.
    SKoSimFrame sFrame;
    sFrame.nCmd = 2;
    sFrame.nSubCmd = 7;
    sFrame.nOpera = EKoSimOperaRequest;
    sFrame.nGroup = 1;
    sFrame.nMotor = 3;
    sFrame.nSeqID = 5;
    sFrame.vecPayload = byPayload;
    return sFrame;
}

// The 24-byte encoding of WorkedRequest() with no payload; the 32-bit length field sits at offsets
// 16 to 19.
const Bytes c_byWorkedExample = {0x56, 0x52, 0x43, 0x42, 0x02, 0x00, 0x07, 0x00, 0x01, 0x00, 0x01, 0x03,
                                 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x56, 0x52, 0x43, 0x45};

Bytes Encoded(const SKoSimFrame& sFrame)
{
    // EXPECT rather than ASSERT, since gtest allows ASSERT only in functions returning void.
    Bytes byOut;
    EXPECT_TRUE(KoSimFrame::Encode(sFrame, byOut));
    return byOut;
}

// Compares field by field so a failure names the field that differs.
void ExpectSameFrame(const SKoSimFrame& sWant, const SKoSimFrame& sGot)
{
    EXPECT_EQ(sWant.nCmd, sGot.nCmd);
    EXPECT_EQ(sWant.nSubCmd, sGot.nSubCmd);
    EXPECT_EQ(sWant.nOpera, sGot.nOpera);
    EXPECT_EQ(sWant.nGroup, sGot.nGroup);
    EXPECT_EQ(sWant.nMotor, sGot.nMotor);
    EXPECT_EQ(sWant.nSeqID, sGot.nSeqID);
    EXPECT_EQ(sWant.vecPayload, sGot.vecPayload);
}

}  // namespace

TEST(SimFrameCodec, EncodesTheWorkedGetRegisterRequestByteForByte)
{
    // The same bytes are checked in both directions: encoding must give them and decoding must
    // give the request back.
    EXPECT_EQ(c_byWorkedExample, Encoded(WorkedRequest()));

    SKoSimFrame sDecoded;
    ASSERT_TRUE(KoSimFrame::Decode(c_byWorkedExample.data(), c_byWorkedExample.size(), sDecoded));
    ExpectSameFrame(WorkedRequest(), sDecoded);
}

TEST(SimFrameCodec, GoldenFramesWithPrefixAndData)
{
    // One-byte prefix 02: length 1, the byte at offset 20, 25 bytes.
    Bytes byWant25 = c_byWorkedExample;
    // Derived from the empty frame: the length field goes from 0 to 1 and the payload byte goes
    // between the 20-byte header and the tail, giving 25 bytes.
    byWant25[16] = 0x01;
    byWant25.insert(byWant25.begin() + 20, 0x02);
    EXPECT_EQ(byWant25, Encoded(WorkedRequest({0x02})));

    // Prefix 1 byte and data 4 bytes: length 5, data at 21..24, tail at
    // 25..28, 29 bytes.
    const Bytes byWant29 = {0x56, 0x52, 0x43, 0x42, 0x01, 0x00, 0xD3, 0x07, 0x01, 0x00, 0x02, 0x08, 0x09, 0x00, 0x00,
                            0x00, 0x05, 0x00, 0x00, 0x00, 0x03, 0x11, 0x22, 0x33, 0x44, 0x56, 0x52, 0x43, 0x45};
    SKoSimFrame sFinger;
    sFinger.nCmd = 1;
    sFinger.nSubCmd = 2003;
    sFinger.nOpera = EKoSimOperaRequest;
    sFinger.nGroup = 2;
    sFinger.nMotor = 8;
    sFinger.nSeqID = 9;
    sFinger.vecPayload = {0x03, 0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(byWant29, Encoded(sFinger));

    // The cast makes both pointers const Bytes*, so the braced list deduces one element type.
    for (const Bytes* pGolden : {static_cast<const Bytes*>(&byWant25), &byWant29})
    {
        SKoSimFrame sDecoded;
        ASSERT_TRUE(KoSimFrame::Decode(pGolden->data(), pGolden->size(), sDecoded));
        // Decoding and then encoding again must reproduce each golden frame exactly.
        EXPECT_EQ(Encoded(sDecoded), *pGolden);
    }
}

TEST(SimFrameCodec, AnswerDataCarriesResultCodeThenPayload)
{
    // The result code comes first, then the payload, both little-endian: 42 is 0x2A in the low
    // byte.
    const Bytes byData = KoSimFrame::AnswerData(0, {0x2A, 0x00, 0x00, 0x00});
    EXPECT_EQ((Bytes{0x00, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00}), byData);
    EXPECT_EQ(0, KoSimFrame::GetI32(byData.data()));
    EXPECT_EQ(42, KoSimFrame::GetI32(byData.data() + 4));
    // -19 in 32-bit two's complement is 0xFFFFFFED, stored low byte first; with no payload only
    // the code remains.
    EXPECT_EQ((Bytes{0xED, 0xFF, 0xFF, 0xFF}), KoSimFrame::AnswerData(-19, {}));
}

TEST(SimFrameCodec, DecodeRefusesMalformedWholeFrames)
{
    struct SCase
    {
        const char* szName;
        Bytes byFrame;
    };
    Bytes byBadHead = c_byWorkedExample;
    byBadHead[0] = 'X';
    Bytes byBadTail = c_byWorkedExample;
    byBadTail[23] = 'X';
    Bytes byLengthTooBig = c_byWorkedExample;
    // A length of 1 asks for 25 bytes, but the buffer holds 24.
    byLengthTooBig[16] = 0x01;
    Bytes byLengthWraps = c_byWorkedExample;  // 0xFFFFFFE8 + 24 wraps to 0 in 32 bits
    byLengthWraps[16] = 0xE8;
    byLengthWraps[17] = byLengthWraps[18] = byLengthWraps[19] = 0xFF;
    const SCase cases[] = {
        {"empty", {}},
        {"shorter than header and tail", Bytes(c_byWorkedExample.begin(), c_byWorkedExample.begin() + 23)},
        {"wrong head", byBadHead},
        {"wrong tail", byBadTail},
        {"length says more than the buffer", byLengthTooBig},
        {"length wraps around 32 bits", byLengthWraps},
    };
    for (const SCase& sCase : cases)
    {
        // Pre-filled so the check below can see whether a refused decode wrote into the output.
        SKoSimFrame sOut = WorkedRequest({0x77});
        EXPECT_FALSE(KoSimFrame::Decode(sCase.byFrame.data(), sCase.byFrame.size(), sOut)) << sCase.szName;
        EXPECT_EQ(Bytes{0x77}, sOut.vecPayload) << sCase.szName << ": output touched";
    }
}

TEST(SimFrameCodec, EncodeRefusesPayloadBeyondTheBoundButCanLieAboutLength)
{
    SKoSimFrame sHuge = WorkedRequest();
    sHuge.vecPayload.assign(KoSimFrame::c_nMaxPayload + 1, 0);
    Bytes byOut = {0x01};
    // The payload is one byte over the bound; the refused encode must leave the existing byte in
    // byOut as it was.
    EXPECT_FALSE(KoSimFrame::Encode(sHuge, byOut));
    EXPECT_EQ(Bytes{0x01}, byOut);

    Bytes byLie;
    // EncodeWithLength writes the given length field whatever the payload, so a 24-byte frame can
    // claim almost 4 GiB.
    ASSERT_TRUE(KoSimFrame::EncodeWithLength(WorkedRequest(), 0xFFFFFFF0u, byLie));
    ASSERT_EQ(24u, byLie.size());
    EXPECT_EQ(0xFFFFFFF0u, KoSimFrame::GetU32(byLie.data() + 16));
}

TEST(SimFrameDecoder, CutsFramesOutOfBrokenStreams)
{
    // The frame every case expects: the worked request with two payload bytes, 26 bytes long.
    const Bytes byFrame = Encoded(WorkedRequest({0x02, 0xAA}));
    Bytes byBadTail = byFrame;
    byBadTail.back() = 'X';
    auto fnJoin = [](std::initializer_list<Bytes> parts) {
        Bytes byAll;
        for (const Bytes& byPart : parts)
            byAll.insert(byAll.end(), byPart.begin(), byPart.end());
        return byAll;
    };
    struct SCase
    {
        const char* szName;
        Bytes byStream;
        // With feed size 5 in the second case, 'x','y','V','R' arrive first; only 'x' and 'y' are
        // skipped, since the other two may start a marker.
        size_t nChunk;  // feed size, 0: all at once
        size_t nFrames;
        // Bytes thrown away while searching for a head marker; a frame with a wrong tail is
        // counted in nBad instead, as in the sixth case.
        uint64_t nSkipped;
        uint64_t nBad;
    };
    const SCase cases[] = {
        {"three stray bytes before a frame", fnJoin({{1, 2, 3}, byFrame}), 0, 1, 3, 0},
        {"head marker begins in the last junk bytes", fnJoin({{'x', 'y', 'V', 'R'}, {'C', 'B'}, Bytes(byFrame.begin() + 4, byFrame.end())}), 5, 1, 2, 0},
        {"twenty bytes without a marker", fnJoin({Bytes(20, 0x55), byFrame}), 20, 1, 20, 0},
        {"one byte at a time", byFrame, 1, 1, 0, 0},
        {"two frames in one chunk", fnJoin({byFrame, byFrame}), 0, 2, 0, 0},
        {"wrong tail dropped, next frame kept", fnJoin({byBadTail, byFrame}), 7, 1, 0, 1},
        {"marker-like junk 'VRC' then frame", fnJoin({{'V', 'R', 'C'}, byFrame}), 3, 1, 3, 0},
    };
    for (const SCase& sCase : cases)
    {
        CKoSimFrameDecoder decoder;
        size_t nFrames = 0;
        // A feed size of 0 means the whole stream in one Feed.
        const size_t nChunk = sCase.nChunk == 0 ? sCase.byStream.size() : sCase.nChunk;
        for (size_t nPos = 0; nPos < sCase.byStream.size(); nPos += nChunk)
        {
            const size_t nSize = std::min(nChunk, sCase.byStream.size() - nPos);
            ASSERT_TRUE(decoder.Feed(sCase.byStream.data() + nPos, nSize));
            // Drains every frame the bytes fed so far allow before feeding more.
            for (;;)
            {
                SKoSimFrame sOut;
                const EKoSimDecodeResult eResult = decoder.Next(sOut);
                if (eResult == EKoSimDecodeResult::NeedMore)
                    break;
                // No length in these streams exceeds the bound, so TooLong would mean the decoder
                // misread a length.
                ASSERT_NE(EKoSimDecodeResult::TooLong, eResult) << sCase.szName;
                if (eResult == EKoSimDecodeResult::Frame)
                {
                    ExpectSameFrame(WorkedRequest({0x02, 0xAA}), sOut);
                    ++nFrames;
                }
            }
        }
        EXPECT_EQ(sCase.nFrames, nFrames) << sCase.szName;
        EXPECT_EQ(sCase.nSkipped, decoder.SkippedBytes()) << sCase.szName;
        EXPECT_EQ(sCase.nBad, decoder.BadFrames()) << sCase.szName;
        // Nothing may stay buffered once the last frame has been cut out.
        EXPECT_EQ(0u, decoder.Buffered()) << sCase.szName;
    }
}

TEST(SimFrameDecoder, LengthBeyondTheBoundBreaksTheStreamWithoutAllocating)
{
    CKoSimFrameDecoder decoder;
    Bytes byLie;
    // A length one past the bound, followed by a valid frame.
    ASSERT_TRUE(KoSimFrame::EncodeWithLength(WorkedRequest(), KoSimFrame::c_nMaxPayload + 1, byLie));
    const Bytes byGood = Encoded(WorkedRequest());
    byLie.insert(byLie.end(), byGood.begin(), byGood.end());
    ASSERT_TRUE(decoder.Feed(byLie.data(), byLie.size()));
    SKoSimFrame sOut;
    EXPECT_EQ(EKoSimDecodeResult::TooLong, decoder.Next(sOut));
    EXPECT_TRUE(decoder.IsBroken());
    // A broken decoder stays broken; the valid frame after the lie is never decoded until Reset.
    EXPECT_EQ(EKoSimDecodeResult::TooLong, decoder.Next(sOut));

    decoder.Reset();
    ASSERT_TRUE(decoder.Feed(byGood.data(), byGood.size()));
    EXPECT_EQ(EKoSimDecodeResult::Frame, decoder.Next(sOut));
}

TEST(SimFrameDecoder, RoundTripsFramesFedInRandomChunks)
{
    // A fixed seed makes the frames and chunk sizes the same on every run.
    std::mt19937 rng(1234);
    std::vector<SKoSimFrame> vecFrames;
    Bytes byStream;
    for (uint32_t i = 0; i < 200; ++i)
    {
        SKoSimFrame sFrame;
        sFrame.nCmd = static_cast<uint16_t>(rng());
        sFrame.nSubCmd = static_cast<uint16_t>(rng());
        // Operation codes 1 to 4; payloads of 0 to 299 bytes.
        sFrame.nOpera = static_cast<uint16_t>(1 + rng() % 4);
        sFrame.nGroup = static_cast<uint8_t>(rng());
        sFrame.nMotor = static_cast<uint8_t>(rng());
        sFrame.nSeqID = static_cast<uint32_t>(rng());
        sFrame.vecPayload.resize(rng() % 300);
        for (uint8_t& by : sFrame.vecPayload)
            by = static_cast<uint8_t>(rng());
        // Encode appends, so the 200 frames end up back to back in one stream.
        ASSERT_TRUE(KoSimFrame::Encode(sFrame, byStream));
        vecFrames.push_back(sFrame);
    }
    CKoSimFrameDecoder decoder;
    size_t nNext = 0;
    for (size_t nPos = 0; nPos < byStream.size();)
    {
        // Chunks of 1 to 97 bytes, cut short at the end of the stream, so frames and markers split
        // at random points.
        const size_t nSize = std::min<size_t>(1 + rng() % 97, byStream.size() - nPos);
        ASSERT_TRUE(decoder.Feed(byStream.data() + nPos, nSize));
        nPos += nSize;
        SKoSimFrame sOut;
        while (decoder.Next(sOut) == EKoSimDecodeResult::Frame)
        {
            ASSERT_LT(nNext, vecFrames.size());
            ExpectSameFrame(vecFrames[nNext++], sOut);
        }
    }
    EXPECT_EQ(vecFrames.size(), nNext);
    // The stream holds only valid frames, so no byte may be skipped.
    EXPECT_EQ(0u, decoder.SkippedBytes());
}
