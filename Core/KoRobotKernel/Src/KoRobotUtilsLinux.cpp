#include "KoRobotUtils.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "KoRobotKernelPrint.h"
#include "KoRobotUtilsPlatform.h"

namespace KoRobotUtils
{

std::string _ReadWorkDir()
{
    char szDir[KO_PATH_SIZE] = {};
    if (getcwd(szDir, sizeof(szDir)) == nullptr)
        return std::string();
    return std::string(szDir);
}

void _CreateDir(const char* szDir)
{
    mkdir(szDir, 0777);
}

void _ReadLocalDate(int& nYear, int& nMonth, int& nDay)
{
    const std::time_t tNow = std::time(nullptr);
    std::tm tmNow = {};
    localtime_r(&tNow, &tmNow);
    nYear = tmNow.tm_year + 1900;
    nMonth = tmNow.tm_mon + 1;
    nDay = tmNow.tm_mday;
}

EKoNameState _QueryNameState(const char* szPath)
{
    // lstat, not stat: a dangling link still occupies the name.
    struct stat st;
    if (lstat(szPath, &st) == 0)
        return EKoNameState::Taken;
    return errno == ENOENT ? EKoNameState::Free : EKoNameState::Unknown;
}

const char* GetProfileDir()
{
    std::string& strProfileDir = _ProfileDirCache();
    if (!strProfileDir.empty())
        return strProfileDir.c_str();
    char szDir[KO_PATH_SIZE] = {};
    if (getcwd(szDir, sizeof(szDir)) == nullptr)
        return "";
    strProfileDir = std::string(szDir) + "/KoQMRobot";
    _CreateDir(strProfileDir.c_str());
    return strProfileDir.c_str();
}

int IsFileExist(const char* szPath, int nMode)
{
    if (szPath == nullptr || szPath[0] == '\0')
        return -1;
    struct stat st;
    if (stat(szPath, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    if (nMode == 0)
        return 0;
    return access(szPath, nMode & (R_OK | W_OK | X_OK)) == 0 ? 0 : -1;
}

unsigned int GetFileSize(const char* szPath)
{
    if (szPath == nullptr || szPath[0] == '\0')
        return 0;
    struct stat st;
    if (stat(szPath, &st) != 0)
        return 0;
    return static_cast<unsigned int>(static_cast<unsigned long long>(st.st_size) & 0xFFFFFFFFull);
}

bool MatchWildcard(const char* szName, const char* szPattern)
{
    if (szName == nullptr || szPattern == nullptr)
        return false;
    return fnmatch(szPattern, szName, 0) == 0;
}

int ReadFile(const char* szPath, char* pBuffer, int* pLength)
{
    if (szPath == nullptr || szPath[0] == '\0')
        return -1;
    // A caller that passes a buffer must say how large it is.
    if (pBuffer != nullptr && pLength == nullptr)
        return -1;

    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
    // come; on the regular file we go on to read it changes nothing.
    const int fd = open(szPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    // Size and kind come from the open file, so a rename between the test and
    // the read cannot make us read something else than we measured.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > INT_MAX)
    {
        close(fd);
        return -1;
    }
    const int nSize = static_cast<int>(st.st_size);
    if (pBuffer == nullptr)
    {
        close(fd);
        if (pLength != nullptr)
            *pLength = nSize;
        return 0;
    }
    if (*pLength < nSize)
    {
        close(fd);
        return -1;
    }

    int nRead = 0;
    while (nRead < nSize)
    {
        const ssize_t n = read(fd, pBuffer + nRead, static_cast<size_t>(nSize - nRead));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        nRead += static_cast<int>(n);
    }
    close(fd);
    if (nRead != nSize)
        return -1;
    *pLength = nSize;
    return 0;
}

static bool _WriteAll(int fd, const char* pData, size_t nLength)
{
    while (nLength > 0)
    {
        const ssize_t n = write(fd, pData, nLength);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        pData += n;
        nLength -= static_cast<size_t>(n);
    }
    return true;
}

// Writes into the file itself: truncated, written, flushed and synced. A
// failure part-way leaves the file short; the caller learns of it by -1.
static int _WriteInPlace(const char* szPath, const char* pData, unsigned int nLength)
{
    // Truncating only once the open file is known to be a regular one; the
    // flag O_NONBLOCK makes a FIFO without a reader fail at once instead of
    // waiting for one.
    const int fd = open(szPath, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0)
        return -1;
    struct stat st;
    bool bOk = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (bOk)
        bOk = ftruncate(fd, 0) == 0;
    if (bOk)
        bOk = _WriteAll(fd, pData, nLength);
    if (bOk)
        bOk = fsync(fd) == 0;
    if (close(fd) != 0)
        bOk = false;
    return bOk ? 0 : -1;
}

// True when the file carries extended attributes (an access control list,
// a security label): a new file put in its place by rename would not.
static bool _HasExtendedAttributes(const char* szPath)
{
    const ssize_t n = listxattr(szPath, nullptr, 0);
    return n > 0;
}

int WriteFile(const char* szPath, const char* pData, unsigned int nLength, bool /*bFlag*/)
{
    if (szPath == nullptr || szPath[0] == '\0' || pData == nullptr || nLength == 0)
        return -1;

    // A symbolic link stays a link: the content goes to the file it names.
    std::string strTarget = szPath;
    struct stat st;
    if (lstat(szPath, &st) == 0 && S_ISLNK(st.st_mode))
    {
        char* szReal = realpath(szPath, nullptr);
        // A link to a missing file: opening through it creates that file,
        // as a shell redirection does.
        if (szReal == nullptr)
            return errno == ENOENT ? _WriteInPlace(szPath, pData, nLength) : -1;
        strTarget = szReal;
        std::free(szReal);
    }
    struct stat stTarget;
    const bool bTargetExists = stat(strTarget.c_str(), &stTarget) == 0;
    if (bTargetExists && !S_ISREG(stTarget.st_mode))
        return -1;

    // Replacing the file by a new one keeps the old content safe until the
    // new one is complete, but only where the new file is what the old one
    // was. A file with a second hard link would be split from it, and one
    // with an access list or a label would lose it: those are written in
    // place.
    if (bTargetExists && (stTarget.st_nlink > 1 || _HasExtendedAttributes(strTarget.c_str())))
        return _WriteInPlace(strTarget.c_str(), pData, nLength);

    // The temporary name is short, so that it fits wherever the file's own
    // name fits.
    static std::atomic<unsigned int> s_nSerial{0};
    char szTempName[48];
    _kosprintf(szTempName, sizeof(szTempName), ".kotmp.%ld.%u", static_cast<long>(getpid()), s_nSerial.fetch_add(1));
    const size_t nSlash = strTarget.rfind('/');
    const std::string strTemp =
        (nSlash == std::string::npos ? std::string() : strTarget.substr(0, nSlash + 1)) + szTempName;
    // Nobody else may read the new content before it has the old file's
    // owner and mode.
    const int fd = open(strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bTargetExists ? 0600 : 0666);
    if (fd < 0)
    {
        // A folder we may not write into can still hold a file we may
        // write, as a shell redirection does.
        if (bTargetExists && (errno == EACCES || errno == EPERM))
            return _WriteInPlace(strTarget.c_str(), pData, nLength);
        return -1;
    }
    if (bTargetExists)
    {
        // Owner first: a change of owner clears the set-id bits. When the
        // owner cannot be kept (the file is someone else's and we are not
        // privileged), the file is written in place instead.
        struct stat stTemp;
        bool bKept = fstat(fd, &stTemp) == 0;
        if (bKept && (stTemp.st_uid != stTarget.st_uid || stTemp.st_gid != stTarget.st_gid))
            bKept = fchown(fd, stTarget.st_uid, stTarget.st_gid) == 0;
        if (bKept)
            bKept = fchmod(fd, stTarget.st_mode & 07777) == 0;
        if (!bKept)
        {
            close(fd);
            unlink(strTemp.c_str());
            return _WriteInPlace(strTarget.c_str(), pData, nLength);
        }
    }
    bool bOk = _WriteAll(fd, pData, nLength);
    if (bOk)
        bOk = fsync(fd) == 0;
    if (close(fd) != 0)
        bOk = false;
    if (bOk)
        bOk = rename(strTemp.c_str(), strTarget.c_str()) == 0;
    if (!bOk)
    {
        unlink(strTemp.c_str());
        return -1;
    }
    return 0;
}

void FindFile(const char* szDir, const char* szExt, std::vector<std::string>& vecFiles)
{
    if (szDir == nullptr || szExt == nullptr)
        return;
    DIR* pDir = opendir(szDir);
    if (pDir == nullptr)
        return;
    const std::string strPattern = std::string("*.") + szExt;
    char szPath[KO_PATH_SIZE];
    while (const dirent* pEntry = readdir(pDir))
    {
        // Some file systems do not report the kind in the listing; stat
        // decides for those below.
        if (pEntry->d_type != DT_REG && pEntry->d_type != DT_UNKNOWN)
            continue;
        if (!MatchWildcard(pEntry->d_name, strPattern.c_str()))
            continue;
        _kosprintf(szPath, sizeof(szPath), "%s/%s", szDir, pEntry->d_name);
        if (szPath[0] == '\0')
            continue;
        struct stat st;
        if (stat(szPath, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        vecFiles.emplace_back(szPath);
    }
    closedir(pDir);
}

}  // namespace KoRobotUtils
