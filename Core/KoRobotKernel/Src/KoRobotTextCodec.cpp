#include "KoRobotTextCodec.h"

#include <cstdint>
#include <cstring>

namespace
{

const char s_szAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: one table look-up serves half a
// group, which keeps encoding close to memory speed.
struct SKoBase64PairTable
{
    char szPairs[4096][2];
    SKoBase64PairTable()
    {
        for (int i = 0; i < 4096; ++i)
        {
            szPairs[i][0] = s_szAlphabet[i >> 6];
            szPairs[i][1] = s_szAlphabet[i & 0x3F];
        }
    }
};

const uint8_t KO_BASE64_INVALID = 0xFF;

struct SKoBase64DecodeTable
{
    uint8_t byValues[256];
    SKoBase64DecodeTable()
    {
        std::memset(byValues, KO_BASE64_INVALID, sizeof(byValues));
        for (int i = 0; i < 64; ++i)
            byValues[static_cast<unsigned char>(s_szAlphabet[i])] = static_cast<uint8_t>(i);
    }
};

const SKoBase64PairTable s_sPairTable;
const SKoBase64DecodeTable s_sDecodeTable;

inline uint32_t _Value(char c)
{
    return s_sDecodeTable.byValues[static_cast<unsigned char>(c)];
}

} // namespace

namespace KoRobotTextCodec
{

int Base64Encode(const unsigned char* pData, int nLength, char* szOut)
{
    if (pData == nullptr || szOut == nullptr || nLength <= 0)
        return 0;

    const size_t nLen = static_cast<size_t>(nLength);
    const size_t nWhole = nLen / 3 * 3;
    char* pOut = szOut;
    size_t i = 0;
    for (; i < nWhole; i += 3)
    {
        const uint32_t n = (static_cast<uint32_t>(pData[i]) << 16) | (static_cast<uint32_t>(pData[i + 1]) << 8) |
                           pData[i + 2];
        std::memcpy(pOut, s_sPairTable.szPairs[n >> 12], 2);
        std::memcpy(pOut + 2, s_sPairTable.szPairs[n & 0xFFF], 2);
        pOut += 4;
    }

    const size_t nRest = nLen - nWhole;
    if (nRest > 0)
    {
        uint32_t n = static_cast<uint32_t>(pData[i]) << 16;
        if (nRest == 2)
            n |= static_cast<uint32_t>(pData[i + 1]) << 8;
        pOut[0] = s_szAlphabet[(n >> 18) & 0x3F];
        pOut[1] = s_szAlphabet[(n >> 12) & 0x3F];
        pOut[2] = nRest == 2 ? s_szAlphabet[(n >> 6) & 0x3F] : '=';
        pOut[3] = '=';
        pOut += 4;
    }
    return static_cast<int>(pOut - szOut);
}

int Base64Decode(const char* szText, unsigned char* pOut)
{
    if (szText == nullptr || pOut == nullptr)
        return 0;

    // Measuring first lets the loop over whole groups run without a test for
    // the terminator in every character, and never reads past it.
    const size_t nLen = std::strlen(szText);
    const size_t nWhole = nLen / 4 * 4;
    unsigned char* p = pOut;

    for (size_t i = 0; i < nWhole; i += 4)
    {
        const uint32_t a = _Value(szText[i]);
        const uint32_t b = _Value(szText[i + 1]);
        const uint32_t c = _Value(szText[i + 2]);
        const uint32_t d = _Value(szText[i + 3]);
        if (((a | b | c | d) & 0x80) == 0)
        {
            const uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
            p[0] = static_cast<unsigned char>(n >> 16);
            p[1] = static_cast<unsigned char>(n >> 8);
            p[2] = static_cast<unsigned char>(n);
            p += 3;
            continue;
        }

        // A group with padding ends the text; anything else here is a
        // character outside the alphabet.
        if ((a | b) & 0x80)
            return -1;
        if (szText[i + 2] == '=')
        {
            if (szText[i + 3] != '=')
                return -1;
            *p++ = static_cast<unsigned char>((a << 2) | (b >> 4));
            return static_cast<int>(p - pOut);
        }
        if (c & 0x80)
            return -1;
        if (szText[i + 3] == '=')
        {
            *p++ = static_cast<unsigned char>((a << 2) | (b >> 4));
            *p++ = static_cast<unsigned char>((b << 4) | (c >> 2));
            return static_cast<int>(p - pOut);
        }
        return -1;
    }

    // An unpadded tail: two or three characters carry one or two bytes.
    const size_t nRest = nLen - nWhole;
    if (nRest == 1)
        return -1;
    if (nRest >= 2)
    {
        const char* t = szText + nWhole;
        const uint32_t a = _Value(t[0]);
        const uint32_t b = _Value(t[1]);
        const uint32_t c = nRest == 3 ? _Value(t[2]) : 0;
        if ((a | b | c) & 0x80)
            return -1;
        *p++ = static_cast<unsigned char>((a << 2) | (b >> 4));
        if (nRest == 3)
            *p++ = static_cast<unsigned char>((b << 4) | (c >> 2));
    }
    return static_cast<int>(p - pOut);
}

} // namespace KoRobotTextCodec
