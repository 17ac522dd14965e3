/*
 * Keeps reports in a ring over a fixed vector, tracked by a head index and a count, all guarded by
 * one mutex. Push writes behind the newest report and, when the ring is full, first moves the head
 * past the oldest one. Pop waits on the condition variable until a report arrives, the queue is
 * closed or a Wake bumps the wake counter.
 */
#include "KoPyReportQueue.h"

// A requested capacity of 0 becomes 1, so the modulo operations never divide by zero.
CKoPyReportQueue::CKoPyReportQueue(size_t nCapacity)
    : m_vetSlots(nCapacity > 0 ? nCapacity : 1), m_nHead(0), m_nSize(0), m_nDropped(0), m_bClosed(false), m_nWakes(0)
{
}

void CKoPyReportQueue::Push(const SKoPyReport& sReport)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bClosed)
            return;
        // With capacity 3, head 0 and size 3, the head moves to 1 and the size drops to 2, and the
        // new report is written at (1 + 2) % 3 = 0, over the oldest one.
        if (m_nSize == m_vetSlots.size())
        {
            // The newest report says more about the robot than the oldest.
            m_nHead = (m_nHead + 1) % m_vetSlots.size();
            --m_nSize;
            ++m_nDropped;
        }
        m_vetSlots[(m_nHead + m_nSize) % m_vetSlots.size()] = sReport;
        ++m_nSize;
    }
    m_cv.notify_one();
}

bool CKoPyReportQueue::Pop(SKoPyReport& sReport, std::chrono::steady_clock::time_point tDeadline)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The wake count is read on entry, so only a Wake that comes during this wait satisfies the
    // predicate. Later Pops are not affected by it.
    const uint64_t nWakes = m_nWakes;
    m_cv.wait_until(lock, tDeadline, [&] { return m_nSize > 0 || m_bClosed || m_nWakes != nWakes; });
    // Once the queue is closed, Pop answers false even while reports are still queued.
    if (m_nSize == 0 || m_bClosed)
        return false;
    sReport = m_vetSlots[m_nHead];
    m_nHead = (m_nHead + 1) % m_vetSlots.size();
    --m_nSize;
    return true;
}

void CKoPyReportQueue::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Clear leaves the dropped count and the closed flag as they are.
    m_nHead = 0;
    m_nSize = 0;
}

void CKoPyReportQueue::Close()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bClosed = true;
    }
    m_cv.notify_all();
}

void CKoPyReportQueue::Wake()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nWakes;
    }
    m_cv.notify_all();
}

uint64_t CKoPyReportQueue::Dropped() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nDropped;
}
