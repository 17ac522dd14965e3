/*
 * Converts text on Windows by decoding it to UTF-16 and encoding it again. GbkToUtf8 and UtfToGbk
 * pass through the ANSI code page CP_ACP, and WStringToString encodes into the OEM code page. Each
 * step first asks the platform for the size it needs, then converts into a buffer of that size. A
 * null or empty text, or any failed step, gives the empty text.
 */
#include "KoRobotStringUtils.h"

#include <climits>
#include <cstring>
#include <cwchar>
#include <vector>

#include <windows.h>

namespace
{

// UTF-16 text of a multibyte text of code page nFrom, without its terminator.
std::vector<wchar_t> _ToWide(const char* szText, UINT nFrom)
{
    std::vector<wchar_t> vecWide;
    // A length of -1 makes the returned count include the terminator.
    const int nWide = MultiByteToWideChar(nFrom, 0, szText, -1, nullptr, 0);
    if (nWide <= 0)
        return vecWide;
    // One slot more than asked for, so the text stays terminated for wcslen.
    vecWide.assign(static_cast<size_t>(nWide) + 1, L'\0');
    if (MultiByteToWideChar(nFrom, 0, szText, -1, vecWide.data(), nWide) <= 0)
        vecWide.clear();
    return vecWide;
}

// A wide text of nLength characters in code page nTo; characters the code
// page cannot hold become its default character.
std::string _FromWide(const wchar_t* pWide, int nLength, UINT nTo)
{
    std::string strOut;
    if (nLength <= 0)
        return strOut;
    const int nBytes = WideCharToMultiByte(nTo, 0, pWide, nLength, nullptr, 0, nullptr, nullptr);
    if (nBytes <= 0)
        return strOut;
    strOut.assign(static_cast<size_t>(nBytes), '\0');
    if (WideCharToMultiByte(nTo, 0, pWide, nLength, &strOut[0], nBytes, nullptr, nullptr) != nBytes)
        strOut.clear();
    return strOut;
}

std::string _Convert(const char* szText, UINT nFrom, UINT nTo)
{
    if (szText == nullptr || *szText == '\0')
        return std::string();
    const std::vector<wchar_t> vecWide = _ToWide(szText, nFrom);
    if (vecWide.empty())
        return std::string();
    const size_t nLength = std::wcslen(vecWide.data());
    // The platform takes an int length, so the count is clamped to INT_MAX.
    return _FromWide(vecWide.data(), nLength > INT_MAX ? INT_MAX : static_cast<int>(nLength), nTo);
}

} // namespace

namespace KoRobotStringUtils
{

std::string GbkToUtf8(const char* szText)
{
    return _Convert(szText, CP_ACP, CP_UTF8);
}

std::string UtfToGbk(const char* szText)
{
    return _Convert(szText, CP_UTF8, CP_ACP);
}

std::string WStringToString(const wchar_t* szText)
{
    if (szText == nullptr || *szText == L'\0')
        return std::string();
    const size_t nLength = std::wcslen(szText);
    return _FromWide(szText, nLength > INT_MAX ? INT_MAX : static_cast<int>(nLength), CP_OEMCP);
}

} // namespace KoRobotStringUtils
