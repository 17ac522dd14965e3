#include "KoRobotTextCodec.h"

#include <climits>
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

// One table per place in a group, each value already shifted to its place,
// so a group costs four look-ups and three ORs. A character outside the
// alphabet carries bit 24 in every table, which no valid group sets.
const uint32_t KO_BASE64_BAD = 0x01000000u;

struct SKoBase64DecodeTables
{
    uint32_t nPlace[4][256];
    SKoBase64DecodeTables()
    {
        for (int k = 0; k < 4; ++k)
            for (int i = 0; i < 256; ++i)
                nPlace[k][i] = KO_BASE64_BAD;
        for (uint32_t i = 0; i < 64; ++i)
        {
            const unsigned char c = static_cast<unsigned char>(s_szAlphabet[i]);
            nPlace[0][c] = i << 18;
            nPlace[1][c] = i << 12;
            nPlace[2][c] = i << 6;
            nPlace[3][c] = i;
        }
    }
};

const SKoBase64PairTable s_sPairTable;
const SKoBase64DecodeTables s_sDecode;

// The 6-bit value of c, or KO_BASE64_BAD.
inline uint32_t _Value(char c)
{
    return s_sDecode.nPlace[3][static_cast<unsigned char>(c)];
}

} // namespace

namespace KoRobotTextCodec
{

int Base64Encode(const unsigned char* pData, int nLength, char* szOut)
{
    if (pData == nullptr || szOut == nullptr || nLength <= 0)
        return 0;
    // The count of characters must fit the int that reports it.
    if (nLength > INT_MAX / 4 * 3)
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
    if (nLen / 4 * 3 + 2 > static_cast<size_t>(INT_MAX))
        return -1;
    const size_t nWhole = nLen / 4 * 4;
    unsigned char* p = pOut;

    // Unbroken text decodes four characters at a time; the first group that
    // holds anything else (a line break, padding, a stray character) hands
    // the rest of the text to the careful loop below.
    size_t i = 0;
    for (; i < nWhole; i += 4)
    {
        const unsigned char* t = reinterpret_cast<const unsigned char*>(szText + i);
        const uint32_t n = s_sDecode.nPlace[0][t[0]] | s_sDecode.nPlace[1][t[1]] | s_sDecode.nPlace[2][t[2]] |
                           s_sDecode.nPlace[3][t[3]];
        if (n & KO_BASE64_BAD)
            break;
        p[0] = static_cast<unsigned char>(n >> 16);
        p[1] = static_cast<unsigned char>(n >> 8);
        p[2] = static_cast<unsigned char>(n);
        p += 3;
    }

    // Mail, PEM-like files and pretty-printed JSON wrap Base64 into lines and
    // indent it: blanks and line breaks carry nothing and are passed over
    // wherever they stand. Any other character outside the alphabet is a
    // fault.
    char cGroup[4];
    size_t nHeld = 0;
    for (; i < nLen; ++i)
    {
        const char c = szText[i];
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t')
            continue;
        cGroup[nHeld++] = c;
        if (nHeld < 4)
            continue;
        nHeld = 0;
        const uint32_t a = _Value(cGroup[0]);
        const uint32_t b = _Value(cGroup[1]);
        const uint32_t d = _Value(cGroup[2]);
        if ((a | b) & KO_BASE64_BAD)
            return -1;
        // A group with padding ends the text.
        if (cGroup[2] == '=')
        {
            if (cGroup[3] != '=')
                return -1;
            *p++ = static_cast<unsigned char>((a << 2) | (b >> 4));
            return static_cast<int>(p - pOut);
        }
        if (d & KO_BASE64_BAD)
            return -1;
        if (cGroup[3] == '=')
        {
            *p++ = static_cast<unsigned char>((a << 2) | (b >> 4));
            *p++ = static_cast<unsigned char>((b << 4) | (d >> 2));
            return static_cast<int>(p - pOut);
        }
        const uint32_t e = _Value(cGroup[3]);
        if (e & KO_BASE64_BAD)
            return -1;
        *p++ = static_cast<unsigned char>((a << 2) | (b >> 4));
        *p++ = static_cast<unsigned char>((b << 4) | (d >> 2));
        *p++ = static_cast<unsigned char>((d << 6) | e);
    }

    // An unpadded tail: two or three characters carry one or two bytes.
    if (nHeld == 1)
        return -1;
    if (nHeld >= 2)
    {
        const uint32_t a = _Value(cGroup[0]);
        const uint32_t b = _Value(cGroup[1]);
        const uint32_t d = nHeld == 3 ? _Value(cGroup[2]) : 0;
        if ((a | b | d) & KO_BASE64_BAD)
            return -1;
        *p++ = static_cast<unsigned char>((a << 2) | (b >> 4));
        if (nHeld == 3)
            *p++ = static_cast<unsigned char>((b << 4) | (d >> 2));
    }
    return static_cast<int>(p - pOut);
}

} // namespace KoRobotTextCodec
