#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Per-call samples that a benchmark run collects by name, so that the
// summary after the table can give medians and their ratios to a baseline
// measured in the same run.
namespace KoBench
{
typedef std::chrono::steady_clock Clock;

inline std::mutex g_mutexSamples;
inline std::map<std::string, std::vector<double>> g_mapSamples;  // microseconds per call

inline void AddSamples(const std::string& szName, const std::vector<double>& vecSamples)
{
    std::lock_guard<std::mutex> lock(g_mutexSamples);
    std::vector<double>& vec = g_mapSamples[szName];
    vec.insert(vec.end(), vecSamples.begin(), vecSamples.end());
}

inline double Median(std::vector<double> vec)
{
    if (vec.empty())
        return 0;
    std::nth_element(vec.begin(), vec.begin() + vec.size() / 2, vec.end());
    return vec[vec.size() / 2];
}

// The median of one run's samples as a counter, so that every repetition of
// a benchmark reports its own median (threads: the mean of their medians).
inline benchmark::Counter MedianCounter(const std::vector<double>& vecSamples)
{
    return benchmark::Counter(Median(vecSamples), benchmark::Counter::kAvgThreads);
}

inline double Micros(Clock::time_point tFrom, Clock::time_point tTo)
{
    return std::chrono::duration<double, std::micro>(tTo - tFrom).count();
}
}  // namespace KoBench
