/*
 * Tests the memory file and the disk file behind IKoRobotFile. A memory file is either growable,
 * holding what is written in chunks of the size given to OpenWriteFile, or bound to a caller's
 * buffer through OpenMemFile, in read or write mode. GetMemData hands out its content. A disk file
 * is opened by path through Open. The tests pin down the result codes callers rely on: Read
 * returns a count, 0 or -1, and Seek returns 0, -1 for a refused target or -2 for a target past a
 * fixed buffer. A refused call leaves the position where it was.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "IKoRobotFile.h"

namespace
{

// Byte i holds nFirst + i, wrapping modulo 256; Iota(100) gives 0..99, so a byte's value is also
// its offset, which the seek tests read back.
std::vector<unsigned char> Iota(size_t n, unsigned char nFirst = 0)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(nFirst + i);
    return v;
}

// Reads content in two calls: a null buffer only reports the length, then a buffer of that size is
// filled. The second call also writes the content length back into nAsked, which must match the
// first.
std::vector<unsigned char> Content(IKoRobotMemFile* pFile)
{
    long long nLength = 0;
    EXPECT_TRUE(pFile->GetMemData(nullptr, nLength));
    std::vector<unsigned char> out(static_cast<size_t>(nLength));
    long long nAsked = nLength;
    EXPECT_TRUE(pFile->GetMemData(reinterpret_cast<char*>(out.data()), nAsked));
    EXPECT_EQ(nLength, nAsked);
    return out;
}

class MemFileTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(KoCreateRobotMemFile(&m_pFile)); }
    void TearDown() override { KoRefRelease(&m_pFile); }
    IKoRobotMemFile* m_pFile = nullptr;
};

class DiskFileTest : public ::testing::Test
{
protected:
    // Each test gets its own file named after the test, and any file left from an earlier run is
    // removed first, so "a missing file" really is missing.
    void SetUp() override
    {
        ASSERT_TRUE(KoCreateRobotFile(&m_pFile));
        const ::testing::TestInfo* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
        m_path = ::testing::TempDir() + "KoRobotFileTest_" + pInfo->name() + ".bin";
        std::remove(m_path.c_str());
    }
    void TearDown() override
    {
        // The object is released before the file is removed.
        KoRefRelease(&m_pFile);
        std::remove(m_path.c_str());
    }
    // Writes the whole vector and closes, so each test then opens the file itself in read mode.
    void WriteFile(const std::vector<unsigned char>& data)
    {
        ASSERT_TRUE(m_pFile->Open(m_path.c_str(), true));
        ASSERT_TRUE(m_pFile->Write(data.data(), static_cast<long long>(data.size())));
        ASSERT_TRUE(m_pFile->Close());
    }
    IKoRobotFile* m_pFile = nullptr;
    std::string m_path;
};

} // namespace

TEST_F(MemFileTest, GrowableFileSpansChunksAndHandsOutItsContent)
{
    // With chunks of 4 bytes, the 10 bytes written span three chunks (4 + 4 + 2), and the position
    // ends at the length.
    ASSERT_TRUE(m_pFile->OpenWriteFile(4));
    const std::vector<unsigned char> data = Iota(10);
    EXPECT_TRUE(m_pFile->Write(data.data(), 10));
    EXPECT_EQ(10, m_pFile->GetTotleLen());
    EXPECT_EQ(10, m_pFile->GetPos());

    long long nLength = 0;
    EXPECT_TRUE(m_pFile->GetMemData(nullptr, nLength));
    EXPECT_EQ(10, nLength);
    char part[6] = {};
    // Asking for 6 copies only the first 6 bytes, but nLength comes back as 10, the content
    // length, so callers cannot learn the copied count from it.
    nLength = 6;
    EXPECT_TRUE(m_pFile->GetMemData(part, nLength));
    EXPECT_EQ(10, nLength) << "the content length, not the bytes copied";
    EXPECT_EQ(0, std::memcmp(part, data.data(), 6));
    EXPECT_TRUE(Content(m_pFile) == data);
    EXPECT_EQ(0, m_pFile->Read(part, 1)) << "a file being written cannot be read";
}

TEST_F(MemFileTest, GrowableSeeksOverwriteAndExtendWithZeros)
{
    // Overwrite in the middle, across a chunk boundary.
    ASSERT_TRUE(m_pFile->OpenWriteFile(4));
    // Trace: {10..15} is written, then seeking to 1 and writing two bytes overwrites offsets 1 and
    // 2 in place. The length stays 6.
    const std::vector<unsigned char> six = Iota(6, 10);
    ASSERT_TRUE(m_pFile->Write(six.data(), 6));
    EXPECT_EQ(0, m_pFile->Seek(1, IKoRobotFile::eKoSeekBegin));
    const unsigned char two[2] = {0xAA, 0xBB};
    ASSERT_TRUE(m_pFile->Write(two, 2));
    EXPECT_EQ(6, m_pFile->GetTotleLen());
    EXPECT_EQ((std::vector<unsigned char>{10, 0xAA, 0xBB, 13, 14, 15}), Content(m_pFile));
    // From the end of 6, -1 lands on offset 5; the two bytes then overwrite 15 and extend the
    // content to 7 bytes.
    EXPECT_EQ(0, m_pFile->Seek(-1, IKoRobotFile::eKoSeekEnd));
    ASSERT_TRUE(m_pFile->Write(two, 2));
    EXPECT_EQ((std::vector<unsigned char>{10, 0xAA, 0xBB, 13, 14, 0xAA, 0xBB}), Content(m_pFile));
    EXPECT_TRUE(m_pFile->Close());

    // Past the end: the gap reads as zeros once something lands beyond it.
    ASSERT_TRUE(m_pFile->OpenWriteFile(4));
    // The reopened growable file starts empty again, and seeking to 10 is allowed on it.
    EXPECT_EQ(0, m_pFile->Seek(10, IKoRobotFile::eKoSeekBegin));
    EXPECT_EQ(0, m_pFile->GetTotleLen()) << "seeking alone does not lengthen";
    const unsigned char one = 0x7F;
    ASSERT_TRUE(m_pFile->Write(&one, 1));
    std::vector<unsigned char> expected(10, 0);
    expected.push_back(0x7F);
    EXPECT_EQ(expected, Content(m_pFile));
}

TEST_F(MemFileTest, CallerBufferWritesOnlyWhatFitsAndReadsWithSeeks)
{
    unsigned char buffer[4] = {};
    // Bound to a 4-byte caller buffer in write mode: a write must fit whole or it is refused
    // untouched.
    ASSERT_TRUE(m_pFile->OpenMemFile(buffer, 4, true));
    const std::vector<unsigned char> five = Iota(5, 1);
    EXPECT_FALSE(m_pFile->Write(five.data(), 5));
    EXPECT_EQ(0, buffer[0]) << "a write that does not fit writes nothing";
    EXPECT_TRUE(m_pFile->Write(five.data(), 4));
    EXPECT_EQ(0, std::memcmp(buffer, five.data(), 4));
    unsigned char out[10] = {};
    EXPECT_EQ(0, m_pFile->Read(out, 1));
    // A target past a fixed buffer gives -2, apart from the -1 used for invalid targets.
    EXPECT_EQ(-2, m_pFile->Seek(5, IKoRobotFile::eKoSeekBegin));
    EXPECT_TRUE(m_pFile->Close());

    unsigned char source[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(m_pFile->OpenMemFile(source, 6, false));
    EXPECT_EQ(4, m_pFile->Read(out, 4));
    EXPECT_EQ(0, std::memcmp(out, source, 4));
    // After reading 4 of 6 bytes, -2 from the current position lands on offset 2, so the next read
    // of 10 returns only the 4 bytes left.
    EXPECT_EQ(0, m_pFile->Seek(-2, IKoRobotFile::eKoSeekCurrent));
    EXPECT_EQ(4, m_pFile->Read(out, 10));
    EXPECT_EQ(0, std::memcmp(out, source + 2, 4));
    EXPECT_EQ(0, m_pFile->Read(out, 10)) << "at the end";
    EXPECT_EQ(6, m_pFile->GetTotleLen());
    // End is 6, so +1 asks for 7, past the buffer: -2.
    EXPECT_EQ(-2, m_pFile->Seek(1, IKoRobotFile::eKoSeekEnd));
    EXPECT_FALSE(m_pFile->Write(source, 1)) << "a buffer opened for reading is not written";
    EXPECT_FALSE(m_pFile->OpenMemFile(source, 6, false)) << "already open";
    EXPECT_FALSE(m_pFile->OpenWriteFile(4)) << "already open";
    EXPECT_FALSE(m_pFile->Open("x", false)) << "a memory file has no path";
}

TEST_F(MemFileTest, RefusesNegativeSizesCountsAndTargetsWithoutMoving)
{
    unsigned char buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Zero and negative sizes, a null buffer and a chunk size of zero or less are refused before
    // anything opens.
    EXPECT_FALSE(m_pFile->OpenMemFile(buffer, -8, false));
    EXPECT_FALSE(m_pFile->OpenMemFile(buffer, 0, false));
    EXPECT_FALSE(m_pFile->OpenMemFile(nullptr, 8, false));
    EXPECT_FALSE(m_pFile->OpenWriteFile(-4));
    EXPECT_FALSE(m_pFile->OpenWriteFile(0));

    ASSERT_TRUE(m_pFile->OpenMemFile(buffer, 8, false));
    unsigned char out[8] = {};
    EXPECT_EQ(-1, m_pFile->Read(out, -3));
    EXPECT_EQ(2, m_pFile->Read(out, 2));
    const struct
    {
        long long nOffset;
        IKoRobotFile::EKoSeekDirect eOrigin;
    } before[] = {
        {-1, IKoRobotFile::eKoSeekBegin},
        {-3, IKoRobotFile::eKoSeekCurrent},
        {-3, IKoRobotFile::eKoSeekEnd},
        {0x7FFFFFFFFFFFFFFFLL, IKoRobotFile::eKoSeekCurrent},
    };
    // Each refused seek returns -1 and leaves the position at 2, set by the read above; the
    // largest 64-bit offset from the current position would overflow.
    for (const auto& c : before)
    {
        EXPECT_EQ(-1, m_pFile->Seek(c.nOffset, c.eOrigin)) << c.nOffset << " from " << c.eOrigin;
        EXPECT_EQ(2, m_pFile->GetPos());
    }
    long long nLength = -5;
    EXPECT_FALSE(m_pFile->GetMemData(reinterpret_cast<char*>(out), nLength));
    EXPECT_TRUE(m_pFile->Close());

    // Growable mode refuses a negative count and a target before the start, and the length stays
    // 0.
    ASSERT_TRUE(m_pFile->OpenWriteFile(4));
    EXPECT_FALSE(m_pFile->Write(buffer, -1));
    EXPECT_EQ(-1, m_pFile->Seek(-1, IKoRobotFile::eKoSeekBegin));
    EXPECT_EQ(0, m_pFile->GetTotleLen());
    EXPECT_TRUE(m_pFile->Close());

    // Closed: the content is gone, so nothing is handed out.
    nLength = 8;
    // After Close, GetMemData fails and also sets the length to 0.
    EXPECT_FALSE(m_pFile->GetMemData(reinterpret_cast<char*>(out), nLength));
    EXPECT_EQ(0, nLength);
    EXPECT_EQ(-1, m_pFile->Seek(0, IKoRobotFile::eKoSeekBegin));
    EXPECT_EQ(-1, m_pFile->GetPos());
    EXPECT_EQ(0, m_pFile->Read(out, 1));
    EXPECT_FALSE(m_pFile->Write(out, 1));
    // Closing a closed memory file still succeeds, unlike the disk file, whose second Close fails.
    EXPECT_TRUE(m_pFile->Close());
}

TEST_F(DiskFileTest, WritesReadsAndStopsAtTheEndUntilReopened)
{
    const std::vector<unsigned char> data = Iota(100);
    WriteFile(data);

    // A second Open while open is refused without disturbing the first.
    ASSERT_TRUE(m_pFile->Open(m_path.c_str(), false));
    EXPECT_FALSE(m_pFile->Open(m_path.c_str(), false)) << "already open";
    EXPECT_EQ(100, m_pFile->GetTotleLen());
    std::vector<unsigned char> out(200);
    EXPECT_EQ(60, m_pFile->Read(out.data(), 60));
    EXPECT_EQ(60, m_pFile->GetPos());
    EXPECT_EQ(40, m_pFile->Read(out.data() + 60, 100)) << "a short read at the end";
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    // Once a read has reached the end, the file refuses further reads and seeks and reports
    // position -1 until it is closed and opened again, as the read of 10 below shows.
    EXPECT_EQ(-1, m_pFile->Read(out.data(), 1));
    EXPECT_EQ(-1, m_pFile->Seek(0, IKoRobotFile::eKoSeekBegin));
    EXPECT_EQ(-1, m_pFile->GetPos());
    EXPECT_TRUE(m_pFile->Close());
    EXPECT_FALSE(m_pFile->Close());

    ASSERT_TRUE(m_pFile->Open(m_path.c_str(), false));
    EXPECT_EQ(10, m_pFile->Read(out.data(), 10));
    EXPECT_TRUE(m_pFile->Close());
}

TEST_F(DiskFileTest, SeekHonoursItsOrigin)
{
    WriteFile(Iota(100));
    ASSERT_TRUE(m_pFile->Open(m_path.c_str(), false));
    unsigned char by = 0;
    const struct
    {
        long long nOffset;
        IKoRobotFile::EKoSeekDirect eOrigin;
        long long nResult;
        long long nPosAfter;
    } cases[] = {
        {10, IKoRobotFile::eKoSeekBegin, 0, 10},
        {5, IKoRobotFile::eKoSeekCurrent, 0, 15},
        {-4, IKoRobotFile::eKoSeekCurrent, 0, 11},
        {-30, IKoRobotFile::eKoSeekEnd, 0, 70},
        {-71, IKoRobotFile::eKoSeekCurrent, -1, 70},
        {-101, IKoRobotFile::eKoSeekEnd, -1, 70},
        {-1, IKoRobotFile::eKoSeekBegin, -1, 70},
    };
    // Trace on 100 bytes: 10, then +5 gives 15, -4 gives 11, -30 from the end gives 70. From
    // there, -71 from current, -101 from the end and -1 from the start would each land before 0
    // and are refused, leaving 70.
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.nResult, m_pFile->Seek(c.nOffset, c.eOrigin)) << c.nOffset << " from " << c.eOrigin;
        EXPECT_EQ(c.nPosAfter, m_pFile->GetPos()) << c.nOffset << " from " << c.eOrigin;
    }
    // Byte values equal their offsets, so reading 70 proves the position survived the refused
    // seeks.
    EXPECT_EQ(1, m_pFile->Read(&by, 1));
    EXPECT_EQ(70, by) << "a refused seek leaves the file usable where it was";
}

TEST_F(DiskFileTest, FailuresAreReported)
{
    // SetUp removed the file, so opening it for reading fails; the calls below then act on an
    // object that never opened.
    EXPECT_FALSE(m_pFile->Open(m_path.c_str(), false)) << "a missing file";
    unsigned char by = 1;
    EXPECT_EQ(-1, m_pFile->Read(&by, 1));
    EXPECT_FALSE(m_pFile->Write(&by, 1));
    EXPECT_FALSE(m_pFile->Close());
    EXPECT_FALSE(m_pFile->Open(nullptr, true));

    WriteFile(Iota(4));
    ASSERT_TRUE(m_pFile->Open(m_path.c_str(), false));
    EXPECT_FALSE(m_pFile->Write(&by, 1)) << "a file opened for reading";
    EXPECT_TRUE(m_pFile->Close());

    ASSERT_TRUE(m_pFile->Open(m_path.c_str(), false));
    EXPECT_EQ(-1, m_pFile->Read(&by, -1));
    EXPECT_FALSE(m_pFile->Write(&by, -1));
    EXPECT_TRUE(m_pFile->Close());

    // A device that takes no bytes: the write or the close reports it.
    IKoRobotFile* pFull = nullptr;
    ASSERT_TRUE(KoCreateRobotFile(&pFull));
    // Only runs where /dev/full exists and opens. Every write to that device fails for lack of
    // space, but a buffered writer may only notice when it flushes at Close, so the test accepts a
    // failure from either call.
    if (pFull->Open("/dev/full", true))
    {
        std::vector<unsigned char> big(1 << 16, 0x55);
        const bool bWritten = pFull->Write(big.data(), static_cast<long long>(big.size()));
        const bool bClosed = pFull->Close();
        EXPECT_FALSE(bWritten && bClosed);
    }
    pFull->Release();
}
