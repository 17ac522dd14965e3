#include "KoRobotLogLoader.h"

#include <dlfcn.h>

namespace KoRobotLogLoader
{

void* Load()
{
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
