#include "KoRobotStringUtils.h"

#include <cstring>

namespace
{

// "00".."ff" once, so that a byte costs one look-up and not one formatted
// print; the text is the same as "%02x" gives.
struct SKoHexTable
{
    // Two digits and the blank that follows every byte but the last.
    char szTriples[256][4];
    SKoHexTable()
    {
        const char* szDigits = "0123456789abcdef";
        for (int i = 0; i < 256; ++i)
        {
            szTriples[i][0] = szDigits[i >> 4];
            szTriples[i][1] = szDigits[i & 0xF];
            szTriples[i][2] = ' ';
            szTriples[i][3] = '\0';
        }
    }
};

const SKoHexTable s_sHexTable;

const size_t KO_SPLIT_TOKEN_MAX = 255;

int _HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

namespace KoRobotStringUtils
{

std::string Hex2String(const unsigned char* pData, unsigned int nCount)
{
    std::string strText;
    if (pData == nullptr || nCount == 0)
        return strText;

    strText.resize(static_cast<size_t>(nCount) * 3 - 1);
    char* p = &strText[0];
    const unsigned int nLast = nCount - 1;
    // One 4-byte store per byte: its fourth byte is overwritten by the next
    // byte's digits, and for the byte before the last it lands on the last
    // byte's first digit, still inside the text.
    for (unsigned int i = 0; i < nLast; ++i)
    {
        std::memcpy(p, s_sHexTable.szTriples[pData[i]], 4);
        p += 3;
    }
    std::memcpy(p, s_sHexTable.szTriples[pData[nLast]], 2);
    return strText;
}

std::string Dec2String(const unsigned char* pData, unsigned int nCount)
{
    std::string strText;
    if (pData == nullptr || nCount == 0)
        return strText;

    strText.reserve(static_cast<size_t>(nCount) * 4);
    for (unsigned int i = 0; i < nCount; ++i)
    {
        const unsigned int n = pData[i];
        if (n >= 100)
            strText.push_back(static_cast<char>('0' + n / 100));
        strText.push_back(static_cast<char>('0' + n / 10 % 10));
        strText.push_back(static_cast<char>('0' + n % 10));
        if (i + 1 < nCount)
            strText.push_back(' ');
    }
    return strText;
}

int String2Hex(const char* szText, unsigned char* pOut)
{
    if (szText == nullptr)
        return 0;

    unsigned int nValue = 0;
    int nBytes = 0;
    int nDigits = 0;
    for (const char* p = szText; *p != '\0'; ++p)
    {
        if (nDigits >= 3)
            return -1;
        const int nDigit = _HexDigit(*p);
        if (nDigit >= 0)
        {
            ++nDigits;
            nValue = ((nValue << 4) | static_cast<unsigned int>(nDigit)) & 0xFF;
        }
        else if (*p == ' ')
        {
            if (nDigits > 0)
            {
                if (pOut != nullptr)
                    *pOut++ = static_cast<unsigned char>(nValue);
                ++nBytes;
                nDigits = 0;
            }
            nValue = 0;
        }
        else
        {
            return -1;
        }
    }
    if (nDigits >= 3)
        return -1;
    if (nDigits > 0)
    {
        if (pOut != nullptr)
            *pOut = static_cast<unsigned char>(nValue);
        ++nBytes;
    }
    return nBytes;
}

int SplitString(const char* szText, char chSeparator, std::vector<std::string>& vecTokens)
{
    if (szText == nullptr)
        return -1;

    const char* p = szText;
    while (*p != '\0')
    {
        if (chSeparator != '\0' && *p == chSeparator)
        {
            ++p;
            continue;
        }
        const char* pStart = p;
        while (*p != '\0' && (chSeparator == '\0' || *p != chSeparator))
            ++p;
        const size_t nLen = static_cast<size_t>(p - pStart);
        vecTokens.emplace_back(pStart, nLen < KO_SPLIT_TOKEN_MAX ? nLen : KO_SPLIT_TOKEN_MAX);
    }
    return static_cast<int>(vecTokens.size());
}

} // namespace KoRobotStringUtils
