#pragma once

#include <string>

#include <windows.h>

// The folder of the running test program: the DLLs' load hooks make it the
// work directory, and the suites put their files beside the program.
inline std::string KoWinExeFolder()
{
    char szPath[MAX_PATH];
    const DWORD nLen = GetModuleFileNameA(nullptr, szPath, sizeof(szPath));
    std::string sz(szPath, nLen);
    return sz.substr(0, sz.find_last_of("\\/"));
}
