// The movement library's unload hook on Linux. It runs when the library is
// closed, or at the process's exit after the host's static destructors.

#include <atomic>

#include "KoRobotMovementApplication.h"
#include "KoRobotMovementProfile.h"
#include "KoRobotMovementTCPTransfer.h"

extern std::atomic<CKoRobotMovementApplication*> g_pDllMain;

extern "C" {

__attribute__((destructor)) static void library_cleanup()
{
    // Only once nothing can check a motor against the list: a library still
    // running at the process's exit, or a host still holding a device (and
    // through it a transfer) on another thread, leaves it to the process.
    if (g_pDllMain.load() == nullptr && !CKoRobotMovementTCPTransfer::AnyAlive())
        KoRobotMovementProfile::FreeMotorList();
}

}
