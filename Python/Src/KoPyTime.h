#pragma once

#include <chrono>
#include <cmath>

// Seconds from Python made into the steady clock's time without overflow:
// std::chrono counts nanoseconds in 64 bits, so anything past about 292
// years wraps around into the past and a long wait would end at once. A
// time that far off saturates to "never", which is what such a wait means.
namespace KoPyTime
{
using Clock = std::chrono::steady_clock;

// dSeconds (0 or more; infinity allowed) as a duration, saturated.
inline Clock::duration Duration(double dSeconds)
{
    const double dMax = std::chrono::duration<double>(Clock::duration::max()).count() / 2.0;
    if (!(dSeconds < dMax))
        return Clock::duration::max();
    if (!(dSeconds > 0.0))
        return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dSeconds));
}

// from + dSeconds, or Clock::time_point::max() when that lies beyond it.
inline Clock::time_point After(Clock::time_point from, double dSeconds)
{
    const Clock::duration tDuration = Duration(dSeconds);
    if (tDuration >= Clock::time_point::max() - from)
        return Clock::time_point::max();
    return from + tDuration;
}
}  // namespace KoPyTime
