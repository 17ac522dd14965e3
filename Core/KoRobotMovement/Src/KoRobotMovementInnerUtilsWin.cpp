#include "KoRobotMovementInnerUtils.h"

#include <windows.h>

namespace KoRobotMovementInnerUtils
{

namespace
{

int _CheckPath(const char* szPath, bool bDirectory)
{
    const DWORD nAttributes = GetFileAttributesA(szPath);
    if (nAttributes == INVALID_FILE_ATTRIBUTES)
        return -11;
    const bool bIsDirectory = (nAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return bIsDirectory == bDirectory ? 0 : -11;
}

} // namespace

// The Windows build has no access modes to test: nMode is not used.
int IsFileExist(const char* szPath, int)
{
    if (szPath == nullptr || szPath[0] == '\0')
        return -10;
    return _CheckPath(szPath, false);
}

int DoesDirExist(const char* szPath, int)
{
    if (szPath == nullptr || szPath[0] == '\0')
        return -10;
    return _CheckPath(szPath, true);
}

} // namespace KoRobotMovementInnerUtils
