#include "KoRobotUtils.h"

#include <atomic>
#include <climits>
#include <cstring>

#include <windows.h>
#include <shlobj.h>
#include <shlwapi.h>

#include "KoRobotKernelPrint.h"
#include "KoRobotUtilsPlatform.h"

namespace KoRobotUtils
{

std::string _ReadWorkDir()
{
    char szModule[KO_PATH_SIZE] = {};
    // A path that fills the buffer was cut, and may be unterminated: its
    // folder would be some other folder.
    const DWORD nLength = GetModuleFileNameA(nullptr, szModule, sizeof(szModule));
    if (nLength == 0 || nLength >= sizeof(szModule))
        return std::string();
    char szDir[KO_PATH_SIZE] = {};
    if (GetPurePath(szModule, szDir) != 0)
        return std::string();
    return std::string(szDir);
}

void _CreateDir(const char* szDir)
{
    CreateDirectoryA(szDir, nullptr);
}

void _ReadLocalDate(int& nYear, int& nMonth, int& nDay)
{
    SYSTEMTIME sTime = {};
    GetLocalTime(&sTime);
    nYear = sTime.wYear;
    nMonth = sTime.wMonth;
    nDay = sTime.wDay;
}

EKoNameState _QueryNameState(const char* szPath)
{
    if (GetFileAttributesA(szPath) != INVALID_FILE_ATTRIBUTES)
        return EKoNameState::Taken;
    const DWORD nError = GetLastError();
    return nError == ERROR_FILE_NOT_FOUND || nError == ERROR_PATH_NOT_FOUND ? EKoNameState::Free
                                                                              : EKoNameState::Unknown;
}

const char* GetProfileDir()
{
    std::string& strProfileDir = _ProfileDirCache();
    if (!strProfileDir.empty())
        return strProfileDir.c_str();

    char szLong[MAX_PATH] = {};
    char szShort[KO_PATH_SIZE] = {};
    LPITEMIDLIST pList = nullptr;
    if (SUCCEEDED(SHGetSpecialFolderLocation(nullptr, CSIDL_LOCAL_APPDATA, &pList)) && pList != nullptr)
    {
        if (SHGetPathFromIDListA(pList, szLong))
        {
            const DWORD nShort = GetShortPathNameA(szLong, szShort, sizeof(szShort));
            if (nShort == 0 || nShort >= sizeof(szShort))
                szShort[0] = '\0';
        }
        CoTaskMemFree(pList);
    }
    std::string strDir = szShort;
    if (!strDir.empty() && strDir.back() == '\\')
        strDir.pop_back();
    strDir += "\\KoQMRobot";
    WIN32_FILE_ATTRIBUTE_DATA sData;
    if (!GetFileAttributesExA(strDir.c_str(), GetFileExInfoStandard, &sData))
        _CreateDir(strDir.c_str());
    strProfileDir = strDir;
    return strProfileDir.c_str();
}

namespace
{

bool _ReadAttributes(const char* szPath, WIN32_FILE_ATTRIBUTE_DATA& sData)
{
    return szPath != nullptr && szPath[0] != '\0' && GetFileAttributesExA(szPath, GetFileExInfoStandard, &sData);
}

} // namespace

// The Windows build has no access modes to test: nMode is not used.
int IsFileExist(const char* szPath, int)
{
    WIN32_FILE_ATTRIBUTE_DATA sData;
    if (!_ReadAttributes(szPath, sData) || (sData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return -1;
    return 0;
}

unsigned int GetFileSize(const char* szPath)
{
    WIN32_FILE_ATTRIBUTE_DATA sData;
    if (!_ReadAttributes(szPath, sData) || (sData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return 0;
    return sData.nFileSizeLow;
}

bool MatchWildcard(const char* szName, const char* szPattern)
{
    if (szName == nullptr || szPattern == nullptr)
        return false;
    return PathMatchSpecExA(szName, szPattern, PMSF_NORMAL) == S_OK;
}

int ReadFile(const char* szPath, char* pBuffer, int* pLength)
{
    if (szPath == nullptr || szPath[0] == '\0')
        return -1;
    // A caller that passes a buffer must say how large it is.
    if (pBuffer != nullptr && pLength == nullptr)
        return -1;
    HANDLE hFile = CreateFileA(szPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return -1;
    // Size and kind come from the open file, so a rename between the test
    // and the read cannot make us read something else than we measured.
    LARGE_INTEGER nFileSize = {};
    if (GetFileType(hFile) != FILE_TYPE_DISK || !GetFileSizeEx(hFile, &nFileSize) || nFileSize.QuadPart <= 0 ||
        nFileSize.QuadPart > INT_MAX)
    {
        CloseHandle(hFile);
        return -1;
    }
    const int nSize = static_cast<int>(nFileSize.QuadPart);
    if (pBuffer == nullptr)
    {
        CloseHandle(hFile);
        if (pLength != nullptr)
            *pLength = nSize;
        return 0;
    }
    if (*pLength < nSize)
    {
        CloseHandle(hFile);
        return -1;
    }
    int nRead = 0;
    while (nRead < nSize)
    {
        DWORD nDone = 0;
        if (!::ReadFile(hFile, pBuffer + nRead, static_cast<DWORD>(nSize - nRead), &nDone, nullptr) || nDone == 0)
            break;
        nRead += static_cast<int>(nDone);
    }
    CloseHandle(hFile);
    if (nRead != nSize)
        return -1;
    *pLength = nSize;
    return 0;
}

// Writes all of the bytes, flushes them and closes the handle; false when
// any step failed (the handle is closed either way).
static bool _WriteAllAndClose(HANDLE hFile, bool bOk, const char* pData, unsigned int nLength)
{
    unsigned int nWritten = 0;
    while (bOk && nWritten < nLength)
    {
        DWORD nDone = 0;
        bOk = ::WriteFile(hFile, pData + nWritten, nLength - nWritten, &nDone, nullptr) && nDone > 0;
        nWritten += nDone;
    }
    if (bOk)
        bOk = FlushFileBuffers(hFile) != 0;
    if (!CloseHandle(hFile))
        bOk = false;
    return bOk;
}

// Writes into the file itself: truncated, written and flushed. A failure
// part-way leaves the file short; the caller learns of it by -1.
static int _WriteInPlace(const char* szPath, const char* pData, unsigned int nLength)
{
    HANDLE hFile = CreateFileA(szPath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return -1;
    // Truncated only once the open object is known to be a disk file.
    const bool bTruncated = GetFileType(hFile) == FILE_TYPE_DISK && SetEndOfFile(hFile) != 0;
    return _WriteAllAndClose(hFile, bTruncated, pData, nLength) ? 0 : -1;
}

// A file with a second hard link: a new file renamed over one of its names
// would split it from the other.
static bool _HasOtherLinks(const char* szPath)
{
    HANDLE hFile = CreateFileA(szPath, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION sInfo;
    const bool bLinks = GetFileInformationByHandle(hFile, &sInfo) != 0 && sInfo.nNumberOfLinks > 1;
    CloseHandle(hFile);
    return bLinks;
}

int WriteFile(const char* szPath, const char* pData, unsigned int nLength, bool /*bFlag*/)
{
    if (szPath == nullptr || szPath[0] == '\0' || pData == nullptr || nLength == 0)
        return -1;
    const DWORD nAttributes = GetFileAttributesA(szPath);
    const bool bExists = nAttributes != INVALID_FILE_ATTRIBUTES;
    if (bExists && (nAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return -1;
    // A read-only file is not written; the platform would refuse to open it
    // for writing, and a rename over it must not get round that.
    if (bExists && (nAttributes & FILE_ATTRIBUTE_READONLY) != 0)
        return -1;

    // Replacing the file by a new one keeps the old content safe until the
    // new one is complete, but only where the new file is what the old one
    // was. A link (a reparse point) would be replaced by a plain file and a
    // file with a second hard link split from it: those are written in
    // place, a link through to its target.
    if (bExists && ((nAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || _HasOtherLinks(szPath)))
        return _WriteInPlace(szPath, pData, nLength);

    static std::atomic<unsigned int> s_nSerial{0};
    char szTempName[48];
    _kosprintf(szTempName, sizeof(szTempName), ".kotmp.%lu.%u", static_cast<unsigned long>(GetCurrentProcessId()),
               s_nSerial.fetch_add(1));
    const std::string strPath = szPath;
    const size_t nSeparator = strPath.find_last_of("\\/");
    const std::string strTemp =
        (nSeparator == std::string::npos ? std::string() : strPath.substr(0, nSeparator + 1)) + szTempName;
    HANDLE hFile = CreateFileA(strTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
    {
        // A folder we may not write into can still hold a file we may
        // write.
        if (bExists && GetLastError() == ERROR_ACCESS_DENIED)
            return _WriteInPlace(szPath, pData, nLength);
        return -1;
    }
    bool bOk = _WriteAllAndClose(hFile, true, pData, nLength);
    // The file keeps its attributes (hidden, system, not indexed, ...).
    if (bOk && bExists)
    {
        const DWORD nKept = nAttributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_TEMPORARY);
        bOk = SetFileAttributesA(strTemp.c_str(), nKept != 0 ? nKept : FILE_ATTRIBUTE_NORMAL) != 0;
    }
    if (bOk)
        bOk = MoveFileExA(strTemp.c_str(), szPath, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!bOk)
    {
        DeleteFileA(strTemp.c_str());
        return -1;
    }
    return 0;
}

void FindFile(const char* szDir, const char* szExt, std::vector<std::string>& vecFiles)
{
    if (szDir == nullptr || szDir[0] == '\0' || szExt == nullptr)
        return;
    char szSearch[260];
    char szPattern[KO_PATH_SIZE];
    _kosprintf(szSearch, sizeof(szSearch), "%s\\*.*", szDir);
    _kosprintf(szPattern, sizeof(szPattern), "*.%s", szExt);
    if (szSearch[0] == '\0' || szPattern[0] == '\0')
        return;
    WIN32_FIND_DATAA sFind;
    HANDLE hFind = FindFirstFileA(szSearch, &sFind);
    if (hFind == INVALID_HANDLE_VALUE)
        return;
    char szPath[KO_PATH_SIZE];
    do
    {
        // Hidden names and the "." and ".." entries alike.
        if (sFind.cFileName[0] == '.')
            continue;
        _kosprintf(szPath, sizeof(szPath), "%s\\%s", szDir, sFind.cFileName);
        // A path that does not fit ends this branch: the descent is bounded
        // by the path size even through linked folders.
        if (szPath[0] == '\0')
            continue;
        if ((sFind.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            FindFile(szPath, szExt, vecFiles);
        else if (MatchWildcard(sFind.cFileName, szPattern))
            vecFiles.emplace_back(szPath);
    } while (FindNextFileA(hFind, &sFind));
    FindClose(hFind);
}

}  // namespace KoRobotUtils
