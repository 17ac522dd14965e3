// A host of the kind a plug-in framework makes: it loads the machine
// library with dlopen and keeps the application in a global object whose
// destructor reads arm 1 and stops the application. That destructor runs at
// exit after the library's own static destructors (the global was made
// before the library was loaded), so the read and Stop must still find
// everything they take working: the locks, and the profile's motor list
// that every request is checked against.
//
//   KoMachineExitHost LIBRARY none|start
//
// "start" starts the application against the controller at the built-in
// address first and leaves it running. Prints "start N" and, from the
// destructor, "read N" (GetCurPV of arm 1) and "stop N"; exits 0 unless
// loading or creating fails.

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "IKoQMRobotMachineApp.h"

namespace
{

struct SKoAppHolder
{
    IKoQMRobotMachineApp* pApp = nullptr;

    ~SKoAppHolder()
    {
        if (pApp == nullptr)
            return;
        SKoQMRobotJointTrajectoryPoint sPoints[8] = {};
        unsigned int nCount = 8;
        std::printf("read %d\n", pApp->GetCurPV(1, sPoints, nCount));
        const int nStop = pApp->Stop();
        std::printf("stop %d\n", nStop);
        std::fflush(stdout);
    }
};

SKoAppHolder g_holder;

// The export's C++ name, as dlsym sees it.
const char c_szCreate[] = "_Z25KoCreateQMRobotMachineAppPP20IKoQMRobotMachineApp";

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || (std::strcmp(argv[2], "none") != 0 && std::strcmp(argv[2], "start") != 0))
    {
        std::fprintf(stderr, "usage: KoMachineExitHost LIBRARY none|start\n");
        return 2;
    }
    // Never closed: the application lives until the process ends.
    void* pLibrary = dlopen(argv[1], RTLD_NOW);
    if (pLibrary == nullptr)
    {
        std::fprintf(stderr, "KoMachineExitHost: %s\n", dlerror());
        return 3;
    }
    typedef bool (*TCreate)(IKoQMRobotMachineApp**);
    const TCreate fnCreate = reinterpret_cast<TCreate>(dlsym(pLibrary, c_szCreate));
    if (fnCreate == nullptr || !fnCreate(&g_holder.pApp) || g_holder.pApp == nullptr)
    {
        std::fprintf(stderr, "KoMachineExitHost: no application from %s\n", argv[1]);
        return 4;
    }
    if (std::strcmp(argv[2], "start") == 0)
        std::printf("start %d\n", g_holder.pApp->Start(30000));
    return 0;
}
