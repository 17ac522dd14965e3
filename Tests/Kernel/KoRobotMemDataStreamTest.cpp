/*
 * Tests a data stream that stores written bytes in memory blocks taken from a pool and reads them
 * back one block-sized piece at a time. A fake pool gives a set number of blocks of a chosen size
 * and records each request. The fake blocks count live instances, so a test can check that every
 * block taken is gone once the stream is released. Each read pass runs BeginReadData, then
 * ReadData until it returns null, then EndReadData.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "IKoRobotMemDataStream.h"

namespace
{

// One mebibyte. With the default pool, each piece a read returns holds at most this many bytes.
const unsigned int g_nMiB = 0x100000;

// Rises and falls with each CTestBlock's life. It must be zero after a stream's Release, including
// after a failed write.
std::atomic<int> g_nLiveBlocks{0};

class CTestBlock : public IKoRobotMemoryBlock
{
public:
    explicit CTestBlock(unsigned int nSize) : m_data(nSize) { ++g_nLiveBlocks; }
    ~CTestBlock() override { --g_nLiveBlocks; }
    unsigned char* QueryMemory(unsigned int& nSize) override
    {
        nSize = static_cast<unsigned int>(m_data.size());
        // An empty vector's data() may be null, so a zero-size block returns a real pointer with
        // size 0. The stream then meets an empty block, not a null one.
        return m_data.empty() ? m_scratch : m_data.data();
    }

private:
    std::vector<unsigned char> m_data;
    unsigned char m_scratch[1] = {0};
};

// Hands out a limited number of blocks, each of the size it is told to give
// (a pool may report a size other than the one asked for).
class CBudgetPool : public IKoRobotMemoryBlockPool
{
public:
    CBudgetPool(int nBudget, unsigned int nBlockSize) : m_nBudget(nBudget), m_nBlockSize(nBlockSize) {}

    bool QueryMemBuff(unsigned int nSize, IKoRobotMemoryBlock** ppBlock) override
    {
        // Every call is counted, refused ones too, so a test can bound how often a write asks.
        ++m_nQueries;
        m_nLastAsked = nSize;
        // The budget falls by one for each block given. Once it reaches zero, each request fails.
        if (m_nBudget == 0)
            return false;
        --m_nBudget;
        *ppBlock = new CTestBlock(m_nBlockSize);
        return true;
    }
    void FreeUnuseMemory() override {}

    int m_nBudget;
    unsigned int m_nBlockSize;
    int m_nQueries = 0;
    unsigned int m_nLastAsked = 0;
};

std::vector<unsigned char> Pattern(size_t nSize, unsigned int nSeed)
{
    std::vector<unsigned char> v(nSize);
    for (size_t i = 0; i < nSize; ++i)
        v[i] = static_cast<unsigned char>((i * 31 + nSeed) & 0xFF);
    return v;
}

// Reads the whole stream; the piece sizes go to pPieces.
std::vector<unsigned char> ReadAll(IKoRobotMemDataStream* pStream, std::vector<unsigned int>* pPieces)
{
    std::vector<unsigned char> out;
    pStream->BeginReadData();
    unsigned int nLength = 0;
    while (const unsigned char* p = pStream->ReadData(nLength))
    {
        pPieces->push_back(nLength);
        out.insert(out.end(), p, p + nLength);
    }
    // The loop ends only on a null pointer, which must come with a length reset to 0.
    EXPECT_EQ(0u, nLength);
    pStream->EndReadData();
    return out;
}

class MemDataStreamTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The counter is global and shared with other tests, so it is zeroed before each test.
        g_nLiveBlocks = 0;
        ASSERT_TRUE(KoCreateRobotMemoryBlockPool(&m_pPool));
        ASSERT_TRUE(KoCreateRobotMemDataStream(m_pPool, &m_pStream));
    }
    void TearDown() override
    {
        KoRefRelease(&m_pStream);
        KoRefRelease(&m_pPool);
    }

    IKoRobotMemoryBlockPool* m_pPool = nullptr;
    IKoRobotMemDataStream* m_pStream = nullptr;
};

} // namespace

TEST_F(MemDataStreamTest, PiecesFollowTheBlocksAndKeepTheBytes)
{
    struct SCase
    {
        const char* szName;
        std::vector<unsigned int> writes;
        std::vector<unsigned int> pieces;
    };
    // Pieces follow block fill, not write calls. For example, g_nMiB-1 then 2 fills one block
    // exactly and puts 1 byte in the next, giving {g_nMiB, 1}. Three 100-byte writes share one
    // block, giving {300}.
    const SCase cases[] = {
        {"nothing", {}, {}},
        {"zero-length write", {0}, {}},
        {"exactly one block", {g_nMiB}, {g_nMiB}},
        {"one byte past a block", {g_nMiB + 1}, {g_nMiB, 1}},
        {"small writes share a block", {100, 100, 100}, {300}},
        {"a write that crosses a boundary", {g_nMiB - 1, 2}, {g_nMiB, 1}},
        {"several blocks in one write", {2 * g_nMiB + 5}, {g_nMiB, g_nMiB, 5}},
    };
    for (const SCase& c : cases)
    {
        // Clear between cases keeps earlier bytes and pieces from leaking into this case.
        m_pStream->Clear();
        std::vector<unsigned char> expected;
        unsigned int nSeed = 0;
        for (unsigned int nWrite : c.writes)
        {
            const std::vector<unsigned char> piece = Pattern(nWrite, ++nSeed);
            EXPECT_EQ(0, m_pStream->WriteData(piece.data(), nWrite)) << c.szName;
            expected.insert(expected.end(), piece.begin(), piece.end());
        }
        EXPECT_EQ(expected.size(), m_pStream->GetTotleLength()) << c.szName;

        std::vector<unsigned int> pieces;
        EXPECT_TRUE(expected == ReadAll(m_pStream, &pieces)) << c.szName;
        EXPECT_EQ(c.pieces, pieces) << c.szName;

        // A second pass reads the same again.
        std::vector<unsigned int> again;
        // BeginReadData must restart from the first block, so a second pass gives the same bytes
        // and pieces.
        EXPECT_TRUE(expected == ReadAll(m_pStream, &again)) << c.szName;
        EXPECT_EQ(c.pieces, again) << c.szName;
    }
}

TEST_F(MemDataStreamTest, ReadsNothingBeforeBeginOrAfterClear)
{
    // Starting at 7 rather than 0 shows that ReadData really sets the length.
    unsigned int nLength = 7;
    EXPECT_EQ(nullptr, m_pStream->ReadData(nLength)) << "an empty stream";
    EXPECT_EQ(0u, nLength);

    const std::vector<unsigned char> data = Pattern(50, 1);
    m_pStream->WriteData(data.data(), 50);
    nLength = 7;
    EXPECT_EQ(nullptr, m_pStream->ReadData(nLength)) << "before BeginReadData";
    EXPECT_EQ(0u, nLength);

    m_pStream->Clear();
    EXPECT_EQ(0u, m_pStream->GetTotleLength());
    m_pStream->BeginReadData();
    EXPECT_EQ(nullptr, m_pStream->ReadData(nLength));
    m_pStream->EndReadData();

    // A non-null value shows that a failed create writes null to the output.
    IKoRobotMemDataStream* pStream = reinterpret_cast<IKoRobotMemDataStream*>(0x1);
    EXPECT_FALSE(KoCreateRobotMemDataStream(nullptr, &pStream));
    EXPECT_EQ(nullptr, pStream);
}

TEST(MemDataStreamPool, WriteThatThePoolCannotHoldFailsWholeAndReturnsItsBlocks)
{
    g_nLiveBlocks = 0;
    // Two blocks of 1 MiB in reserve, and pools whose blocks are empty.
    struct SCase
    {
        const char* szName;
        int nBudget;
        unsigned int nBlockSize;
    };
    const SCase cases[] = {
        {"pool runs dry", 2, g_nMiB},
        {"pool gives empty blocks", 1000, 0},
        {"pool gives nothing", 0, g_nMiB},
    };
    for (const SCase& c : cases)
    {
        CBudgetPool* pPool = new CBudgetPool(c.nBudget, c.nBlockSize);
        IKoRobotMemDataStream* pStream = nullptr;
        ASSERT_TRUE(KoCreateRobotMemDataStream(pPool, &pStream));
        const std::vector<unsigned char> small = Pattern(10, 1);
        // With a budget of 0 this first write may fail. The later expectations accept either
        // result.
        const int nFirst = pStream->WriteData(small.data(), 10);

        const std::vector<unsigned char> big = Pattern(3 * g_nMiB, 2);
        EXPECT_EQ(-1, pStream->WriteData(big.data(), 3 * g_nMiB)) << c.szName;
        // 1000 empty blocks plus one refusal make 1001 calls at most. A stream that kept asking
        // would break this bound.
        EXPECT_LE(pPool->m_nQueries, 1001) << c.szName << ": the write must not keep asking";
        // The failed 3 MiB write must leave the length as it was before: 10 if the small write was
        // stored, else 0.
        EXPECT_EQ(nFirst == 0 ? 10u : 0u, pStream->GetTotleLength()) << c.szName;

        std::vector<unsigned int> pieces;
        const std::vector<unsigned char> content = ReadAll(pStream, &pieces);
        if (nFirst == 0)
            EXPECT_TRUE(small == content) << c.szName << ": what was stored stays";
        else
            EXPECT_TRUE(content.empty()) << c.szName;

        pStream->Release();
        // Checked after the stream is released, so blocks from both the stored write and the
        // failed write must be gone.
        EXPECT_EQ(0, g_nLiveBlocks.load()) << c.szName;
        pPool->Release();
    }
}

TEST(MemDataStreamPool, AsksForOneMebibyteAndUsesTheSizeTheBlockReports)
{
    g_nLiveBlocks = 0;
    // A pool that gives blocks of 16 bytes: pieces follow them.
    CBudgetPool* pPool = new CBudgetPool(100, 16);
    IKoRobotMemDataStream* pStream = nullptr;
    ASSERT_TRUE(KoCreateRobotMemDataStream(pPool, &pStream));
    const std::vector<unsigned char> data = Pattern(40, 3);
    EXPECT_EQ(0, pStream->WriteData(data.data(), 40));
    // The request is 0x100000 bytes, even though the write is only 40 bytes.
    EXPECT_EQ(0x100000u, pPool->m_nLastAsked);

    std::vector<unsigned int> pieces;
    EXPECT_TRUE(data == ReadAll(pStream, &pieces));
    // 40 bytes in 16-byte blocks: 16 + 16 + 8.
    EXPECT_EQ((std::vector<unsigned int>{16, 16, 8}), pieces);
    pStream->Release();
    EXPECT_EQ(0, g_nLiveBlocks.load());
    pPool->Release();
}
