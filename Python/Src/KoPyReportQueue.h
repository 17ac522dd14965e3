#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

// One limb's joint-position report as the module keeps it. Fixed size, so
// that the kit's receive thread copies a report without allocating.
struct SKoPyReport
{
    static const unsigned int c_nMaxJoints = 32;  // a limb has at most 7
    int nLimb = 0;
    unsigned int nJoints = 0;
    std::array<double, c_nMaxJoints> dPositions{};
    std::array<double, c_nMaxJoints> dVelocities{};
    double dTime = 0.0;   // seconds on CLOCK_MONOTONIC, Python's time.monotonic()
    uint64_t nCount = 0;  // reports of this limb seen so far, this one included
};

// A bounded queue of reports between the kit's receive thread, which only
// pushes and never waits for a reader, and the readers. When full, a push
// drops the oldest report and counts it.
class CKoPyReportQueue
{
public:
    explicit CKoPyReportQueue(size_t nCapacity);

    void Push(const SKoPyReport& sReport);
    // Takes the oldest report; false when none came by tDeadline or the
    // queue was closed.
    bool Pop(SKoPyReport& sReport, std::chrono::steady_clock::time_point tDeadline);
    void Clear();
    // Wakes every waiting Pop for good; later Pops answer false at once.
    void Close();
    // Wakes the Pops waiting now: those without a report answer false.
    void Wake();
    uint64_t Dropped() const;
    size_t Capacity() const { return m_vetSlots.size(); }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<SKoPyReport> m_vetSlots;
    size_t m_nHead;
    size_t m_nSize;
    uint64_t m_nDropped;
    bool m_bClosed;
    uint64_t m_nWakes;
};
