#pragma once

#include "IKoRobotLogger.h"

// The platform part of loading the outside log library: finding the library
// file, looking up its factory and unloading it. Everything else about
// logging is shared and lives in KoRobotLogUtils.
namespace KoRobotLogLoader
{
// Loads the log library from the loader's standard search path (on Linux
// first from the kernel's own folder for it, where the Debian packages put
// it); null when it cannot be loaded.
void* Load();

// The library's "KoCreateRobotLogger" export, or null when it has none.
KoCreateRobotLoggerFunc FindFactory(void* hModule);

void Unload(void* hModule);
}  // namespace KoRobotLogLoader
