#pragma once

#include "KoRobotKernelDefine.h"

// Logging through the outside log library, loaded at run time. When the
// library is missing, logging is silently off.
namespace KoRobotLogUtils
{
KO_ROBOT_KERNEL_API int Init();
KO_ROBOT_KERNEL_API void SetLogParam(int nParam1, int nParam2);
KO_ROBOT_KERNEL_API void PrintLog(int nLevel, const char* szFormat, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
KO_ROBOT_KERNEL_API void Destroy();
}  // namespace KoRobotLogUtils
