#pragma once

// Per-user registry helpers of the Windows build: the auto-start entry under
// the Run key and typed values under SOFTWARE. The Linux build has none.
#if defined(_WIN32)

#include "KoRobotKernelDefine.h"

enum EKoRegKeyType
{
    eKoRegBinary = 0,
    eKoRegString = 1,
    eKoRegDword = 2,
    eKoRegDword2 = 3,
    eKoRegQword = 4,
};

namespace KoRobotRegUtils
{
// Sets (enable) or deletes the auto-start value szName under the Run key.
KO_ROBOT_KERNEL_API bool EnableAutoRun(const char* szName, const char* szCommand, bool bEnable);
// Whether the auto-start value holds exactly szCommand.
KO_ROBOT_KERNEL_API bool IsEnableAutoRun(const char* szName, const char* szCommand);
// Key "SOFTWARE\" + szPart1 + szPart2. A string read is terminated within
// nSize bytes, so its buffer needs room for the terminator.
KO_ROBOT_KERNEL_API bool GetRegVal(const char* szPart1, const char* szPart2, const char* szName,
                                   EKoRegKeyType eKind, void* pOut, unsigned int nSize);
KO_ROBOT_KERNEL_API bool SetRegVal(const char* szPart1, const char* szPart2, const char* szName,
                                   EKoRegKeyType eKind, void* pData, unsigned int nSize);
}  // namespace KoRobotRegUtils

#endif
