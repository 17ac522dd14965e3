/*
 * Tests the codec's Base64 encoder and decoder: known vectors in both directions, random round
 * trips at every length up to 3000 bytes, partial output and -1 on characters outside the
 * alphabet, and skipping of line breaks, spaces and tabs. Encoder output is checked against a
 * second encoder, _ReferenceEncode, that works bit by bit. Decoder calls get text copied into a
 * vector that ends at its terminator, and their output buffers are prefilled so bytes written past
 * the returned count show.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "KoRobotTextCodec.h"

namespace
{

// A second encoder that walks the input bit by bit, so that a fault in the
// codec's tables does not repeat here.
std::string _ReferenceEncode(const std::vector<unsigned char>& vecData)
{
    const char* szAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string strOut;
    const size_t nBits = vecData.size() * 8;
    for (size_t nBit = 0; nBit < nBits; nBit += 6)
    {
        int nValue = 0;
        for (size_t k = 0; k < 6; ++k)
        {
            const size_t b = nBit + k;
            // Bits are taken most significant first, and bits past the end read as zero. For "f"
            // (0x66 = 01100110) the first six bits give 25, 'Z', and the next two plus four zeros
            // give 32, 'g'.
            const int nOne = b < nBits ? (vecData[b / 8] >> (7 - b % 8)) & 1 : 0;
            nValue = (nValue << 1) | nOne;
        }
        strOut.push_back(szAlphabet[nValue]);
    }
    // Pads to a whole group of four, so "f" becomes "Zg==".
    while (strOut.size() % 4 != 0)
        strOut.push_back('=');
    return strOut;
}

std::string _Encode(const std::vector<unsigned char>& vecData)
{
    // Sized past the encoded length and filled with '#'. For 4 bytes this is 12 chars against the
    // 8 needed, so a write of a terminator or an extra char at index n shows up.
    std::string strOut(vecData.size() / 3 * 4 + 8, '#');
    const int n = KoRobotTextCodec::Base64Encode(vecData.data(), static_cast<int>(vecData.size()), &strOut[0]);
    EXPECT_EQ('#', strOut[static_cast<size_t>(n)]);
    strOut.resize(static_cast<size_t>(n));
    return strOut;
}

} // namespace

TEST(TextCodec, MatchesRfc4648Vectors)
{
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& v : vectors)
    {
        SCOPED_TRACE(v.first);
        // Copies the text without its terminator, so the empty vector yields an empty byte vector.
        const std::vector<unsigned char> vecData(v.first, v.first + std::strlen(v.first));
        EXPECT_EQ(v.second, _Encode(vecData));

        // Filled with 0xEE so that the check at index vecData.size() catches any byte written past
        // the decoded length.
        std::vector<unsigned char> vecOut(16, 0xEE);
        const int n = KoRobotTextCodec::Base64Decode(v.second, vecOut.data());
        ASSERT_EQ(static_cast<int>(vecData.size()), n);
        EXPECT_TRUE(std::equal(vecData.begin(), vecData.end(), vecOut.begin()));
        EXPECT_EQ(0xEE, vecOut[vecData.size()]);
    }
}

TEST(TextCodec, RoundTripsEveryLengthUpToThreeThousand)
{
    // A fixed seed makes a failing length reproducible.
    std::mt19937 rng(11);
    std::vector<unsigned char> vecData;
    for (size_t nLen = 0; nLen <= 3000; ++nLen)
    {
        vecData.resize(nLen);
        for (unsigned char& by : vecData)
            by = static_cast<unsigned char>(rng());
        const std::string strText = _Encode(vecData);
        ASSERT_EQ(_ReferenceEncode(vecData), strText) << "length " << nLen;

        // The text sits at the very end of its own allocation, so reading
        // past the terminator shows under the address sanitizer.
        std::vector<char> vecText(strText.begin(), strText.end());
        vecText.push_back('\0');
        // The extra byte keeps the buffer non-empty at length zero; it is dropped before the
        // comparison.
        std::vector<unsigned char> vecOut(nLen + 1);
        ASSERT_EQ(static_cast<int>(nLen), KoRobotTextCodec::Base64Decode(vecText.data(), vecOut.data()))
            << "length " << nLen;
        vecOut.resize(nLen);
        ASSERT_EQ(vecData, vecOut) << "length " << nLen;
    }
    // A negative length yields 0 even with a null output buffer.
    EXPECT_EQ(0, KoRobotTextCodec::Base64Encode(vecData.data(), -4, nullptr));
}

TEST(TextCodec, DecodeRefusesCharactersOutsideTheAlphabet)
{
    struct SCase
    {
        const char* szText;
        int nResult;
        const char* szBytes;
    };
    // szBytes is compared as a prefix only, so an empty string asserts nothing about the output.
    const SCase cases[] = {
        {"Zm9v!A==", -1, "foo"},   // bytes of the good groups before the fault stay
        {"Zm9v.Zm9v", -1, "foo"},
        {"Zm9v\vZm9v", -1, "foo"},  // blanks other than space and tab are faults too
        {"Zm9v\fZm9v", -1, "foo"},
        {"Zm 9v-", -1, ""},
        {"Zg =A", -1, ""},
        {"Z\n", -1, ""},
        {"Zg=A", -1, ""},
        {"Z===", -1, ""},
        {"=AAA", -1, ""},
        {"Zm9-", -1, ""},
        {"Z", -1, ""},
        {"Zm9vZ", -1, "foo"},
        {"Zg", 1, "f"},           // an unpadded tail still decodes
        {"Zm8", 2, "fo"},
        {"Zg==Zm9v", 1, "f"},     // padding ends the text
        {"Zg==!", 1, "f"},
        {"", 0, ""},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szText);
        // The copy includes the terminator, so reading past it shows under the address sanitizer.
        std::vector<char> vecText(c.szText, c.szText + std::strlen(c.szText) + 1);
        unsigned char byOut[16] = {};
        EXPECT_EQ(c.nResult, KoRobotTextCodec::Base64Decode(vecText.data(), byOut));
        EXPECT_EQ(0, std::memcmp(c.szBytes, byOut, std::strlen(c.szBytes)));
    }
    // Null text with a null output buffer yields 0.
    EXPECT_EQ(0, KoRobotTextCodec::Base64Decode(nullptr, nullptr));
}

TEST(TextCodec, DecodePassesOverLineBreaksAndBlanks)
{
    // Wrapped into 76-column lines as mail does (CR LF) and as PEM-like
    // files do (LF), indented as pretty-printed JSON does.
    std::vector<unsigned char> vecData(200);
    for (size_t i = 0; i < vecData.size(); ++i)
        vecData[i] = static_cast<unsigned char>(i * 37 + 11);
    const std::string strPlain = _Encode(vecData);
    // 200 bytes encode to 268 chars, so wrapping gives lines of 76, 76, 76 and 40.
    ASSERT_GT(strPlain.size(), 76u * 3);
    const auto Wrap = [&](const std::string& strBreak, const std::string& strIndent) {
        std::string strOut;
        for (size_t i = 0; i < strPlain.size(); i += 76)
            strOut += strIndent + strPlain.substr(i, 76) + strBreak;
        return strOut;
    };
    const std::string strDataText(vecData.begin(), vecData.end());

    struct SCase
    {
        const char* szWhat;
        std::string strText;
        std::string strBytes;
    };
    const SCase cases[] = {
        {"76 columns, CR LF", Wrap("\r\n", ""), strDataText},
        {"76 columns, LF", Wrap("\n", ""), strDataText},
        {"indented lines", Wrap("\n", "\t  "), strDataText},
        {"inside a group", "Zm\r\n9v\tYm E=", "fooba"},
        {"around padding", "Zm9vYg\n=\n=\n", "foob"},
        {"before and after", " \t\r\nZm9v\r\n \t", "foo"},
        {"unpadded tail over a break", "Zm9v\nYm\nE", "fooba"},
        {"blanks only", " \r\n\t", ""},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szWhat);
        std::vector<char> vecText(c.strText.begin(), c.strText.end());
        vecText.push_back('\0');
        // The text is always longer than its decoded bytes, so this leaves room plus a sentinel at
        // index n.
        std::vector<unsigned char> vecOut(c.strText.size() + 1, 0xEE);
        const int n = KoRobotTextCodec::Base64Decode(vecText.data(), vecOut.data());
        ASSERT_EQ(static_cast<int>(c.strBytes.size()), n);
        EXPECT_EQ(c.strBytes, std::string(vecOut.begin(), vecOut.begin() + n));
        EXPECT_EQ(0xEE, vecOut[static_cast<size_t>(n)]);
    }
}
