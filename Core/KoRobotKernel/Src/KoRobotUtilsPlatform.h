#pragma once

#include <string>

// What the path and file helpers need from the platform. The shared rules
// (bounds, composition, the dated-name search) live in KoRobotUtils.cpp; each
// platform file supplies these and the functions whose whole body differs.
namespace KoRobotUtils
{
#if defined(_WIN32)
constexpr char KO_PATH_SEPARATOR = '\\';
#else
constexpr char KO_PATH_SEPARATOR = '/';
#endif

// Bounded copy used by the path composers: the empty string when it does not fit.
void _kostrcpy(char* szDest, unsigned int nSize, const char* szSource);
// The cached profile directory, built by the platform's GetProfileDir.
std::string& _ProfileDirCache();

// The work directory as the platform defines it; empty when it cannot be read.
std::string _ReadWorkDir();
// Creates one directory level; an existing directory or a failure is ignored.
void _CreateDir(const char* szDir);
// Today's local date.
void _ReadLocalDate(int& nYear, int& nMonth, int& nDay);

enum class EKoNameState
{
    Free,
    Taken,
    Unknown,  // the name cannot be examined, so it must not be handed out
};
// Whether anything at all (file, directory, link, device) already has this name.
EKoNameState _QueryNameState(const char* szPath);
}  // namespace KoRobotUtils
