// Compiled into every fixture log library: reports each load and unload, so
// tests see whether the kernel really let the library go.

#include "KoTestLogRecord.h"

__attribute__((constructor)) static void KoTestLogLibraryLoaded()
{
    KoTestLogRecordCall(eKoTestLogLoad, 0, 0, nullptr);
}

__attribute__((destructor)) static void KoTestLogLibraryUnloaded()
{
    KoTestLogRecordCall(eKoTestLogUnload, 0, 0, nullptr);
}
