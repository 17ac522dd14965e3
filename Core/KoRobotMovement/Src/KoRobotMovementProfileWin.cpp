#include "KoRobotMovementProfile.h"

#include <cstring>

#include <windows.h>

#include "KoRobotMovementPrint.h"

#ifndef KOROBOT_CONTROLLER_ADDRESS
#define KOROBOT_CONTROLLER_ADDRESS "127.0.0.1"
#endif

static_assert(sizeof(KOROBOT_CONTROLLER_ADDRESS) <= KO_PROFILE_SERVER_IP_SIZE,
              "the built-in controller address must be dotted IPv4 text of at most 15 characters");

namespace KoRobotMovementProfile
{

char g_szServerIP[KO_PROFILE_SERVER_IP_SIZE] = KOROBOT_CONTROLLER_ADDRESS;
unsigned int g_nServerPort = KO_PROFILE_DEFAULT_PORT;

namespace
{
constexpr unsigned int KO_PROFILE_PATH_SIZE = 256;
// A DLL's static destructors run when it is detached, after the host's own.
std::vector<_SKoCanUseMotorInfo> g_vetMotors;
} // namespace

std::vector<_SKoCanUseMotorInfo>& g_vetCanUseMotor = g_vetMotors;

int _GetParentPath(const char* szPath, char* szOut)
{
    if (szPath == nullptr || szOut == nullptr)
        return -1;
    const char* pSlash = std::strrchr(szPath, '/');
    const char* pBackslash = std::strrchr(szPath, '\\');
    const char* pLast = pSlash > pBackslash ? pSlash : pBackslash;
    if (pLast == nullptr)
        return -1;
    const size_t nLen = static_cast<size_t>(pLast - szPath);
    std::memmove(szOut, szPath, nLen);
    szOut[nLen] = '\0';
    return 0;
}

int _GetModuleDir(char* szOut)
{
    if (szOut == nullptr)
        return -1;
    char szModule[KO_PROFILE_PATH_SIZE];
    // A path that fills the buffer was cut (and may be unterminated): the
    // folder of a cut path is some other folder.
    const DWORD nLen = GetModuleFileNameA(nullptr, szModule, sizeof(szModule));
    if (nLen == 0 || nLen >= sizeof(szModule))
        return -1;
    szModule[nLen] = '\0';
    return _GetParentPath(szModule, szOut);
}

int _MakeCurDirFileName(const char* szName, const char* szExt, char* szOut)
{
    if (szName == nullptr || szOut == nullptr)
        return -1;
    char szDir[KO_PROFILE_PATH_SIZE];
    if (_GetModuleDir(szDir) != 0)
        szDir[0] = '\0';
    if (szExt != nullptr && szExt[0] != '\0')
        _kosprintf(szOut, KO_PROFILE_PATH_SIZE, "%s\\%s.%s", szDir, szName, szExt);
    else
        _kosprintf(szOut, KO_PROFILE_PATH_SIZE, "%s\\%s", szDir, szName);
    // A path that does not fit comes back empty.
    return szOut[0] != '\0' ? 0 : -1;
}

void Init()
{
    char szFile[KO_PROFILE_PATH_SIZE];
    if (_MakeCurDirFileName("Profile", "ini", szFile) != 0)
        return;
    // The platform's profile reader compares sections and keys without
    // regard to case and cuts the address to the buffer.
    char szServer[KO_PROFILE_SERVER_IP_SIZE];
    GetPrivateProfileStringA("NetWork", "Server", KOROBOT_CONTROLLER_ADDRESS, szServer, sizeof(szServer), szFile);
    szServer[sizeof(szServer) - 1] = '\0';
    std::memcpy(g_szServerIP, szServer, sizeof(g_szServerIP));
    g_nServerPort = GetPrivateProfileIntA("NetWork", "Port", KO_PROFILE_DEFAULT_PORT, szFile);

    _LoadMotorSettings([&szFile](const char* szSection, const char* szKey, long nDefault) {
        return static_cast<long>(static_cast<INT>(
            GetPrivateProfileIntA(szSection, szKey, static_cast<INT>(nDefault), szFile)));
    });
}

void GetServerInfo(char* szIP, unsigned int& nPort)
{
    if (szIP != nullptr)
    {
        std::memcpy(szIP, g_szServerIP, KO_PROFILE_SERVER_IP_SIZE - 1);
        szIP[KO_PROFILE_SERVER_IP_SIZE - 1] = '\0';
    }
    nPort = g_nServerPort;
}

} // namespace KoRobotMovementProfile
