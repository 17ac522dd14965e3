#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// One motor that requests may address while the profile's motor list is on.
struct _SKoCanUseMotorInfo
{
    int32_t nGroup;
    int32_t nMotor;
};

// Upper bound on MotorCount: a group and a motor are one byte each on the
// wire, and a real robot lists a few dozen motors. A larger count in the
// file is cut to this many Motor%d sections.
constexpr long KO_PROFILE_MAX_MOTOR_COUNT = 1024;

// The controller's TCP port when the profile names none (and always on Linux).
constexpr unsigned int KO_PROFILE_DEFAULT_PORT = 8088;

// Size of the controller address text with its terminator.
constexpr unsigned int KO_PROFILE_SERVER_IP_SIZE = 16;

// Profile.ini: controller address and the motors requests may address.
namespace KoRobotMovementProfile
{

extern char g_szServerIP[KO_PROFILE_SERVER_IP_SIZE];
extern bool g_bEnableMotorInfo;
// Each platform's file holds the list: on Linux it outlives the static
// destructors (a host that loaded the library with dlopen runs its own after
// ours, and its requests from there still check their motors); the unload
// hook frees it with FreeMotorList, at dlclose or at the process's exit,
// once nothing can read it.
extern std::vector<_SKoCanUseMotorInfo>& g_vetCanUseMotor;

// Reads Profile.ini into the globals; a missing file leaves them as they are.
void Init();
#if !defined(_WIN32)
// Frees the list's memory; for the unload hook.
void FreeMotorList();
#endif
// Copies the controller address (szIP holds at least 16 bytes) and port.
void GetServerInfo(char* szIP, unsigned int& nPort);
// True when the motor list is off, for group 0, or when (group, motor) is listed.
bool IsSupportMotor(unsigned int nGroup, unsigned int nMotor);
// Folder + separator + name (+ "." + ext) into szOut (256 bytes); 0 or -1.
int _MakeCurDirFileName(const char* szName, const char* szExt, char* szOut);

// Reads a long value of a section, or the default when the file has none.
typedef std::function<long(const char* szSection, const char* szKey, long nDefault)> FnKoProfileGetLong;

// The platform-neutral reading of the Global and Motor%d sections: sets
// the list switch and replaces the motor list with the file's (at most
// KO_PROFILE_MAX_MOTOR_COUNT entries). Each platform's Init calls it once
// the file has been opened.
void _LoadMotorSettings(const FnKoProfileGetLong& fnGetLong);

} // namespace KoRobotMovementProfile

#if defined(_WIN32)
namespace KoRobotMovementProfile
{
// The folder of the host program's executable into szOut (256 bytes); -1
// when the executable's path does not fit or has no separator.
int _GetModuleDir(char* szOut);
// szPath up to, not including, its last slash or backslash; -1 (szOut left
// alone) when it has none.
int _GetParentPath(const char* szPath, char* szOut);
} // namespace KoRobotMovementProfile
#endif
