#pragma once

// Windows debug builds of the libraries report the heap blocks still
// allocated at process exit. Each library's common header includes this one
// while that library is being built, so every one of its source files holds
// a check object and the report is switched on whichever file's static
// initialisation runs first. Release and Linux builds carry nothing.
#if defined(_WIN32) && !defined(NDEBUG)

#include <crtdbg.h>

class CKoMemLeakCheck
{
public:
    CKoMemLeakCheck()
    {
        // Reports go to the debugger only: a host's console stays clean.
        _CrtSetReportMode(_CRT_ERROR, _CRTDBG_MODE_DEBUG);
        // Allocation tracking plus the leak check at exit.
        _CrtSetDbgFlag(_CRTDBG_ALLOC_MEM_DF | _CRTDBG_LEAK_CHECK_DF);
    }
};

static CKoMemLeakCheck s_koMemLeakCheck;

#endif
