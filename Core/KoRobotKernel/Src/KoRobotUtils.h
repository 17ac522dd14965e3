#pragma once

#include <string>
#include <vector>

#include "KoRobotKernelDefine.h"

// Path and file helpers for outside users of the kernel library. Every path
// these functions compose fits a 256-byte buffer (255 characters and the
// terminator); a path that would not fit is written as the empty string.
namespace KoRobotUtils
{
constexpr unsigned int KO_PATH_SIZE = 256;

// Run by the library's load and unload hooks only.
void Init();
void Destroy();

KO_ROBOT_KERNEL_API const char* GetWorkDir();
KO_ROBOT_KERNEL_API const char* GetDebugDir();
KO_ROBOT_KERNEL_API void SetDebugDir(const char* szDir);
KO_ROBOT_KERNEL_API const char* GetProfileDir();

KO_ROBOT_KERNEL_API void MakeWorkFilePath(const char* szName, char* szOut);
KO_ROBOT_KERNEL_API void MakeDebugFile(const char* szName, char* szOut);
KO_ROBOT_KERNEL_API void MakeProfile(const char* szName, char* szOut);
KO_ROBOT_KERNEL_API void MakeValidFile(const char* szDir, const char* szName, const char* szExt, char* szOut);

KO_ROBOT_KERNEL_API int IsFileExist(const char* szPath, int nMode);
KO_ROBOT_KERNEL_API unsigned int GetFileSize(const char* szPath);
KO_ROBOT_KERNEL_API int GetPurePath(const char* szPath, char* szOut);
KO_ROBOT_KERNEL_API int GetPureName(const char* szPath, char* szOut);
KO_ROBOT_KERNEL_API bool MatchWildcard(const char* szName, const char* szPattern);

// With a null buffer, *pLength receives the file's size. With a buffer,
// *pLength is its capacity on entry and the number of bytes read on return.
KO_ROBOT_KERNEL_API int ReadFile(const char* szPath, char* pBuffer, int* pLength);
// Replaces the whole content and keeps the file what it was: a plain file
// (one link, no access list, in a folder we may write) gets the new content
// through a temporary file renamed over it, with its owner and mode, so a
// failed write keeps the old content; any other file is truncated and
// written in place, and a symbolic link is written through to its target.
// 0 on success, -1 when the content is not fully written. bFlag is accepted
// for compatibility and changes nothing.
KO_ROBOT_KERNEL_API int WriteFile(const char* szPath, const char* pData, unsigned int nLength, bool bFlag);
KO_ROBOT_KERNEL_API void FindFile(const char* szDir, const char* szExt, std::vector<std::string>& vecFiles);
}  // namespace KoRobotUtils
