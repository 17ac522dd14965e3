/*
 * Checks the md5 routines: known digests for fixed strings, agreement with the system's md5sum on
 * random data whose lengths sit around padding and block limits, the same digest however the input
 * is split across md5_data calls, the exact bytes md5_finish writes, and two threads using the
 * context-free forms at once. Digest wraps the begin, data and finish sequence with an explicit
 * context, and RandomBytes gives reproducible input from a seed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "md5.h"

namespace
{

// Hashes one buffer through an explicit context, narrowing the length to the unsigned int that
// md5_data takes.
std::string Digest(const void* pData, size_t nLength)
{
    MD5_CTX context;
    md5_begin(&context);
    md5_data(&context, pData, static_cast<unsigned int>(nLength));
    char szText[KO_MD5_TEXT_SIZE];
    // Prefilled with 'x' so that only bytes md5_finish wrote can end up before the terminator.
    std::memset(szText, 'x', sizeof(szText));
    md5_finish(&context, szText);
    return std::string(szText);
}

std::string Digest(const std::string& szText)
{
    return Digest(szText.data(), szText.size());
}

std::vector<unsigned char> RandomBytes(size_t nLength, unsigned int nSeed)
{
    // A fixed seed yields the same bytes on every run, so a failing length can be reproduced; only
    // the low byte of each 32-bit output is kept.
    std::mt19937 generator(nSeed);
    std::vector<unsigned char> bytes(nLength);
    for (auto& by : bytes)
        by = static_cast<unsigned char>(generator());
    return bytes;
}

// The system's md5sum over a file holding the bytes: an independent second
// implementation to compare with.
std::string SystemDigest(const std::vector<unsigned char>& bytes)
{
    char szPath[] = "/tmp/komd5testXXXXXX";
    const int nFd = mkstemp(szPath);
    if (nFd < 0)
        return "mkstemp failed";
    size_t nWritten = 0;
    // write may take fewer bytes than asked, so the loop continues from where it stopped; on an
    // error it stops, and the shorter file gives a digest that will not match.
    while (nWritten < bytes.size())
    {
        const ssize_t n = write(nFd, bytes.data() + nWritten, bytes.size() - nWritten);
        if (n <= 0)
            break;
        nWritten += static_cast<size_t>(n);
    }
    close(nFd);
    const std::string szCommand = std::string("md5sum ") + szPath;
    std::string szResult;
    if (FILE* pPipe = popen(szCommand.c_str(), "r"))
    {
        char szLine[256] = {0};
        if (std::fgets(szLine, sizeof(szLine), pPipe) != nullptr)
            szResult.assign(szLine, strnlen(szLine, 32));
        pclose(pPipe);
    }
    unlink(szPath);
    return szResult;
}

}  // namespace

TEST(Md5, MatchesTheReferenceVectors)
{
    struct SCase
    {
        const char* szInput;
        const char* szDigest;
    };
    const SCase cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(Digest(c.szInput), c.szDigest) << "input \"" << c.szInput << "\"";
}

TEST(Md5, MatchesSystemDigestAroundPaddingAndBlockBoundaries)
{
    // 55 bytes leave room for the length in the same block, 56 do not; 64
    // fills a block exactly. The neighbours of each and of the second block
    // catch off-by-one padding.
    const size_t lengths[] = {0, 1, 54, 55, 56, 57, 63, 64, 65, 70, 119, 120, 127, 128, 129, 1000, 4096, 65537};
    unsigned int nSeed = 1;
    for (size_t nLength : lengths)
    {
        // Each length gets its own seed, so no two cases hash the same prefix.
        const auto bytes = RandomBytes(nLength, nSeed++);
        EXPECT_EQ(Digest(bytes.data(), bytes.size()), SystemDigest(bytes)) << "length " << nLength;
    }
}

TEST(Md5, GivesTheSameDigestWhateverTheChunking)
{
    // 1031 bytes are 16 full blocks and 7 more, so every chunk size below leaves a short final
    // chunk and most make blocks straddle two calls.
    const auto bytes = RandomBytes(1031, 77);
    const std::string szWhole = Digest(bytes.data(), bytes.size());
    for (unsigned int nChunk : {1u, 3u, 31u, 32u, 55u, 56u, 63u, 64u, 65u, 200u})
    {
        MD5_CTX context;
        md5_begin(&context);
        for (size_t nOffset = 0; nOffset < bytes.size(); nOffset += nChunk)
        {
            // The last chunk is cut to what remains; with chunk 200, the sixth call hashes 1031 -
            // 1000 = 31 bytes.
            const size_t n = std::min<size_t>(nChunk, bytes.size() - nOffset);
            md5_data(&context, bytes.data() + nOffset, static_cast<unsigned int>(n));
        }
        char szText[KO_MD5_TEXT_SIZE];
        md5_finish(&context, szText);
        EXPECT_EQ(szWhole, szText) << "chunk " << nChunk;
    }
}

TEST(Md5, DigestTextIsLowercaseAndTerminated)
{
    char szText[40];
    std::memset(szText, 'x', sizeof(szText));
    md5_begin();
    md5_data("abc", 3);
    md5_finish(szText);
    EXPECT_EQ(szText[32], '\0');
    // The 'x' still at index 33 shows md5_finish wrote 32 characters and a terminator and nothing
    // beyond them.
    EXPECT_EQ(szText[33], 'x');
    EXPECT_STREQ(szText, "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, DigestsOnTwoThreadsAtOnceDoNotDisturbEachOther)
{
    // The context-free forms are what the firmware updater used to rely on;
    // two threads interleaving them must still each get their own digest.
    const auto first = RandomBytes(20000, 5);
    const auto second = RandomBytes(20000, 6);
    const std::string szFirst = Digest(first.data(), first.size());
    const std::string szSecond = Digest(second.data(), second.size());

    auto run = [](const std::vector<unsigned char>& bytes, std::string* pOut) {
        for (int nRound = 0; nRound < 20; ++nRound)
        {
            md5_begin();
            for (size_t nOffset = 0; nOffset < bytes.size(); nOffset += 32)
                md5_data(bytes.data() + nOffset, static_cast<unsigned int>(std::min<size_t>(32, bytes.size() - nOffset)));
            char szText[KO_MD5_TEXT_SIZE];
            md5_finish(szText);
            // Any round that differs from the first replaces the result with a text that cannot
            // equal a digest, so a single disturbed round fails the test.
            if (nRound == 0 || *pOut == szText)
                *pOut = szText;
            else
                *pOut = "changed between rounds";
        }
    };
    std::string szGotFirst;
    std::string szGotSecond;
    std::thread threadFirst(run, std::cref(first), &szGotFirst);
    std::thread threadSecond(run, std::cref(second), &szGotSecond);
    threadFirst.join();
    threadSecond.join();
    EXPECT_EQ(szGotFirst, szFirst);
    EXPECT_EQ(szGotSecond, szSecond);
}
