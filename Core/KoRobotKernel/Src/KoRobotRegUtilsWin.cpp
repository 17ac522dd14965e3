/*
 * Reads and writes per-user registry values under HKEY_CURRENT_USER: the auto-start entry under
 * the Run key, and typed values under a key built from SOFTWARE and two caller parts. Each public
 * function checks its arguments first. It then opens or creates the key, does one set, delete or
 * query, and closes the handle before returning. Every failure is reported only as false.
 */
#include "KoRobotRegUtils.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <windows.h>

// The Run key path relative to HKEY_CURRENT_USER, opened by both auto-start functions.
std::string g_strAutoRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

namespace
{

// Longest key path we compose; a longer one is refused rather than cut,
// since a cut path would name some other key.
constexpr size_t c_nKeyPathSize = 512;
// The platform's limit for a value name.
constexpr size_t c_nMaxValueName = 16383;
// The auto-start command is read into this many bytes.
constexpr DWORD c_nAutoRunSize = 250;

// Both dword kinds map to REG_DWORD. Any other value is refused and leaves nType untouched.
bool _MapKind(EKoRegKeyType eKind, DWORD& nType)
{
    switch (eKind)
    {
    case eKoRegBinary:
        nType = REG_BINARY;
        return true;
    case eKoRegString:
        nType = REG_SZ;
        return true;
    case eKoRegDword:
    case eKoRegDword2:
        nType = REG_DWORD;
        return true;
    case eKoRegQword:
        nType = REG_QWORD;
        return true;
    }
    return false;
}

bool _IsValidName(const char* szName)
{
    return szName != nullptr && std::strlen(szName) <= c_nMaxValueName;
}

bool _MakeKeyPath(const char* szPart1, const char* szPart2, char* szPath)
{
    if (szPart1 == nullptr || szPart2 == nullptr)
        return false;
    // snprintf returns the length the full path would need, so a path of 512 characters or more is
    // refused; for example, parts totalling 503 characters after the 9-character prefix.
    const int nLen = std::snprintf(szPath, c_nKeyPathSize, "SOFTWARE\\%s%s", szPart1, szPart2);
    return nLen > 0 && static_cast<size_t>(nLen) < c_nKeyPathSize;
}

// Strings come back as the platform stored them, which need not end in a
// terminator: terminate within the caller's nSize bytes or refuse.
bool _TerminateString(char* pOut, DWORD nRead, unsigned int nSize)
{
    // A read whose last byte is already a terminator stands. Otherwise one byte past the data must
    // still lie within nSize: 8 unterminated bytes in an 8-byte buffer are refused, while 7 get a
    // terminator at index 7.
    if (nRead > 0 && pOut[nRead - 1] == '\0')
        return true;
    if (nRead >= nSize)
        return false;
    pOut[nRead] = '\0';
    return true;
}

} // namespace

namespace KoRobotRegUtils
{

bool EnableAutoRun(const char* szName, const char* szCommand, bool bEnable)
{
    if (!_IsValidName(szName) || szCommand == nullptr)
        return false;
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, g_strAutoRunKey.c_str(), 0, KEY_READ | KEY_WRITE, &hKey) != ERROR_SUCCESS)
        return false;
    LONG nResult;
    // The byte count includes the terminator, so the stored string ends with one.
    if (bEnable)
        nResult = RegSetValueExA(hKey, szName, 0, REG_SZ, reinterpret_cast<const BYTE*>(szCommand),
                                 static_cast<DWORD>(std::strlen(szCommand) + 1));
    else
        nResult = RegDeleteValueA(hKey, szName);
    RegCloseKey(hKey);
    return nResult == ERROR_SUCCESS;
}

bool IsEnableAutoRun(const char* szName, const char* szCommand)
{
    if (!_IsValidName(szName) || szCommand == nullptr)
        return false;
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, g_strAutoRunKey.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        return false;
    char szValue[c_nAutoRunSize + 1] = {};
    DWORD nType = REG_SZ;
    // This asks for at most 250 bytes, one less than the buffer holds, so the terminator written
    // after the data always fits; a longer value fails the query.
    DWORD nSize = c_nAutoRunSize;
    const LONG nResult = RegQueryValueExA(hKey, szName, nullptr, &nType, reinterpret_cast<BYTE*>(szValue), &nSize);
    RegCloseKey(hKey);
    if (nResult != ERROR_SUCCESS || nType != REG_SZ || nSize > c_nAutoRunSize)
        return false;
    szValue[nSize] = '\0';
    return std::strcmp(szValue, szCommand) == 0;
}

bool GetRegVal(const char* szPart1, const char* szPart2, const char* szName, EKoRegKeyType eKind, void* pOut,
               unsigned int nSize)
{
    DWORD nWantType = 0;
    char szPath[c_nKeyPathSize];
    if (!_MapKind(eKind, nWantType) || !_IsValidName(szName) || pOut == nullptr ||
        !_MakeKeyPath(szPart1, szPart2, szPath))
        return false;
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, szPath, 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        return false;

    bool bOk = false;
    DWORD nType = 0;
    DWORD nDataSize = 0;
    // The first query only finds the size, so a value of the wrong type or larger than nSize is
    // refused before any byte is written to pOut.
    if (RegQueryValueExA(hKey, szName, nullptr, &nType, nullptr, &nDataSize) == ERROR_SUCCESS &&
        nType == nWantType && nDataSize <= nSize)
    {
        DWORD nRead = nSize;
        if (RegQueryValueExA(hKey, szName, nullptr, &nType, static_cast<BYTE*>(pOut), &nRead) == ERROR_SUCCESS &&
            nType == nWantType)
            bOk = nType != REG_SZ || _TerminateString(static_cast<char*>(pOut), nRead, nSize);
    }
    RegCloseKey(hKey);
    return bOk;
}

bool SetRegVal(const char* szPart1, const char* szPart2, const char* szName, EKoRegKeyType eKind, void* pData,
               unsigned int nSize)
{
    DWORD nType = 0;
    char szPath[c_nKeyPathSize];
    if (!_MapKind(eKind, nType) || !_IsValidName(szName) || (pData == nullptr && nSize != 0) ||
        !_MakeKeyPath(szPart1, szPart2, szPath))
        return false;
    HKEY hKey = nullptr;
    // RegCreateKeyA creates the key when it is absent, so a write needs no earlier setup.
    if (RegCreateKeyA(HKEY_CURRENT_USER, szPath, &hKey) != ERROR_SUCCESS)
        return false;
    const LONG nResult = RegSetValueExA(hKey, szName, 0, nType, static_cast<const BYTE*>(pData), nSize);
    RegCloseKey(hKey);
    return nResult == ERROR_SUCCESS;
}

} // namespace KoRobotRegUtils
