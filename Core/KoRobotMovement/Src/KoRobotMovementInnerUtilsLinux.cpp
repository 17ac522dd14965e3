#include "KoRobotMovementInnerUtils.h"

#include <sys/stat.h>
#include <unistd.h>

namespace KoRobotMovementInnerUtils
{

namespace
{

int _CheckPath(const char* szPath, int nMode, bool bDirectory)
{
    struct stat sStat;
    if (stat(szPath, &sStat) != 0)
        return -11;
    if (bDirectory ? !S_ISDIR(sStat.st_mode) : !S_ISREG(sStat.st_mode))
        return -11;
    if (nMode == 0)
        return 0;
    return access(szPath, nMode) == 0 ? 0 : -11;
}

} // namespace

int IsFileExist(const char* szPath, int nMode)
{
    if (szPath == nullptr || szPath[0] == '\0')
        return -10;
    return _CheckPath(szPath, nMode, false);
}

int DoesDirExist(const char* szPath, int nMode)
{
    // Answers for a directory, as its name says and as the Windows build
    // does; an empty path is an invalid argument like for IsFileExist.
    if (szPath == nullptr || szPath[0] == '\0')
        return -10;
    return _CheckPath(szPath, nMode, true);
}

} // namespace KoRobotMovementInnerUtils
