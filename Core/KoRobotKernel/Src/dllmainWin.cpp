// Load and unload hook of the kernel library on Windows.
//
// The start-up work of the library (work directory, global data-value pool)
// belongs to the kernel's utility services; the hook is in place so that the
// load order is the same as on Linux once they are built in.

#include <windows.h>

BOOL APIENTRY DllMain(HMODULE, DWORD, LPVOID)
{
    return TRUE;
}
