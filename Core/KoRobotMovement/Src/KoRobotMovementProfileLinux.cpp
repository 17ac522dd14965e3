/*
 * Provides the Linux profile: the controller address is fixed at build time, the port is always
 * the default, and only the motor list comes from Profile.ini in the working directory. Init
 * parses the file with SimpleIni and passes its values to the shared _LoadMotorSettings. The list
 * itself lives in a lasting holder that FreeMotorList empties.
 */
#include "KoRobotMovementProfile.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>

#include <SimpleIni.h>

#include "KoRobotLasting.h"
#include "KoRobotMovementPrint.h"

#ifndef KOROBOT_CONTROLLER_ADDRESS
#define KOROBOT_CONTROLLER_ADDRESS "127.0.0.1"
#endif

static_assert(sizeof(KOROBOT_CONTROLLER_ADDRESS) <= KO_PROFILE_SERVER_IP_SIZE,
              "the built-in controller address must be dotted IPv4 text of at most 15 characters");

namespace KoRobotMovementProfile
{

// The Linux build always talks to the address it was built for; the
// profile's NetWork section is not read.
char g_szServerIP[KO_PROFILE_SERVER_IP_SIZE] = KOROBOT_CONTROLLER_ADDRESS;

namespace
{
constexpr unsigned int KO_PROFILE_PATH_SIZE = 256;
CKoRobotLasting<std::vector<_SKoCanUseMotorInfo>> g_lastingMotors;
} // namespace

std::vector<_SKoCanUseMotorInfo>& g_vetCanUseMotor = g_lastingMotors.Get();

void FreeMotorList()
{
    // Swapping with an empty vector gives back the capacity too; clear alone would keep the
    // memory.
    std::vector<_SKoCanUseMotorInfo>().swap(g_vetCanUseMotor);
}

void Init()
{
    FILE* pFile = std::fopen("Profile.ini", "rb");
    if (pFile == nullptr)
        return;

    // Section and key names are compared without regard to case.
    CSimpleIniA ini;
    SI_Error nError = SI_FAIL;
    try
    {
        nError = ini.LoadFile(pFile);
    }
    catch (const std::bad_alloc&)
    {
        nError = SI_NOMEM;
    }
    std::fclose(pFile);

    // SimpleIni reports failures as negative codes; on a parse or memory failure the switch and
    // list keep their earlier values.
    if (nError >= 0)
    {
        _LoadMotorSettings([&ini](const char* szSection, const char* szKey, long nDefault) {
            return ini.GetLongValue(szSection, szKey, nDefault);
        });
    }
    ini.Reset();
}

void GetServerInfo(char* szIP, unsigned int& nPort)
{
    if (szIP != nullptr)
    {
        // Copies a fixed 15 bytes plus a terminator, so szIP must hold 16.
        std::memcpy(szIP, g_szServerIP, KO_PROFILE_SERVER_IP_SIZE - 1);
        szIP[KO_PROFILE_SERVER_IP_SIZE - 1] = '\0';
    }
    nPort = KO_PROFILE_DEFAULT_PORT;
}

int _MakeCurDirFileName(const char* szName, const char* szExt, char* szOut)
{
    if (szName == nullptr || szOut == nullptr)
        return -1;
    char szDir[KO_PROFILE_PATH_SIZE];
    if (getcwd(szDir, sizeof(szDir)) == nullptr)
        return -1;
    // For "Log" and "txt" in /home/x this gives "/home/x/Log.txt"; an empty extension drops the
    // dot.
    if (szExt != nullptr && szExt[0] != '\0')
        _kosprintf(szOut, KO_PROFILE_PATH_SIZE, "%s/%s.%s", szDir, szName, szExt);
    else
        _kosprintf(szOut, KO_PROFILE_PATH_SIZE, "%s/%s", szDir, szName);
    return 0;
}

} // namespace KoRobotMovementProfile
