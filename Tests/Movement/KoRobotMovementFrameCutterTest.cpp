// The frame cutter on plain byte sequences: every case feeds the stream in
// the arrivals given (each arrival is what one socket wait would find) and
// compares the frames delivered, in order, byte for byte.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "IKoRobotMemoryBlock.h"
#include "KoRobotMovementFrameCutter.h"
#include "KoRobotMovementInnerUtils.h"

namespace
{

typedef std::vector<unsigned char> Bytes;

// The test's own writer of controller frames, so that the cutter is not
// checked against the library's writer.
Bytes Frame(uint32_t nSeqID, const Bytes& byData, uint32_t nLengthField = 0xFFFFFFFFu)
{
    const uint32_t nLength = nLengthField == 0xFFFFFFFFu ? static_cast<uint32_t>(byData.size()) : nLengthField;
    Bytes by = {'V', 'R', 'C', 'B', 2, 0, 7, 0, 3, 0, 1, 3};
    for (int i = 0; i < 4; ++i)
        by.push_back(static_cast<unsigned char>(nSeqID >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        by.push_back(static_cast<unsigned char>(nLength >> (8 * i)));
    by.insert(by.end(), byData.begin(), byData.end());
    by.insert(by.end(), {'V', 'R', 'C', 'E'});
    return by;
}

Bytes Text(const std::string& sz)
{
    return Bytes(sz.begin(), sz.end());
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes by;
    for (const Bytes& part : parts)
        by.insert(by.end(), part.begin(), part.end());
    return by;
}

std::vector<Bytes> OneByteEach(const Bytes& by)
{
    std::vector<Bytes> vec;
    for (unsigned char c : by)
        vec.push_back(Bytes{c});
    return vec;
}

Bytes Filled(size_t nSize)
{
    Bytes by(nSize);
    for (size_t i = 0; i < nSize; ++i)
        by[i] = static_cast<unsigned char>(i * 7 + 1);
    return by;
}

// A stream that arrives in the given pieces, then closes (or fails).
class CFakeStream
{
public:
    explicit CFakeStream(const std::vector<Bytes>& vecArrivals, bool bFailAtEnd = false)
        : m_vecArrivals(vecArrivals), m_bFailAtEnd(bFailAtEnd)
    {
    }

    bool NextArrival()
    {
        if (m_nArrival + 1 >= m_vecArrivals.size())
            return false;
        ++m_nArrival;
        m_nOffset = 0;
        return true;
    }

    int Available() const
    {
        if (m_vecArrivals.empty())
            return 0;
        if (m_nOffset == m_vecArrivals[m_nArrival].size())
            return m_bFailAtEnd ? -1 : 0;
        return static_cast<int>(m_vecArrivals[m_nArrival].size() - m_nOffset);
    }

    int Read(unsigned char* pBuffer, unsigned int nSize)
    {
        const Bytes& by = m_vecArrivals[m_nArrival];
        const size_t nTake = std::min<size_t>(nSize, by.size() - m_nOffset);
        if (nTake == 0)
            return m_bFailAtEnd ? -1 : 0;
        std::memcpy(pBuffer, by.data() + m_nOffset, nTake);
        m_nOffset += nTake;
        return static_cast<int>(nTake);
    }

    bool AllRead() const
    {
        return m_vecArrivals.empty() ||
               (m_nArrival + 1 == m_vecArrivals.size() && m_nOffset == m_vecArrivals[m_nArrival].size());
    }

private:
    std::vector<Bytes> m_vecArrivals;
    size_t m_nArrival = 0;
    size_t m_nOffset = 0;
    bool m_bFailAtEnd;
};

struct SCutOutcome
{
    std::vector<Bytes> vecFrames;
    bool bBroken = false;
    bool bAllRead = false; // the break came only once every byte was read
};

// Pumps like a receive loop: after each arrival, until the cutter waits.
SCutOutcome Cut(CKoRobotMovementFrameCutter& cutter, CFakeStream& stream)
{
    SCutOutcome sOutcome;
    const CKoRobotMovementFrameCutter::FnKoAvailable fnAvailable = [&]() { return stream.Available(); };
    const CKoRobotMovementFrameCutter::FnKoRead fnRead = [&](unsigned char* p, unsigned int n) {
        return stream.Read(p, n);
    };
    const CKoRobotMovementFrameCutter::FnKoFrame fnFrame = [&](IKoRobotMemoryBlock* pBlock) {
        unsigned int nSize = 0;
        unsigned char* p = pBlock->QueryMemory(nSize);
        sOutcome.vecFrames.emplace_back(p, p + nSize);
    };
    for (int nGuard = 0; nGuard < 1000000; ++nGuard)
    {
        const CKoRobotMovementFrameCutter::EKoCutResult eResult = cutter.Pump(fnAvailable, fnRead, fnFrame);
        if (eResult == CKoRobotMovementFrameCutter::eKoCutBroken)
        {
            sOutcome.bBroken = true;
            sOutcome.bAllRead = stream.AllRead();
            return sOutcome;
        }
        if (eResult == CKoRobotMovementFrameCutter::eKoCutWait && !stream.NextArrival())
        {
            // Nothing more will come: the next pass sees the close.
            continue;
        }
    }
    ADD_FAILURE() << "the cutter never reported the end of the stream";
    return sOutcome;
}

class FrameCutter : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(KoCreateRobotMemoryBlockPool(&m_pPool));
        m_pCutter = new CKoRobotMovementFrameCutter(m_pPool);
        SKoProtocolInfo sInfo;
        KoRobotMovementInnerUtils::GetControllerProtocolInfo(sInfo);
        ASSERT_TRUE(m_pCutter->SetProtocol(sInfo));
    }
    void TearDown() override
    {
        delete m_pCutter;
        KoRefRelease(&m_pPool);
    }

    IKoRobotMemoryBlockPool* m_pPool = nullptr;
    CKoRobotMovementFrameCutter* m_pCutter = nullptr;
};

struct SStreamCase
{
    const char* szName;
    std::vector<Bytes> vecArrivals;
    std::vector<Bytes> vecExpected;
    bool bBreaksEarly; // the stream is given up before its end
};

} // namespace

TEST_F(FrameCutter, CutsBrokenStreamsIntoTheFramesTheyHold)
{
    const Bytes byA = Frame(1, Text("abcd"));
    const Bytes byB = Frame(2, Bytes{});
    const Bytes byC = Frame(3, Filled(300));
    const Bytes byLarge = Frame(4, Filled(200 * 1024));
    const Bytes byTail = Cat({Frame(5, Text("xy")), Bytes{}});
    Bytes byWrongTail = Frame(6, Text("zz"));
    byWrongTail[byWrongTail.size() - 1] = 'X';

    const std::vector<SStreamCase> vecCases = {
        {"one frame", {byA}, {byA}, false},
        {"empty payload", {byB}, {byB}, false},
        {"two frames in one arrival", {Cat({byA, byC})}, {byA, byC}, false},
        {"a frame one byte at a time", OneByteEach(byC), {byC}, false},
        {"header split from body", {Bytes(byC.begin(), byC.begin() + 20), Bytes(byC.begin() + 20, byC.end())},
         {byC},
         false},
        {"three stray bytes before a frame", {Cat({Text("xyz"), byA})}, {byA}, false},
        {"stray bytes in their own arrival", {Text("xyz"), byA}, {byA}, false},
        {"twenty bytes without a marker", {Cat({Text("0123456789abcdefghij"), byA})}, {byA}, false},
        {"junk between frames", {Cat({byA, Text("??????"), byB})}, {byA, byB}, false},
        // A head marker that begins in the last bytes of a junk header and
        // ends in the next arrival must survive the resynchronisation.
        {"marker split after 17 junk bytes",
         {Cat({Text("0123456789abcdefg"), Text("VRC")}), Cat({Text("B"), Bytes(byA.begin() + 4, byA.end())})},
         {byA},
         false},
        {"marker split after one byte",
         {Cat({Text("0123456789abcdefghijV")}), Bytes(byA.begin() + 1, byA.end())},
         {byA},
         false},
        {"false start of a marker", {Cat({Text("VRCVRVRCX"), byA})}, {byA}, false},
        {"marker behind repeated first bytes", {Cat({Text("VVVVVVV"), byA, Text("VV"), byB})}, {byA, byB}, false},
        {"marker without the rest", {Cat({Text("VRCA"), byB})}, {byB}, false},
        {"body larger than the read buffer", {byLarge}, {byLarge}, false},
        {"large body in odd pieces",
         {Bytes(byLarge.begin(), byLarge.begin() + 7), Bytes(byLarge.begin() + 7, byLarge.begin() + 70001),
          Bytes(byLarge.begin() + 70001, byLarge.end())},
         {byLarge},
         false},
        // The cutter does not judge the tail: the parser drops such frames.
        {"wrong tail is delivered", {Cat({byWrongTail, byTail})}, {byWrongTail, byTail}, false},
        {"peer closes in the middle of a frame", {Cat({byA, Bytes(byC.begin(), byC.begin() + 30)})}, {byA}, false},
        // A length beyond the bound gives the stream up at its header:
        // nothing is allocated and the frames behind it are not read.
        {"length field at the bound plus one", {Frame(7, Bytes{}, 16u * 1024u * 1024u + 1), byB}, {}, true},
        {"length field of four gigabytes", {Cat({byA, Frame(8, Bytes{}, 0xFFFFFFF0u)}), byB}, {byA}, true},
        {"length that overflows 32 bits with the overhead", {Frame(9, Bytes{}, 0xFFFFFFFEu), byB}, {}, true},
    };

    for (const SStreamCase& sCase : vecCases)
    {
        SCOPED_TRACE(sCase.szName);
        m_pCutter->Reset();
        CFakeStream stream(sCase.vecArrivals);
        const SCutOutcome sOutcome = Cut(*m_pCutter, stream);
        EXPECT_EQ(sOutcome.vecFrames, sCase.vecExpected);
        EXPECT_TRUE(sOutcome.bBroken);
        EXPECT_EQ(sOutcome.bAllRead, !sCase.bBreaksEarly);
    }
}

TEST_F(FrameCutter, ReportsAReadFailureAsBroken)
{
    const Bytes byA = Frame(1, Text("abcd"));
    CFakeStream stream({Cat({byA, Bytes(byA.begin(), byA.begin() + 10)})}, true);
    const SCutOutcome sOutcome = Cut(*m_pCutter, stream);
    EXPECT_EQ(sOutcome.vecFrames, std::vector<Bytes>{byA});
    EXPECT_TRUE(sOutcome.bBroken);
}

TEST_F(FrameCutter, AsksToReadAgainWhileBytesAreLeft)
{
    // More bytes than one read takes: the cutter says so instead of waiting.
    const Bytes byLarge = Frame(1, Filled(100 * 1024));
    CFakeStream stream({byLarge});
    int nFrames = 0;
    const auto eFirst = m_pCutter->Pump([&]() { return stream.Available(); },
                                        [&](unsigned char* p, unsigned int n) { return stream.Read(p, n); },
                                        [&](IKoRobotMemoryBlock*) { ++nFrames; });
    EXPECT_EQ(eFirst, CKoRobotMovementFrameCutter::eKoCutMore);
    EXPECT_EQ(nFrames, 0);
    const auto eSecond = m_pCutter->Pump([&]() { return stream.Available(); },
                                         [&](unsigned char* p, unsigned int n) { return stream.Read(p, n); },
                                         [&](IKoRobotMemoryBlock*) { ++nFrames; });
    EXPECT_EQ(eSecond, CKoRobotMovementFrameCutter::eKoCutWait);
    EXPECT_EQ(nFrames, 1);
}

namespace
{

// A pool that has no block above a size, to show that a frame it cannot
// hold is skipped without losing the stream.
class CSmallPool : public IKoRobotMemoryBlockPool
{
public:
    explicit CSmallPool(IKoRobotMemoryBlockPool* pInner) : m_pInner(pInner) { KoRefAdd(m_pInner); }
    ~CSmallPool() override { KoRefRelease(&m_pInner); }
    bool QueryMemBuff(unsigned int nSize, IKoRobotMemoryBlock** ppBlock) override
    {
        return nSize <= 64 && m_pInner->QueryMemBuff(nSize, ppBlock);
    }
    void FreeUnuseMemory() override {}

private:
    IKoRobotMemoryBlockPool* m_pInner;
};

} // namespace

TEST_F(FrameCutter, SkipsAFrameThePoolCannotHoldAndStaysInStep)
{
    CSmallPool* pSmall = new CSmallPool(m_pPool);
    {
        CKoRobotMovementFrameCutter cutter(pSmall);
        SKoProtocolInfo sInfo;
        KoRobotMovementInnerUtils::GetControllerProtocolInfo(sInfo);
        ASSERT_TRUE(cutter.SetProtocol(sInfo));
        const Bytes byA = Frame(1, Text("ok"));
        const Bytes byBig = Frame(2, Filled(1000));
        const Bytes byB = Frame(3, Text("after"));
        CFakeStream stream({Cat({byA, byBig, byB})});
        const SCutOutcome sOutcome = Cut(cutter, stream);
        EXPECT_EQ(sOutcome.vecFrames, (std::vector<Bytes>{byA, byB}));
        EXPECT_EQ(cutter.GetSkippedFrames(), 1u);
        EXPECT_TRUE(sOutcome.bAllRead);
    }
    pSmall->Release();
}

TEST_F(FrameCutter, RefusesSettingsItCannotCutWith)
{
    SKoProtocolInfo sInfo;
    KoRobotMovementInnerUtils::GetControllerProtocolInfo(sInfo);
    SKoProtocolInfo sWide = sInfo;
    sWide.nLengthSize = 5;
    SKoProtocolInfo sNone = sInfo;
    sNone.nLengthSize = 0;
    SKoProtocolInfo sLong = sInfo;
    sLong.nLengthOffset = 97;
    SKoProtocolInfo sHeadBeyondHeader = sInfo;
    sHeadBeyondHeader.nProtocolHeadSize = 21;
    SKoProtocolInfo sHeadTooBig = sInfo;
    sHeadTooBig.nProtocolHeadSize = 129;
    for (const SKoProtocolInfo& s : {sWide, sNone, sLong, sHeadBeyondHeader, sHeadTooBig})
        EXPECT_FALSE(CKoRobotMovementFrameCutter::IsValidProtocol(s));
    EXPECT_FALSE(m_pCutter->SetProtocol(sWide));
    EXPECT_TRUE(CKoRobotMovementFrameCutter::IsValidProtocol(sInfo));

    // The settings in force did not change: controller frames still cut.
    const Bytes byA = Frame(1, Text("still"));
    CFakeStream stream({byA});
    EXPECT_EQ(Cut(*m_pCutter, stream).vecFrames, std::vector<Bytes>{byA});
}

TEST_F(FrameCutter, CutsByOtherSettingsToo)
{
    // Two-byte marker, a big-endian two-byte length that counts the whole
    // frame at offset 2, one-byte tail.
    SKoProtocolInfo sInfo = {};
    sInfo.byProtocolHead[0] = 0xAA;
    sInfo.byProtocolHead[1] = 0x55;
    sInfo.nProtocolHeadSize = 2;
    sInfo.byProtocolTail[0] = 0x0D;
    sInfo.nProtocolTailSize = 1;
    sInfo.nLengthOffset = 2;
    sInfo.nLengthSize = 2;
    sInfo.bLengthIsTotal = true;
    sInfo.bLengthInNetOrder = true;
    ASSERT_TRUE(m_pCutter->SetProtocol(sInfo));

    const Bytes byA = {0xAA, 0x55, 0x00, 0x08, 1, 2, 3, 0x0D};
    const Bytes byB = {0xAA, 0x55, 0x00, 0x05, 0x0D};
    const Bytes byShort = {0xAA, 0x55, 0x00, 0x03}; // shorter than header and tail
    CFakeStream stream({Cat({Bytes{0xAA}, byA, byB}), byShort});
    const SCutOutcome sOutcome = Cut(*m_pCutter, stream);
    EXPECT_EQ(sOutcome.vecFrames, (std::vector<Bytes>{byA, byB}));
    EXPECT_TRUE(sOutcome.bBroken);
    EXPECT_TRUE(sOutcome.bAllRead); // the short frame is only seen with its last byte read
}

namespace
{

// Feeds like the receive loop: each arrival is what one wake-up finds; the
// cutter reads until it has taken all of it. Counts the reads.
struct SFeedOutcome
{
    std::vector<Bytes> vecFrames;
    std::vector<IKoRobotMemoryBlock*> vecKept;
    int nReads = 0;
    // Frames handed on at an address off the cutter's alignment.
    int nMisaligned = 0;
};

SFeedOutcome FeedAll(CKoRobotMovementFrameCutter& cutter, const std::vector<Bytes>& vecArrivals, bool bKeepEveryOther)
{
    SFeedOutcome sOutcome;
    size_t nArrival = 0;
    size_t nOffset = 0;
    const CKoRobotMovementFrameCutter::FnKoReadSome fnRead = [&](unsigned char* p, unsigned int n) -> int {
        ++sOutcome.nReads;
        const Bytes& by = vecArrivals[nArrival];
        const size_t nTake = std::min<size_t>(n, by.size() - nOffset);
        if (nTake == 0)
            return CKoRobotMovementFrameCutter::c_nReadIdle;
        std::memcpy(p, by.data() + nOffset, nTake);
        nOffset += nTake;
        return static_cast<int>(nTake);
    };
    const CKoRobotMovementFrameCutter::FnKoFrame fnFrame = [&](IKoRobotMemoryBlock* pBlock) {
        unsigned int nSize = 0;
        unsigned char* p = pBlock->QueryMemory(nSize);
        sOutcome.vecFrames.emplace_back(p, p + nSize);
        if (reinterpret_cast<uintptr_t>(p) % CKoRobotMovementFrameCutter::c_nFrameAlign != 0)
            ++sOutcome.nMisaligned;
        if (bKeepEveryOther && sOutcome.vecFrames.size() % 2 == 1)
        {
            pBlock->AddRef();
            sOutcome.vecKept.push_back(pBlock);
        }
    };
    for (nArrival = 0; nArrival < vecArrivals.size(); ++nArrival)
    {
        nOffset = 0;
        for (int nGuard = 0; nGuard < 10000 && nOffset < vecArrivals[nArrival].size(); ++nGuard)
        {
            if (cutter.Feed(fnRead, fnFrame) == CKoRobotMovementFrameCutter::eKoCutBroken)
            {
                ADD_FAILURE() << "the stream broke at arrival " << nArrival;
                return sOutcome;
            }
        }
    }
    return sOutcome;
}

} // namespace

TEST_F(FrameCutter, FeedTakesWhatArrivedInOneReadAndCutsItWhole)
{
    std::vector<Bytes> vecFrames;
    Bytes byAll;
    for (uint32_t i = 0; i < 100; ++i)
    {
        vecFrames.push_back(Frame(i, Filled(40 + i % 7)));
        byAll = Cat({byAll, vecFrames.back()});
    }
    // Split mid-frame, so that a frame's rest comes with the next arrival.
    const size_t nSplit = byAll.size() / 2 + 3;
    const std::vector<Bytes> vecArrivals = {Bytes(byAll.begin(), byAll.begin() + nSplit),
                                            Bytes(byAll.begin() + nSplit, byAll.end())};
    const SFeedOutcome sOutcome = FeedAll(*m_pCutter, vecArrivals, false);
    EXPECT_EQ(sOutcome.vecFrames, vecFrames);
    EXPECT_EQ(sOutcome.nReads, 2) << "one read per arrival";
}

TEST_F(FrameCutter, AFrameAReceiverKeepsStaysItsFrameWhileTheStreamGoesOn)
{
    // Frames delivered without a copy are views on the cutter's buffer: the
    // ones kept must not change when later arrivals are read, whatever the
    // arrivals' sizes (a partial frame moved to the front, a full buffer).
    std::vector<Bytes> vecFrames;
    Bytes byAll;
    for (uint32_t i = 0; i < 3000; ++i)
    {
        vecFrames.push_back(Frame(i, Filled(20 + (i * 13) % 90)));
        byAll = Cat({byAll, vecFrames.back()});
    }
    std::vector<Bytes> vecArrivals;
    for (size_t nAt = 0, nStep = 1; nAt < byAll.size(); nStep = nStep * 3 % 70001 + 17)
    {
        const size_t nTake = std::min(nStep, byAll.size() - nAt);
        vecArrivals.emplace_back(byAll.begin() + nAt, byAll.begin() + nAt + nTake);
        nAt += nTake;
    }
    SFeedOutcome sOutcome = FeedAll(*m_pCutter, vecArrivals, true);
    EXPECT_EQ(sOutcome.vecFrames, vecFrames);
    ASSERT_EQ(sOutcome.vecKept.size(), (vecFrames.size() + 1) / 2);
    for (size_t i = 0; i < sOutcome.vecKept.size(); ++i)
    {
        unsigned int nSize = 0;
        unsigned char* p = sOutcome.vecKept[i]->QueryMemory(nSize);
        EXPECT_EQ(Bytes(p, p + nSize), vecFrames[2 * i]) << "kept frame " << 2 * i;
    }
    // Kept frames outlive the cutter.
    delete m_pCutter;
    m_pCutter = nullptr;
    for (IKoRobotMemoryBlock*& pKept : sOutcome.vecKept)
        KoRefRelease(&pKept);
}

TEST_F(FrameCutter, HandsEveryFrameOnAlignedWhateverCameBeforeItAndHowTheStreamIsSplit)
{
    // Frames of every length modulo 4 in turn, so that most frames begin
    // off the alignment where the stream puts them; some follow a stray
    // byte. Each must reach the receiver aligned and whole, and a frame a
    // receiver keeps must not be disturbed when a later frame is moved.
    std::vector<Bytes> vecFrames;
    Bytes byAll;
    for (uint32_t i = 0; i < 400; ++i)
    {
        vecFrames.push_back(Frame(i, Filled(i % 4 == 0 ? 56 : 1 + (i * 5) % 11)));
        byAll = Cat({byAll, i % 9 == 4 ? Bytes{0x11} : Bytes{}, vecFrames.back()});
    }
    std::vector<Bytes> vecRandomSteps;
    for (size_t nAt = 0, nStep = 1; nAt < byAll.size(); nStep = nStep * 7 % 977 + 1)
    {
        const size_t nTake = std::min(nStep, byAll.size() - nAt);
        vecRandomSteps.emplace_back(byAll.begin() + nAt, byAll.begin() + nAt + nTake);
        nAt += nTake;
    }
    struct SCase
    {
        const char* szName;
        std::vector<Bytes> vecArrivals;
    };
    const SCase cases[] = {
        {"all at once", {byAll}},
        {"one byte each", OneByteEach(byAll)},
        {"uneven pieces", vecRandomSteps},
    };
    for (const SCase& sCase : cases)
    {
        for (bool bKeep : {false, true})
        {
            SCOPED_TRACE(std::string(sCase.szName) + (bKeep ? ", every other frame kept" : ""));
            CKoRobotMovementFrameCutter cutter(m_pPool);
            SKoProtocolInfo sInfo;
            KoRobotMovementInnerUtils::GetControllerProtocolInfo(sInfo);
            ASSERT_TRUE(cutter.SetProtocol(sInfo));
            SFeedOutcome sOutcome = FeedAll(cutter, sCase.vecArrivals, bKeep);
            EXPECT_EQ(sOutcome.vecFrames, vecFrames);
            EXPECT_EQ(sOutcome.nMisaligned, 0);
            for (size_t i = 0; i < sOutcome.vecKept.size(); ++i)
            {
                unsigned int nSize = 0;
                unsigned char* p = sOutcome.vecKept[i]->QueryMemory(nSize);
                EXPECT_EQ(Bytes(p, p + nSize), vecFrames[2 * i]) << "kept frame " << 2 * i;
                KoRefRelease(&sOutcome.vecKept[i]);
            }
        }
    }
}
