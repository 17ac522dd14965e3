#include "KoRobotLogLoader.h"

#include <windows.h>

namespace KoRobotLogLoader
{

void* Load()
{
    return LoadLibraryA("KoRobotLog.dll");
}

KoCreateRobotLoggerFunc FindFactory(void* hModule)
{
    if (hModule == nullptr)
        return nullptr;
    // GetProcAddress hands out a generic function pointer; the export's
    // signature is fixed by the log library's contract.
    FARPROC pProc = GetProcAddress(static_cast<HMODULE>(hModule), "KoCreateRobotLogger");
    return reinterpret_cast<KoCreateRobotLoggerFunc>(reinterpret_cast<void*>(pProc));
}

void Unload(void* hModule)
{
    if (hModule != nullptr)
        FreeLibrary(static_cast<HMODULE>(hModule));
}

}  // namespace KoRobotLogLoader
