// Load and unload hooks of the kernel library on Linux.
//
// Everything the hooks touch is built on first use or constant-initialised,
// so they do not depend on the order in which the static initialisers of
// the library's source files run.

#include "KoRobotUtils.h"

extern "C" {

__attribute__((constructor)) static void library_init()
{
    KoRobotUtils::Init();
}

__attribute__((destructor)) static void library_cleanup()
{
    KoRobotUtils::Destroy();
}

}
