// A host that loads the movement library with dlopen, starts and stops it
// with a Profile.ini that lists motors, and closes it again: the library
// must give back what it holds, the profile's motor list included, when it
// is closed (the sanitizer lanes report what it does not at exit).
//
//   KoMovementUnloadHost LIBRARY
//
// Works in a folder of its own, where it writes the profile. Exits 0 once
// the library is closed, with "closed" as its last line.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

// The exports' C++ names, as dlsym sees them.
const char c_szInit[] = "_Z19KoRobotMovementInitv";
const char c_szUninit[] = "_Z21KoRobotMovementUninitv";

bool _WriteProfile(const std::string& strPath)
{
    FILE* pFile = std::fopen(strPath.c_str(), "w");
    if (pFile == nullptr)
        return false;
    std::fprintf(pFile, "[Global]\nEnableMotorInfo=1\nMotorCount=7\n");
    for (int i = 0; i < 7; ++i)
        std::fprintf(pFile, "[Motor%d]\nGroupId=1\nMotorId=%d\n", i, i + 1);
    return std::fclose(pFile) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: KoMovementUnloadHost LIBRARY\n");
        return 2;
    }
    char szFolder[] = "/tmp/KoMovementUnloadHost.XXXXXX";
    if (mkdtemp(szFolder) == nullptr || chdir(szFolder) != 0 || !_WriteProfile("Profile.ini"))
    {
        std::fprintf(stderr, "KoMovementUnloadHost: no folder of its own\n");
        return 3;
    }
    int nResult = 0;
    void* pLibrary = dlopen(argv[1], RTLD_NOW);
    typedef void (*TCall)();
    const TCall fnInit = pLibrary != nullptr ? reinterpret_cast<TCall>(dlsym(pLibrary, c_szInit)) : nullptr;
    const TCall fnUninit = pLibrary != nullptr ? reinterpret_cast<TCall>(dlsym(pLibrary, c_szUninit)) : nullptr;
    if (fnInit == nullptr || fnUninit == nullptr)
    {
        std::fprintf(stderr, "KoMovementUnloadHost: %s\n", pLibrary == nullptr ? dlerror() : "no exports");
        nResult = 4;
    }
    else
    {
        fnInit();
        fnUninit();
        std::printf("stopped\n");
        if (dlclose(pLibrary) != 0)
        {
            std::fprintf(stderr, "KoMovementUnloadHost: %s\n", dlerror());
            nResult = 5;
        }
        else
        {
            std::printf("closed\n");
        }
    }
    std::remove("Profile.ini");
    if (chdir("/") != 0 || rmdir(szFolder) != 0)
        nResult = nResult != 0 ? nResult : 6;
    return nResult;
}
