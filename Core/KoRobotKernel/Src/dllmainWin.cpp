// Load and unload hook of the kernel library on Windows: the work directory
// and the global data-value pool live from process attach to detach.

#include <windows.h>

#include "KoRobotUtils.h"

BOOL APIENTRY DllMain(HMODULE, DWORD nReason, LPVOID)
{
    switch (nReason)
    {
    case DLL_PROCESS_ATTACH:
        KoRobotUtils::Init();
        break;
    case DLL_PROCESS_DETACH:
        KoRobotUtils::Destroy();
        break;
    default:
        break;
    }
    return TRUE;
}
