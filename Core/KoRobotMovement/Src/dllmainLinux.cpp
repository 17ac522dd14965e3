// The movement library's unload hook on Linux. It runs when the library is
// closed, or at the process's exit after every static destructor, a host's
// own among them.

#include <atomic>

#include "KoRobotMovementApplication.h"
#include "KoRobotMovementProfile.h"

extern std::atomic<CKoRobotMovementApplication*> g_pDllMain;

extern "C" {

__attribute__((destructor)) static void library_cleanup()
{
    // A library still running at the process's exit has threads that may
    // still check a motor against the list: it goes with the process.
    if (g_pDllMain.load() == nullptr)
        KoRobotMovementProfile::FreeMotorList();
}

}
