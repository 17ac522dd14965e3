#pragma once

#include <cstdlib>

// A broken expectation ends the run, so that the fuzzer keeps the input
// that broke it; a plain assert would vanish from release-mode fuzz builds.
inline void KoFuzzCheck(bool bCondition)
{
    if (!bCondition)
        std::abort();
}
