#pragma once

#include <climits>

// The sum of a base and an offset, false when it does not fit. Both file
// kinds seek through it, so a far offset is refused the same way on disk
// and in memory.
inline bool KoAddFileOffset(long long nBase, long long nOffset, long long& nSum)
{
    if ((nOffset > 0 && nBase > LLONG_MAX - nOffset) || (nOffset < 0 && nBase < LLONG_MIN - nOffset))
        return false;
    nSum = nBase + nOffset;
    return true;
}
