#include "KoRobotUtils.h"

#include <cstring>

#include "KoRobotKernelInnerUtils.h"
#include "KoRobotKernelPrint.h"
#include "KoRobotUtilsPlatform.h"

namespace KoRobotUtils
{
// The load hook may run before the static initialisers of this file, so the
// three directory strings are built on first use instead of as
// namespace-scope objects.
static std::string& _WorkDir()
{
    static std::string g_strWorkDir;
    return g_strWorkDir;
}

static std::string& _DebugDir()
{
    static std::string g_strDebugDir;
    return g_strDebugDir;
}

std::string& _ProfileDirCache()
{
    static std::string g_strProfileDir;
    return g_strProfileDir;
}

// Copies szSource with its terminator when it fits into nSize bytes;
// otherwise szDest becomes the empty string.
void _kostrcpy(char* szDest, unsigned int nSize, const char* szSource)
{
    if (szDest == nullptr || nSize == 0 || szSource == nullptr)
        return;
    const size_t nLength = std::strlen(szSource);
    if (nLength >= nSize)
    {
        szDest[0] = '\0';
        return;
    }
    std::memcpy(szDest, szSource, nLength + 1);
}

// Directory + separator + name into a path buffer. An empty directory
// composes nothing: a path under the filesystem root is never what was meant.
static void _ComposePath(const std::string& strDir, const char* szName, char* szOut)
{
    if (szOut == nullptr)
        return;
    szOut[0] = '\0';
    if (strDir.empty() || szName == nullptr)
        return;
    std::string strPath;
    strPath.reserve(strDir.size() + 1 + std::strlen(szName));
    strPath.append(strDir).append(1, KO_PATH_SEPARATOR).append(szName);
    _kostrcpy(szOut, KO_PATH_SIZE, strPath.c_str());
}

void Init()
{
    _WorkDir() = _ReadWorkDir();
    KoRobotKernelInnerUtils::Init();
}

// The directory strings stay: the pointers the getters handed out remain
// valid until the library is gone.
void Destroy()
{
    KoRobotKernelInnerUtils::Destroy();
}

const char* GetWorkDir()
{
    return _WorkDir().c_str();
}

const char* GetDebugDir()
{
    std::string& strDebugDir = _DebugDir();
    if (!strDebugDir.empty())
        return strDebugDir.c_str();
    // Without a work directory there is no sensible default; leave it unset
    // so that a later SetDebugDir or a retry can still succeed.
    const std::string& strWorkDir = _WorkDir();
    if (strWorkDir.empty())
        return "";
    strDebugDir = strWorkDir + KO_PATH_SEPARATOR + "Debug";
    _CreateDir(strDebugDir.c_str());
    return strDebugDir.c_str();
}

void SetDebugDir(const char* szDir)
{
    _DebugDir() = szDir != nullptr ? szDir : "";
}

void MakeWorkFilePath(const char* szName, char* szOut)
{
    _ComposePath(_WorkDir(), szName, szOut);
}

void MakeDebugFile(const char* szName, char* szOut)
{
    _ComposePath(GetDebugDir(), szName, szOut);
}

void MakeProfile(const char* szName, char* szOut)
{
    _ComposePath(GetProfileDir(), szName, szOut);
}

void MakeValidFile(const char* szDir, const char* szName, const char* szExt, char* szOut)
{
    if (szOut == nullptr)
        return;
    szOut[0] = '\0';
    const std::string strDir = szDir != nullptr ? std::string(szDir) : _WorkDir();
    if (strDir.empty() || szName == nullptr || szExt == nullptr)
        return;

    const char chSeparator[2] = {KO_PATH_SEPARATOR, '\0'};
    for (unsigned int n = 0;; ++n)
    {
        // The date is read on every pass so that a search running over
        // midnight ends with a name of the new day.
        int nYear = 0, nMonth = 0, nDay = 0;
        _ReadLocalDate(nYear, nMonth, nDay);
        // A name that does not fit comes back empty and ends the search.
        _kosprintf(szOut, KO_PATH_SIZE, "%s%s%s_%04d_%02d_%02d_%u.%s", strDir.c_str(), chSeparator, szName, nYear,
                   nMonth, nDay, n, szExt);
        if (szOut[0] == '\0')
            return;
        switch (_QueryNameState(szOut))
        {
        case EKoNameState::Free:
            return;
        case EKoNameState::Taken:
            break;
        case EKoNameState::Unknown:
            szOut[0] = '\0';
            return;
        }
        if (n == 0xFFFFFFFFu)
        {
            szOut[0] = '\0';
            return;
        }
    }
}

// Position of the last '/' or '\', whichever the path uses; both count on
// every platform because paths arrive from either world.
static const char* _FindLastSeparator(const char* szPath)
{
    const char* pLast = nullptr;
    for (const char* p = szPath; *p != '\0'; ++p)
    {
        if (*p == '/' || *p == '\\')
            pLast = p;
    }
    return pLast;
}

int GetPurePath(const char* szPath, char* szOut)
{
    if (szPath == nullptr || szOut == nullptr)
        return -1;
    const char* pSeparator = _FindLastSeparator(szPath);
    if (pSeparator == nullptr)
        return -1;
    const size_t nLength = static_cast<size_t>(pSeparator - szPath);
    if (nLength >= KO_PATH_SIZE)
    {
        szOut[0] = '\0';
        return -1;
    }
    std::memcpy(szOut, szPath, nLength);
    szOut[nLength] = '\0';
    return 0;
}

int GetPureName(const char* szPath, char* szOut)
{
    if (szPath == nullptr || szOut == nullptr)
        return -1;
    const char* pSeparator = _FindLastSeparator(szPath);
    if (pSeparator == nullptr)
        return -1;
    if (std::strlen(pSeparator + 1) >= KO_PATH_SIZE)
    {
        szOut[0] = '\0';
        return -1;
    }
    _kostrcpy(szOut, KO_PATH_SIZE, pSeparator + 1);
    return 0;
}

}  // namespace KoRobotUtils
