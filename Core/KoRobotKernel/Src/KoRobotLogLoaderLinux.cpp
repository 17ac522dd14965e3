#include "KoRobotLogLoader.h"

#include <dlfcn.h>
#include <limits.h>

#include <cstdio>
#include <cstring>

namespace KoRobotLogLoader
{

namespace
{
// The log library in the kernel's own folder for it (KOROBOT_LOG_FOLDER),
// beside the file the kernel was loaded from. A packaged kit keeps it there,
// off the loader's search path, so that the log library of another ABI,
// installed beside this one, can never be the one loaded. The path is made
// in the caller's buffer, not on the heap: Init reports a failure to
// allocate, it does not throw one. False when the kernel's own file cannot
// be told or the path does not fit.
bool _FolderPath(char* szPath, size_t nSize)
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&Load), &info) == 0 || info.dli_fname == nullptr)
        return false;
    const char* szSlash = std::strrchr(info.dli_fname, '/');
    if (szSlash == nullptr)
        return false;
    int nDir = static_cast<int>(szSlash - info.dli_fname);
    int nWritten = std::snprintf(szPath, nSize, "%.*s/%s/libKoRobotLog.so", nDir, info.dli_fname, KOROBOT_LOG_FOLDER);
    return nWritten > 0 && static_cast<size_t>(nWritten) < nSize;
}
}  // namespace

void* Load()
{
    char szFolderPath[PATH_MAX];
    if (_FolderPath(szFolderPath, sizeof(szFolderPath)))
    {
        void* hModule = dlopen(szFolderPath, RTLD_LAZY);
        if (hModule != nullptr)
            return hModule;
    }
    // A kit built or installed from source: the loader's search path, where
    // the kernel's run path ($ORIGIN) finds the library beside it.
    return dlopen("libKoRobotLog.so", RTLD_LAZY);
}

KoCreateRobotLoggerFunc FindFactory(void* hModule)
{
    if (hModule == nullptr)
        return nullptr;
    return reinterpret_cast<KoCreateRobotLoggerFunc>(dlsym(hModule, "KoCreateRobotLogger"));
}

void Unload(void* hModule)
{
    if (hModule != nullptr)
        dlclose(hModule);
}

}  // namespace KoRobotLogLoader
