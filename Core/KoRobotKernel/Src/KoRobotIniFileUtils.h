#pragma once

#include <string>

#include "KoRobotKernelDefine.h"

// Single values of INI files. The first argument names the value as
// "Section/Key" (or "Section\Key"), the second is the file. Getters return
// their default when the value cannot be read; setters answer 0 once the
// value is in the file and -1 otherwise.
namespace KoRobotIniFileUtils
{
KO_ROBOT_KERNEL_API bool GetBoolValue(const char* szPath, const char* szFile, bool bDefault);
KO_ROBOT_KERNEL_API short GetShortValue(const char* szPath, const char* szFile, short nDefault);
KO_ROBOT_KERNEL_API int GetIntValue(const char* szPath, const char* szFile, int nDefault);
KO_ROBOT_KERNEL_API float GetFloatValue(const char* szPath, const char* szFile, float fDefault);
KO_ROBOT_KERNEL_API std::string GetStringValue(const char* szPath, const char* szFile, const char* szDefault);

KO_ROBOT_KERNEL_API int SetBoolValue(const char* szPath, const char* szFile, bool bValue);
KO_ROBOT_KERNEL_API int SetIntValue(const char* szPath, const char* szFile, int nValue);
#if defined(_WIN32)
// Writes the text unchanged; a null text removes the key. Windows build only.
KO_ROBOT_KERNEL_API int SetStringValue(const char* szPath, const char* szFile, const char* szValue);
#endif
}  // namespace KoRobotIniFileUtils
