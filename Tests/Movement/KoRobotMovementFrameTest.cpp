/*
 * Checks how the robot movement protocol builds and reads its Ethernet frames. A frame is a
 * 20-byte header, then the prefix and data bytes, then a 4-byte tail, so a frame is always 24
 * bytes plus its payload. PackageCommand is used twice: first with no buffer to learn the size,
 * then to write the frame. ParseCommand checks a received buffer and points the record into it,
 * and ParseAnswer then splits a result code from the rest. GetProtocolFrameSize works out a whole
 * frame's length from its first bytes, following the rules in an SKoProtocolInfo.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KoRobotMovementInnerUtils.h"
#include "KoRobotMovementProtocolDefine.h"

using namespace KoRobotMovementInnerUtils;

namespace
{

typedef std::vector<unsigned char> Bytes;

// Turns text such as "56 52" into {0x56, 0x52}: spaces are skipped and each other position starts
// a pair of hex digits.
Bytes Hex(const std::string& szHex)
{
    Bytes vBytes;
    for (size_t i = 0; i < szHex.size();)
    {
        if (szHex[i] == ' ')
        {
            ++i;
            continue;
        }
        vBytes.push_back(static_cast<unsigned char>(std::stoul(szHex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return vBytes;
}

// Zeroes the whole record first, so pPrefix, pData and both lengths start empty and only the
// header fields are set.
SKoRobotMovementEthernetProtocolData Header(uint16_t nCmd, uint16_t nSubCmd, uint16_t nOpera, uint8_t nGroup,
                                            uint8_t nMotor, uint32_t nSeqID)
{
    SKoRobotMovementEthernetProtocolData sData;
    std::memset(&sData, 0, sizeof(sData));
    sData.eCmd = nCmd;
    sData.SubCmd = nSubCmd;
    sData.Opera = nOpera;
    sData.Group = nGroup;
    sData.Motor = nMotor;
    sData.SeqID = nSeqID;
    return sData;
}

// Packs the way every sender does: ask for the size, take a buffer of
// exactly that size, pack. Guard bytes behind the buffer catch overruns.
Bytes Pack(SKoRobotMovementEthernetProtocolData sData)
{
    // Size query: with no buffer, PackageCommand only reports the frame size.
    unsigned int nSize = 0;
    EXPECT_TRUE(PackageCommand(sData, nullptr, &nSize));
    // Eight guard bytes of 0xCC follow the frame, so any write past nSize shows up in the loop
    // below.
    Bytes vBuffer(nSize + 8, 0xCC);
    unsigned int nPacked = 0;
    EXPECT_TRUE(PackageCommand(sData, vBuffer.data(), &nPacked));
    // The packing call must report the same size the query did.
    EXPECT_EQ(nPacked, nSize);
    for (size_t i = nSize; i < vBuffer.size(); ++i)
        EXPECT_EQ(vBuffer[i], 0xCC) << "byte " << i << " written behind the frame";
    vBuffer.resize(nSize);
    return vBuffer;
}

// One expected frame: the header fields, the prefix and data bytes to send, and the exact wire
// bytes as hex.
struct SGoldenFrame
{
    const char* szName;
    SKoRobotMovementEthernetProtocolData sHeader;
    Bytes vPrefix;
    Bytes vData;
    const char* szWire;
};

} // namespace

TEST(Frame, PackageCommandWritesGoldenFrames)
{
    // A non-null pointer to use with a zero count, to show that only the count decides what gets
    // copied.
    unsigned char byStray[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // In the first case the 20 header bytes are: head 56 52 43 42, cmd 02 00, sub 07 00, opera 01
    // 00, group 01, motor 03, seq 05 00 00 00, length 00 00 00 00. The tail 56 52 43 45 follows.
    // In the third case the length is 05 (1 prefix byte plus 4 data bytes), and seq 0xA1B2C3D4
    // goes out little-endian as D4 C3 B2 A1.
    const SGoldenFrame sCases[] = {
        {"get register 7 of motor 3, group 1, seq 5", Header(2, 7, 1, 1, 3, 5), {}, {},
         "56 52 43 42 02 00 07 00 01 00 01 03 05 00 00 00 00 00 00 00 56 52 43 45"},
        {"same request with finger prefix 02", Header(2, 7, 1, 1, 3, 5), {0x02}, {},
         "56 52 43 42 02 00 07 00 01 00 01 03 05 00 00 00 01 00 00 00 02 56 52 43 45"},
        {"set register with prefix and four data bytes", Header(1, 0x1234, 1, 2, 8, 0xA1B2C3D4), {0x07},
         {0x11, 0x22, 0x33, 0x44},
         "56 52 43 42 01 00 34 12 01 00 02 08 D4 C3 B2 A1 05 00 00 00 07 11 22 33 44 56 52 43 45"},
        {"push of CAN debug data", Header(255, 0, 3, 6, 255, 0xFFFFFFFF), {}, {0xAB},
         "56 52 43 42 FF 00 00 00 03 00 06 FF FF FF FF FF 01 00 00 00 AB 56 52 43 45"},
    };
    for (const SGoldenFrame& sCase : sCases)
    {
        SCOPED_TRACE(sCase.szName);
        SKoRobotMovementEthernetProtocolData sData = sCase.sHeader;
        Bytes vPrefix = sCase.vPrefix;
        Bytes vData = sCase.vData;
        // Pointers without a count must not put bytes into the frame.
        sData.pPrefix = vPrefix.empty() ? byStray : vPrefix.data();
        sData.nPrefixLength = static_cast<uint32_t>(vPrefix.size());
        sData.pData = vData.empty() ? byStray : vData.data();
        sData.nDataLength = static_cast<uint32_t>(vData.size());
        EXPECT_EQ(Pack(sData), Hex(sCase.szWire));
    }
}

// A 1-byte prefix and 4 data bytes give 24 + 1 + 4 = 29. With no place to put the size, the query
// is refused.
TEST(Frame, SizeQueryReportsFrameSizeAndWritesNothing)
{
    SKoRobotMovementEthernetProtocolData sData = Header(1, 2, 1, 1, 1, 0);
    unsigned char byPrefix[1] = {1};
    unsigned char byData[4] = {1, 2, 3, 4};
    sData.pPrefix = byPrefix;
    sData.nPrefixLength = 1;
    sData.pData = byData;
    sData.nDataLength = 4;
    unsigned int nSize = 0;
    EXPECT_TRUE(PackageCommand(sData, nullptr, &nSize));
    EXPECT_EQ(nSize, 29u);
    EXPECT_FALSE(PackageCommand(sData, nullptr, nullptr));
}

// Frames may carry up to KO_FRAME_MAX_PAYLOAD_SIZE bytes of prefix and data together. The sums are
// worked out so they cannot wrap around 32 bits and sneak under the limit.
TEST(Frame, PackageCommandRefusesPayloadsBeyondTheLimitWithoutWrapping)
{
    struct SCase
    {
        const char* szName;
        uint32_t nPrefixLength;
        uint32_t nDataLength;
        bool bAccepted;
    };
    const SCase sCases[] = {
        {"largest payload", 0, KO_FRAME_MAX_PAYLOAD_SIZE, true},
        {"largest payload split", 1, KO_FRAME_MAX_PAYLOAD_SIZE - 1, true},
        {"one byte too many", 0, KO_FRAME_MAX_PAYLOAD_SIZE + 1, false},
        {"one byte too many split", 2, KO_FRAME_MAX_PAYLOAD_SIZE - 1, false},
        // 0xFFFFFFF0 + 0x20 + 24 wraps to 0x28 in 32 bits.
        {"sum wraps in 32 bits", 0x20, 0xFFFFFFF0u, false},
        {"frame size wraps in 32 bits", 0, 0xFFFFFFF0u, false},
        {"largest counts", 0xFFFFFFFFu, 0xFFFFFFFFu, false},
    };
    // One real byte behind both pointers. Accepted cases only query the size, so it is never read
    // as a full payload.
    static unsigned char byBacking[1];
    for (const SCase& sCase : sCases)
    {
        SCOPED_TRACE(sCase.szName);
        SKoRobotMovementEthernetProtocolData sData = Header(1, 1, 1, 1, 1, 1);
        sData.pPrefix = byBacking;
        sData.nPrefixLength = sCase.nPrefixLength;
        sData.pData = byBacking;
        sData.nDataLength = sCase.nDataLength;
        // 12345 is a marker: a refused query must overwrite it with 0.
        unsigned int nSize = 12345;
        EXPECT_EQ(PackageCommand(sData, nullptr, &nSize), sCase.bAccepted);
        if (sCase.bAccepted)
            EXPECT_EQ(nSize, uint64_t(sCase.nPrefixLength) + sCase.nDataLength + 24);
        else
            EXPECT_EQ(nSize, 0u);
        // A refused frame is not written either.
        if (!sCase.bAccepted)
        {
            // A refused frame must leave every one of these 0xCC bytes untouched.
            unsigned char byOut[64];
            std::memset(byOut, 0xCC, sizeof(byOut));
            EXPECT_FALSE(PackageCommand(sData, byOut, &nSize));
            for (unsigned char by : byOut)
                ASSERT_EQ(by, 0xCC);
        }
    }
}

// Header leaves pData null, so a data count of 4 points at nothing. The query must fail and report
// size 0.
TEST(Frame, PackageCommandRefusesCountsWithoutBytes)
{
    SKoRobotMovementEthernetProtocolData sData = Header(1, 1, 1, 1, 1, 1);
    sData.nDataLength = 4;
    unsigned int nSize = 1;
    EXPECT_FALSE(PackageCommand(sData, nullptr, &nSize));
    EXPECT_EQ(nSize, 0u);

    sData = Header(1, 1, 1, 1, 1, 1);
    sData.nPrefixLength = 1;
    // The same rule holds for a prefix count with a null pPrefix.
    EXPECT_FALSE(PackageCommand(sData, nullptr, &nSize));
}

// Round trip: packing and then parsing must give back the same header fields. The prefix and data
// come back as one run.
TEST(Frame, PackedFramesParseBackToTheSameHeaderAndPayload)
{
    struct SCase
    {
        SKoRobotMovementEthernetProtocolData sHeader;
        size_t nPrefix;
        size_t nData;
    };
    const SCase sCases[] = {
        {Header(2, 1001, 1, 0, 0, 0), 0, 0},
        {Header(1, 201, 1, 1, 255, 1), 0, 6 * 12},
        {Header(1, 10, 1, 2, 8, 77), 1, 4},
        {Header(4, 3, 3, 0, 0, 0xFFFFFFFF), 0, 4 + 8 * 40},
        {Header(3, 2, 1, 0, 0, 0x80000000), 0, 4096},
        {Header(0xFFFF, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 123456), 3, 1},
    };
    for (const SCase& sCase : sCases)
    {
        SCOPED_TRACE(testing::Message() << "cmd " << sCase.sHeader.eCmd << " sub " << sCase.sHeader.SubCmd);
        Bytes vPrefix(sCase.nPrefix), vData(sCase.nData);
        // Prefix bytes start at 0xA0 and data bytes are i*7 (mod 256), so a shift or a swap
        // between them changes the compared bytes.
        for (size_t i = 0; i < vPrefix.size(); ++i)
            vPrefix[i] = static_cast<unsigned char>(0xA0 + i);
        for (size_t i = 0; i < vData.size(); ++i)
            vData[i] = static_cast<unsigned char>(i * 7);
        SKoRobotMovementEthernetProtocolData sSent = sCase.sHeader;
        sSent.pPrefix = vPrefix.data();
        sSent.nPrefixLength = static_cast<uint32_t>(vPrefix.size());
        sSent.pData = vData.data();
        sSent.nDataLength = static_cast<uint32_t>(vData.size());
        Bytes vFrame = Pack(sSent);
        // Size check: the frame is always 24 bytes plus the payload.
        ASSERT_EQ(vFrame.size(), 24 + vPrefix.size() + vData.size());

        SKoRobotMovementEthernetProtocolData sGot;
        // The record is filled with 0xCC, so any field ParseCommand forgot to write would fail a
        // comparison.
        std::memset(&sGot, 0xCC, sizeof(sGot));
        ASSERT_TRUE(ParseCommand(vFrame.data(), static_cast<unsigned int>(vFrame.size()), sGot));
        EXPECT_EQ(sGot.eCmd, sSent.eCmd);
        EXPECT_EQ(sGot.SubCmd, sSent.SubCmd);
        EXPECT_EQ(sGot.Opera, sSent.Opera);
        EXPECT_EQ(sGot.Group, sSent.Group);
        EXPECT_EQ(sGot.Motor, sSent.Motor);
        EXPECT_EQ(sGot.SeqID, sSent.SeqID);
        // The receiver does not separate a prefix: data is prefix and data.
        EXPECT_EQ(sGot.pData, vFrame.data() + 20);
        ASSERT_EQ(sGot.nDataLength, vPrefix.size() + vData.size());
        Bytes vPayload(vPrefix);
        vPayload.insert(vPayload.end(), vData.begin(), vData.end());
        EXPECT_EQ(Bytes(sGot.pData, sGot.pData + sGot.nDataLength), vPayload);
        // The prefix fields are cleared, not left holding the 0xCC fill.
        EXPECT_EQ(sGot.pPrefix, nullptr);
        EXPECT_EQ(sGot.nPrefixLength, 0u);
    }
}

TEST(Frame, ParseCommandRejectsMalformedBuffersAndLeavesTheRecordAlone)
{
    // A valid 28-byte frame: opera 2, length 4, and four zero data bytes. Every case below is a
    // copy of it with one change.
    const Bytes vGood = Hex("56 52 43 42 02 00 07 00 02 00 01 03 05 00 00 00 04 00 00 00 00 00 00 00 56 52 43 45");
    struct SCase
    {
        const char* szName;
        Bytes vBuffer;
    };
    auto fnWith = [&](size_t nOffset, unsigned char byValue) {
        Bytes v = vGood;
        v[nOffset] = byValue;
        return v;
    };
    // Writes the length field at offset 16 in host byte order. On a little-endian host this
    // matches the wire layout.
    auto fnLength = [&](uint32_t nLength) {
        Bytes v = vGood;
        std::memcpy(&v[16], &nLength, 4);
        return v;
    };
    Bytes vLonger = vGood;
    // The buffer is now 29 bytes while its length still says 4, so the tail is not where the
    // length puts it.
    vLonger.insert(vLonger.begin() + 24, 0x00); // a stray byte before the tail
    Bytes vDouble = vGood;
    // Two full frames back to back (56 bytes). ParseCommand must not accept a buffer that holds
    // more than one frame.
    vDouble.insert(vDouble.end(), vGood.begin(), vGood.end());
    // 24 bytes is the smallest frame, so every 23-byte case must fail. The large lengths check
    // that length + 24 is never allowed to wrap to a size that looks plausible.
    const SCase sCases[] = {
        {"empty", {}},
        {"one byte", {0x56}},
        {"markers only", Hex("56 52 43 42 56 52 43 45")},
        {"23 bytes", Bytes(vGood.begin(), vGood.begin() + 23)},
        {"23 bytes with both markers", Hex("56 52 43 42 02 00 07 00 02 00 01 03 05 00 00 00 00 00 00 56 52 43 45")},
        {"wrong head", fnWith(0, 'X')},
        {"head's last byte wrong", fnWith(3, 'E')},
        {"wrong tail", fnWith(27, 'B')},
        {"tail's first byte wrong", fnWith(24, 'X')},
        {"length one too large", fnLength(5)},
        {"length one too small", fnLength(3)},
        {"length zero", fnLength(0)},
        {"length beyond the buffer", fnLength(0x7FFFFFFF)},
        {"largest length", fnLength(0xFFFFFFFF)},
        {"length wrapping to the buffer size", fnLength(0xFFFFFFFC)},
        {"extra byte inside the frame", vLonger},
        {"two frames in one buffer", vDouble},
    };
    for (const SCase& sCase : sCases)
    {
        SCOPED_TRACE(sCase.szName);
        // Exactly sized heap copy, so that a read past it is caught.
        std::unique_ptr<unsigned char[]> pCopy(new unsigned char[sCase.vBuffer.size() + 1]);
        if (!sCase.vBuffer.empty())
            std::memcpy(pCopy.get(), sCase.vBuffer.data(), sCase.vBuffer.size());
        SKoRobotMovementEthernetProtocolData sRecord, sBefore;
        // Every byte is 0x5A and a copy is kept. The memcmp below proves a failed parse writes no
        // field at all.
        std::memset(&sRecord, 0x5A, sizeof(sRecord));
        sBefore = sRecord;
        EXPECT_FALSE(ParseCommand(pCopy.get(), static_cast<unsigned int>(sCase.vBuffer.size()), sRecord));
        EXPECT_EQ(std::memcmp(&sRecord, &sBefore, sizeof(sRecord)), 0);
    }

    SKoRobotMovementEthernetProtocolData sRecord;
    // A null buffer is refused even with a plausible length of 28.
    EXPECT_FALSE(ParseCommand(nullptr, 28, sRecord));

    Bytes vCopy = vGood;
    // Control case: the unchanged frame parses, so each failure above comes from that case's one
    // change.
    ASSERT_TRUE(ParseCommand(vCopy.data(), static_cast<unsigned int>(vCopy.size()), sRecord));
    EXPECT_EQ(sRecord.Opera, 2);
    EXPECT_EQ(sRecord.nDataLength, 4u);
}

TEST(Frame, ParseAnswerSplitsResultCodeFromPayload)
{
    // The data is 8 bytes: a little-endian int32 result code of 0, then 2A 00 00 00, which is 42.
    Bytes vFrame = Hex("56 52 43 42 02 00 07 00 02 00 01 03 05 00 00 00 08 00 00 00 "
                       "00 00 00 00 2A 00 00 00 56 52 43 45");
    SKoRobotMovementEthernetProtocolData sAnswer;
    ASSERT_TRUE(ParseCommand(vFrame.data(), static_cast<unsigned int>(vFrame.size()), sAnswer));
    int nResult = 1;
    unsigned char* pPayload = nullptr;
    unsigned int nPayload = 0;
    ASSERT_TRUE(ParseAnswer(sAnswer, nResult, pPayload, nPayload));
    EXPECT_EQ(nResult, 0);
    ASSERT_EQ(nPayload, 4u);
    // The payload starts at frame offset 24: 20 header bytes plus the 4-byte code.
    EXPECT_EQ(pPayload, vFrame.data() + 24);
    int32_t nValue = 0;
    std::memcpy(&nValue, pPayload, 4);
    EXPECT_EQ(nValue, 42);

    // A negative code with nothing behind it.
    vFrame = Hex("56 52 43 42 01 00 07 00 02 00 01 03 05 00 00 00 04 00 00 00 ED FF FF FF 56 52 43 45");
    ASSERT_TRUE(ParseCommand(vFrame.data(), static_cast<unsigned int>(vFrame.size()), sAnswer));
    ASSERT_TRUE(ParseAnswer(sAnswer, nResult, pPayload, nPayload));
    EXPECT_EQ(nResult, -19);
    EXPECT_EQ(nPayload, 0u);
}

TEST(Frame, ParseAnswerRefusesAnswersShorterThanTheResultCode)
{
    for (unsigned int nLength = 0; nLength < 4; ++nLength)
    {
        SCOPED_TRACE(testing::Message() << nLength << " data bytes");
        // The data in a buffer of exactly its size: reading a code from it
        // would run past the end.
        std::unique_ptr<unsigned char[]> pData(new unsigned char[nLength == 0 ? 1 : nLength]);
        std::memset(pData.get(), 0, nLength == 0 ? 1 : nLength);
        SKoRobotMovementEthernetProtocolData sAnswer = Header(2, 7, 2, 1, 3, 5);
        sAnswer.pData = pData.get();
        sAnswer.nDataLength = nLength;
        int nResult = 0;
        unsigned char* pPayload = pData.get();
        unsigned int nPayload = 99;
        EXPECT_FALSE(ParseAnswer(sAnswer, nResult, pPayload, nPayload));
        // A short answer gives result -12 and clears both payload outputs, even though they were
        // set beforehand.
        EXPECT_EQ(nResult, -12);
        EXPECT_EQ(pPayload, nullptr);
        EXPECT_EQ(nPayload, 0u);
    }

    SKoRobotMovementEthernetProtocolData sAnswer = Header(2, 7, 2, 1, 3, 5);
    // A data count with a null pData gets the same -12 refusal.
    sAnswer.nDataLength = 8; // count without bytes
    int nResult = 0;
    unsigned char* pPayload = nullptr;
    unsigned int nPayload = 0;
    EXPECT_FALSE(ParseAnswer(sAnswer, nResult, pPayload, nPayload));
    EXPECT_EQ(nResult, -12);
}

TEST(Frame, ControllerAndDefaultFramingSettings)
{
    SKoProtocolInfo sInfo;
    // The 0x77 fill proves GetControllerProtocolInfo writes each field checked below.
    std::memset(&sInfo, 0x77, sizeof(sInfo));
    GetControllerProtocolInfo(sInfo);
    // Controller frames use "VRCB"/"VRCE" markers and a 4-byte little-endian length at offset 16.
    // That length counts only the payload.
    EXPECT_EQ(std::memcmp(sInfo.byProtocolHead, "VRCB", 4), 0);
    EXPECT_EQ(std::memcmp(sInfo.byProtocolTail, "VRCE", 4), 0);
    EXPECT_EQ(sInfo.nProtocolHeadSize, 4u);
    EXPECT_EQ(sInfo.nProtocolTailSize, 4u);
    EXPECT_EQ(sInfo.nLengthOffset, 16u);
    EXPECT_EQ(sInfo.nLengthSize, 4u);
    EXPECT_FALSE(sInfo.bLengthIsTotal);
    EXPECT_FALSE(sInfo.bLengthInNetOrder);

    GetDefaultProtocolInfo(sInfo);
    // Among the fields checked, the default settings differ from the controller's only in their
    // "cmds"/"cmde" markers.
    EXPECT_EQ(std::memcmp(sInfo.byProtocolHead, "cmds", 4), 0);
    EXPECT_EQ(std::memcmp(sInfo.byProtocolTail, "cmde", 4), 0);
    EXPECT_EQ(sInfo.nLengthOffset, 16u);
    EXPECT_EQ(sInfo.nLengthSize, 4u);
    EXPECT_FALSE(sInfo.bLengthIsTotal);
    EXPECT_FALSE(sInfo.bLengthInNetOrder);
}

// The frame size works out as nLengthOffset + nLengthSize + length + tail size. Example: the
// controller's 16 + 4 + 0 + 4 = 24. When bLengthIsTotal is set, the length is the whole frame
// instead.
TEST(Frame, FrameSizeFollowsTheLengthRuleAndItsBound)
{
    SKoProtocolInfo sController;
    GetControllerProtocolInfo(sController);

    struct SCase
    {
        const char* szName;
        SKoProtocolInfo sInfo;
        Bytes vHeader;
        bool bAccepted;
        unsigned int nFrameSize;
    };
    // Builds the 20 bytes of a controller header with the given length at offset 16.
    auto fnHeader = [](uint32_t nLength) {
        Bytes v = Hex("56 52 43 42 02 00 07 00 02 00 01 03 05 00 00 00 00 00 00 00");
        std::memcpy(&v[16], &nLength, 4);
        return v;
    };
    SKoProtocolInfo sShort = sController;
    sShort.nLengthOffset = 0;
    sShort.nLengthSize = 2;
    // Puts a 2-byte length at the very start of the header. sShort reads "01 02" as 0x0102 = 258,
    // so the frame is 2 + 258 + 4 = 264.
    sShort.bLengthInNetOrder = true; // header "01 02" = 258 big-endian
    SKoProtocolInfo sShortAsIs = sShort;
    sShortAsIs.bLengthInNetOrder = false; // 0x0201 = 513
    SKoProtocolInfo sTotal = sShort;
    sTotal.bLengthIsTotal = true;
    SKoProtocolInfo sOneByte = sShort;
    sOneByte.nLengthSize = 1;
    // In these cases net order changes only the two-byte result. One byte "07" gives 7, and "01 00
    // 00" gives 1, as if read little-endian.
    SKoProtocolInfo sThreeBytes = sShort;
    sThreeBytes.nLengthSize = 3;
    SKoProtocolInfo sNoField = sController;
    sNoField.nLengthSize = 0;
    SKoProtocolInfo sWideField = sController;
    sWideField.nLengthSize = 5;
    SKoProtocolInfo sWideHead = sController;
    sWideHead.nProtocolHeadSize = 129;
    SKoProtocolInfo sWideTail = sController;
    sWideTail.nProtocolTailSize = 129;

    // The case "total shorter than header and tail" fails because a total of 5 cannot hold even
    // the 2-byte length field and the 4-byte tail. A 19-byte header fails because the length field
    // needs bytes 16 to 19.
    const SCase sCases[] = {
        {"controller frame without payload", sController, fnHeader(0), true, 24},
        {"controller frame of 29 bytes", sController, fnHeader(5), true, 29},
        {"largest controller frame", sController, fnHeader(KO_FRAME_MAX_PAYLOAD_SIZE), true,
         KO_FRAME_MAX_PAYLOAD_SIZE + 24},
        {"one byte beyond the bound", sController, fnHeader(KO_FRAME_MAX_PAYLOAD_SIZE + 1), false, 0},
        {"length that wraps 32 bits", sController, fnHeader(0xFFFFFFF0u), false, 0},
        {"largest length", sController, fnHeader(0xFFFFFFFFu), false, 0},
        {"header shorter than the length field", sController, Bytes(19, 0), false, 0},
        {"two-byte big-endian length", sShort, Hex("01 02"), true, 2 + 258 + 4},
        {"two-byte length as it stands", sShortAsIs, Hex("01 02"), true, 2 + 513 + 4},
        {"one-byte length ignores net order", sOneByte, Hex("07"), true, 1 + 7 + 4},
        {"three-byte length ignores net order", sThreeBytes, Hex("01 00 00"), true, 3 + 1 + 4},
        {"total length", sTotal, Hex("00 40"), true, 64},
        {"total shorter than header and tail", sTotal, Hex("00 05"), false, 0},
        {"length field of size 0", sNoField, fnHeader(0), false, 0},
        {"length field wider than 4 bytes", sWideField, Bytes(21, 0), false, 0},
        {"head marker wider than its array", sWideHead, fnHeader(0), false, 0},
        {"tail marker wider than its array", sWideTail, fnHeader(0), false, 0},
    };
    for (const SCase& sCase : sCases)
    {
        SCOPED_TRACE(sCase.szName);
        // 4242 is a marker: a refused call must leave nSize as it was, and must not zero it as
        // PackageCommand does.
        unsigned int nSize = 4242;
        EXPECT_EQ(GetProtocolFrameSize(sCase.sInfo, sCase.vHeader.data(),
                                       static_cast<unsigned int>(sCase.vHeader.size()), nSize),
                  sCase.bAccepted);
        EXPECT_EQ(nSize, sCase.bAccepted ? sCase.nFrameSize : 4242u);
    }
    unsigned int nSize = 0;
    // A null header is refused even when its stated size would cover the length field.
    EXPECT_FALSE(GetProtocolFrameSize(sController, nullptr, 20, nSize));
}
