/*
 * Tests the kernel's string helpers: rendering bytes as hex or decimal text, parsing
 * blank-separated hex groups, splitting on a separator, converting between two code pages, and
 * narrowing wide text through the current locale. The same executable also checks that _kosprintf
 * never writes past the size it is given, and that Rad2Angle is a single multiplication. Expected
 * results are computed independently (snprintf, fixed byte pairs) rather than by calling the
 * helpers themselves.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KoRobotGeometryUtils.h"
#include "KoRobotKernelPrint.h"
#include "KoRobotStringUtils.h"

TEST(StringUtils, HexAndDecTextMatchFormattedPrintForEveryByte)
{
    std::vector<unsigned char> vecAll(256);
    for (int i = 0; i < 256; ++i)
        vecAll[i] = static_cast<unsigned char>(i);

    std::string strHex;
    std::string strDec;
    char szPiece[16];
    for (int i = 0; i < 256; ++i)
    {
        // Each byte becomes two lowercase hex digits and a space, except after the last byte, so
        // 256 bytes give 3 * 256 - 1 = 767 characters.
        std::snprintf(szPiece, sizeof(szPiece), i < 255 ? "%02x " : "%02x", i);
        strHex += szPiece;
        // %02d pads only up to two digits, so 5 gives "05" while 200 stays "200", as the byDec
        // case also shows.
        std::snprintf(szPiece, sizeof(szPiece), i < 255 ? "%02d " : "%02d", i);
        strDec += szPiece;
    }
    EXPECT_EQ(strHex, KoRobotStringUtils::Hex2String(vecAll.data(), 256));
    EXPECT_EQ(strDec, KoRobotStringUtils::Dec2String(vecAll.data(), 256));
    // Every short length, where the text's end is closest to the stores.
    for (unsigned int n = 1; n < 40; ++n)
        EXPECT_EQ(strHex.substr(0, 3 * n - 1), KoRobotStringUtils::Hex2String(vecAll.data(), n)) << n;

    const unsigned char byOne[] = {0x0B};
    EXPECT_EQ("0b", KoRobotStringUtils::Hex2String(byOne, 1));
    // A zero length yields an empty string even when the pointer is valid.
    EXPECT_EQ("", KoRobotStringUtils::Hex2String(byOne, 0));
    const unsigned char byDec[] = {5, 200};
    EXPECT_EQ("05 200", KoRobotStringUtils::Dec2String(byDec, 2));
    EXPECT_EQ("", KoRobotStringUtils::Dec2String(byDec, 0));
}

TEST(StringUtils, String2HexParsesBlankSeparatedGroupsAndRefusesTheRest)
{
    // nResult is the number of bytes parsed, or -1 on refusal; vecStored holds the bytes expected
    // to be written before the parser stops.
    struct SCase
    {
        const char* szText;
        int nResult;
        std::vector<unsigned char> vecStored;
    };
    // Groups are one or two hex digits in either case, separated by one or more spaces, and "7"
    // means 0x07. On refusal, bytes from earlier good groups stay written: "12 345" stores 0x12
    // and then fails on the three-digit group.
    const SCase cases[] = {
        {"0a ff 7", 3, {0x0A, 0xFF, 0x07}},
        {"", 0, {}},
        {"  01   02  ", 2, {0x01, 0x02}},
        {"AB cD", 2, {0xAB, 0xCD}},
        {"12 345", -1, {0x12}},
        {"1 23 4g", -1, {0x01, 0x23}},
        {"0x12", -1, {}},
        {"12,34", -1, {}},
        {"12\t34", -1, {}},
        {"123", -1, {}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szText);
        // The 0xEE fill lets the check on vecOut[size] catch a write one byte past the last
        // expected one.
        std::vector<unsigned char> vecOut(16, 0xEE);
        EXPECT_EQ(c.nResult, KoRobotStringUtils::String2Hex(c.szText, vecOut.data()));
        const std::vector<unsigned char> vecHead(vecOut.begin(), vecOut.begin() + c.vecStored.size());
        EXPECT_EQ(c.vecStored, vecHead);
        EXPECT_EQ(0xEE, vecOut[c.vecStored.size()]);
        // Counting alone gives the same answer and writes nothing.
        EXPECT_EQ(c.nResult, KoRobotStringUtils::String2Hex(c.szText, nullptr));
    }
}

TEST(StringUtils, SplitStringAppendsNonEmptyRunsAndCutsLongTokens)
{
    std::vector<std::string> vecTokens = {"old"};
    // The result is the vector's size after appending (old + a + b = 3), not the two new tokens;
    // empty runs between separators are skipped.
    EXPECT_EQ(3, KoRobotStringUtils::SplitString(";a;;b;", ';', vecTokens));
    EXPECT_EQ((std::vector<std::string>{"old", "a", "b"}), vecTokens);

    // A null text returns -1 and leaves the existing tokens in place.
    EXPECT_EQ(-1, KoRobotStringUtils::SplitString(nullptr, ';', vecTokens));
    EXPECT_EQ(3u, vecTokens.size());

    std::vector<std::string> vecWhole;
    // With '\0' as the separator, the whole text is kept as a single token.
    EXPECT_EQ(1, KoRobotStringUtils::SplitString("a;b", '\0', vecWhole));
    EXPECT_EQ("a;b", vecWhole[0]);

    const std::string strLong(1000, 'x');
    std::vector<std::string> vecLong;
    // The 1000-character token is cut to 255 characters, and the rest of it is discarded rather
    // than carried into the next token, which is still "y".
    EXPECT_EQ(2, KoRobotStringUtils::SplitString((strLong + ",y").c_str(), ',', vecLong));
    EXPECT_EQ(std::string(255, 'x'), vecLong[0]);
    EXPECT_EQ("y", vecLong[1]);
}

// Expected bytes come from a second converter (Python's codecs), baked in.
TEST(StringUtils, CodePageConversionsMatchAnIndependentConverter)
{
    struct SCase
    {
        const char* szGbk;
        const char* szUtf8;
    };
    // Each pair must convert in both directions byte for byte; the last case checks that text
    // valid in both encodings passes through unchanged.
    const SCase cases[] = {
        {"\xc4\xe3\xba\xc3", "\xe4\xbd\xa0\xe5\xa5\xbd"},
        {"\xbb\xfa\xc6\xf7\xc8\xcb\xca\xd6\xb1\xdb\x20\x61\x72\x6d\x2d\x37",
         "\xe6\x9c\xba\xe5\x99\xa8\xe4\xba\xba\xe6\x89\x8b\xe8\x87\x82\x20\x61\x72\x6d\x2d\x37"},
        {"\xa6\xb8\xa1\xd6\xd6\xd0\xce\xc4", "\xce\xa9\xe2\x89\x88\xe4\xb8\xad\xe6\x96\x87"},
        {"\xc8\xd5\xb1\xbe\xd5\x5a\xa5\xc6\xa5\xad\xa5\xb9\xa5\xc8",
         "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88"},
        {"abc", "abc"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szUtf8);
        EXPECT_EQ(c.szUtf8, KoRobotStringUtils::GbkToUtf8(c.szGbk));
        EXPECT_EQ(c.szGbk, KoRobotStringUtils::UtfToGbk(c.szUtf8));
    }

    // A null input gives an empty string in both directions.
    EXPECT_EQ("", KoRobotStringUtils::GbkToUtf8(nullptr));
    EXPECT_EQ("", KoRobotStringUtils::UtfToGbk(nullptr));
    EXPECT_EQ("", KoRobotStringUtils::UtfToGbk(""));

    // What the target lacks, and bytes that are broken in the source,
    // become '?' and the rest of the text still converts.
    EXPECT_EQ("a?b", KoRobotStringUtils::UtfToGbk("a\xf0\x9f\x98\x80" "b"));
    EXPECT_EQ("?a", KoRobotStringUtils::UtfToGbk("\xff" "a"));
    // A lead byte cut off by the end of the text still yields a single '?'.
    EXPECT_EQ("a?", KoRobotStringUtils::GbkToUtf8("a\x81"));
    EXPECT_EQ("?A", KoRobotStringUtils::GbkToUtf8("\xff" "A"));
}

TEST(StringUtils, WideTextFollowsTheLocaleEncoding)
{
    // The previous locale name is copied because the pointer setlocale returns may be overwritten
    // by the next setlocale call.
    const std::string strSaved = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(nullptr, std::setlocale(LC_CTYPE, "C.UTF-8"));
    EXPECT_EQ("\xe4\xbd\xa0\xe5\xa5\xbd arm", KoRobotStringUtils::WStringToString(L"\u4f60\u597d arm"));
    // Under the "C" locale, a character that cannot be represented becomes '?', and its neighbours
    // still convert.
    ASSERT_NE(nullptr, std::setlocale(LC_CTYPE, "C"));
    EXPECT_EQ("a?b", KoRobotStringUtils::WStringToString(L"a\u4f60b"));
    std::setlocale(LC_CTYPE, strSaved.c_str());

    EXPECT_EQ("", KoRobotStringUtils::WStringToString(nullptr));
    EXPECT_EQ("", KoRobotStringUtils::WStringToString(L""));
}

TEST(KernelPrint, WritesWithinTheSizeOrNothing)
{
    char szBuffer[32];
    std::memset(szBuffer, 'Z', sizeof(szBuffer));
    // Output that does not fit leaves an empty string rather than a truncated one, and nothing is
    // written beyond the 16 bytes.
    _kosprintf(szBuffer, 16, "%s", "01234567890123456789");
    EXPECT_STREQ("", szBuffer);
    EXPECT_EQ('Z', szBuffer[16]);

    _kosprintf(szBuffer, 16, "%s", "012345678901234");
    EXPECT_STREQ("012345678901234", szBuffer);
    // Sixteen characters need 17 bytes with the terminator, so this just fails to fit, whereas the
    // 15 characters above fit.
    _kosprintf(szBuffer, 16, "%s", "0123456789012345");
    EXPECT_STREQ("", szBuffer);

    std::memset(szBuffer, 'Z', sizeof(szBuffer));
    // A zero size writes nothing at all, not even a terminator.
    _kosprintf(szBuffer, 0, "%d", 7);
    EXPECT_EQ('Z', szBuffer[0]);
    // A null buffer is only exercised for not crashing; there is nothing to inspect.
    _kosprintf(nullptr, 16, "%d", 7);
    _kosprintf(szBuffer, 16, "%03d|%s", 7, "x");
    EXPECT_STREQ("007|x", szBuffer);
}

TEST(GeometryUtils, Rad2AngleMultipliesOnce)
{
    // Exact equality holds only if the result is one product of the argument with a fixed
    // constant; a different order of operations would round to a different double.
    EXPECT_EQ(180.00000000000003, KoRobotGeometryUtils::Rad2Angle(3.1415926));
    EXPECT_EQ(3.1415926f * 57.29578f, KoRobotGeometryUtils::Rad2Angle(3.1415926f));
    // No folding into a range.
    EXPECT_EQ(-720.0 * 57.29578049044297, KoRobotGeometryUtils::Rad2Angle(-720.0));
}
