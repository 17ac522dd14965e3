#include "KoRobotStringUtils.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>

#include <iconv.h>

namespace
{

enum EKoSourceCode
{
    eKoSourceGbk,
    eKoSourceUtf8,
};

// Bytes of the source sequence that cannot be converted at p: a character
// the target lacks is skipped whole, a broken sequence by its lead byte.
size_t _SkipLength(EKoSourceCode eSource, const unsigned char* p, size_t nLeft)
{
    if (eSource == eKoSourceGbk)
    {
        if (nLeft >= 2 && p[0] >= 0x81 && p[0] <= 0xFE && p[1] >= 0x40 && p[1] <= 0xFE && p[1] != 0x7F)
            return 2;
        return 1;
    }
    size_t nLen = 1;
    if ((p[0] & 0xE0) == 0xC0)
        nLen = 2;
    else if ((p[0] & 0xF0) == 0xE0)
        nLen = 3;
    else if ((p[0] & 0xF8) == 0xF0)
        nLen = 4;
    size_t n = 1;
    while (n < nLen && n < nLeft && (p[n] & 0xC0) == 0x80)
        ++n;
    return n;
}

// Each call opens its own descriptor: a conversion descriptor keeps shift
// state and must not be shared between threads.
std::string _Convert(const char* szText, const char* szFrom, const char* szTo, EKoSourceCode eSource)
{
    std::string strOut;
    if (szText == nullptr || *szText == '\0')
        return strOut;

    iconv_t cd = iconv_open(szTo, szFrom);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return strOut;

    size_t nInLeft = std::strlen(szText);
    char* pIn = const_cast<char*>(szText);
    std::string strBuffer(nInLeft * 2 + 16, '\0');
    size_t nUsed = 0;

    while (nInLeft > 0)
    {
        char* pOut = &strBuffer[nUsed];
        size_t nOutLeft = strBuffer.size() - nUsed;
        const size_t nResult = iconv(cd, &pIn, &nInLeft, &pOut, &nOutLeft);
        nUsed = strBuffer.size() - nOutLeft;
        if (nResult != static_cast<size_t>(-1))
            break;

        if (errno == E2BIG)
        {
            strBuffer.resize(strBuffer.size() * 2);
            continue;
        }
        // A broken or unconvertible sequence becomes one '?', as the
        // platform's default character does elsewhere.
        if (nUsed == strBuffer.size())
            strBuffer.resize(strBuffer.size() * 2);
        strBuffer[nUsed++] = '?';
        if (errno == EINVAL)
            break;
        const size_t nSkip = _SkipLength(eSource, reinterpret_cast<const unsigned char*>(pIn), nInLeft);
        pIn += nSkip;
        nInLeft -= nSkip;
    }
    iconv_close(cd);

    strBuffer.resize(nUsed);
    return strBuffer;
}

} // namespace

namespace KoRobotStringUtils
{

std::string GbkToUtf8(const char* szText)
{
    return _Convert(szText, "GBK", "UTF-8", eKoSourceGbk);
}

std::string UtfToGbk(const char* szText)
{
    return _Convert(szText, "UTF-8", "GBK", eKoSourceUtf8);
}

std::string WStringToString(const wchar_t* szText)
{
    std::string strOut;
    if (szText == nullptr)
        return strOut;

    std::mbstate_t sState;
    std::memset(&sState, 0, sizeof(sState));
    char szChar[MB_LEN_MAX];
    for (const wchar_t* p = szText; *p != L'\0'; ++p)
    {
        const size_t n = std::wcrtomb(szChar, *p, &sState);
        if (n == static_cast<size_t>(-1))
        {
            std::memset(&sState, 0, sizeof(sState));
            strOut.push_back('?');
            continue;
        }
        strOut.append(szChar, n);
    }
    return strOut;
}

} // namespace KoRobotStringUtils
