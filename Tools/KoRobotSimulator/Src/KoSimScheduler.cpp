/*
 * Runs tasks on one worker thread at their due time. At stores each task in a map keyed by due
 * time and an arrival counter, so the first entry is always the next to run. _Run sleeps on the
 * condition variable until that entry is due or a new task arrives, then runs it with the mutex
 * released. Start must come before At, which refuses tasks while stopped. Stop raises m_bStop,
 * joins the thread and drops whatever is still queued.
 */
#include "KoSimScheduler.h"

#include <new>
#include <system_error>

// _Run works on this object, so the thread must be joined before the members go.
CKoSimScheduler::~CKoSimScheduler()
{
    Stop();
}

bool CKoSimScheduler::Start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Assigning to m_thread while it still holds a joinable thread would call std::terminate, so a
    // second Start is refused.
    if (m_bRunning)
        return false;
    m_bStop = false;
    try
    {
        m_thread = std::thread(&CKoSimScheduler::_Run, this);
    }
    catch (const std::system_error&)
    {
        return false;
    }
    m_bRunning = true;
    return true;
}

void CKoSimScheduler::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bRunning)
            return;
        m_bStop = true;
    }
    m_cv.notify_all();
    // Joined outside the lock: _Run needs the mutex to see m_bStop and return.
    m_thread.join();
    std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> mapDropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        mapDropped.swap(m_mapTasks);
        m_bRunning = false;
    }
    // The dropped tasks are destroyed here, outside the lock: they may hold
    // references whose release takes other locks.
}

bool CKoSimScheduler::At(Clock::time_point tDue, std::function<void()> fnTask)
{
    if (!fnTask)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bRunning || m_bStop)
            return false;
        try
        {
            // The counter breaks ties: two tasks due at the same time t get keys (t, 5) and (t, 6)
            // and run in that order; without it the second emplace would find the key taken and
            // drop its task.
            m_mapTasks.emplace(std::make_pair(tDue, m_nNextOrder++), std::move(fnTask));
        }
        catch (const std::bad_alloc&)
        {
            return false;
        }
    }
    // Wakes _Run even when it is waiting for a later task, so a newly added earlier task is not
    // run late.
    m_cv.notify_all();
    return true;
}

void CKoSimScheduler::_Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_bStop)
    {
        if (m_mapTasks.empty())
        {
            m_cv.wait(lock);
            continue;
        }
        auto itFirst = m_mapTasks.begin();
        // After any wake-up, early or not, the loop checks the first entry again, since an earlier
        // task may have been added meanwhile.
        if (Clock::now() < itFirst->first.first)
        {
            m_cv.wait_until(lock, itFirst->first.first);
            continue;
        }
        std::function<void()> fnTask = std::move(itFirst->second);
        m_mapTasks.erase(itFirst);
        // The task runs unlocked, so it may call At or After without deadlocking.
        lock.unlock();
        fnTask();
        // The task's captures are released before the lock is taken again, for the same reason
        // Stop drops its tasks outside the lock.
        fnTask = nullptr;
        lock.lock();
    }
}
