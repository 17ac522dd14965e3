#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

// One thread that runs tasks at their due time, in due-time order and, for
// equal times, in the order they were given.
class CKoSimScheduler
{
public:
    using Clock = std::chrono::steady_clock;

    CKoSimScheduler() = default;
    ~CKoSimScheduler();

    CKoSimScheduler(const CKoSimScheduler&) = delete;
    CKoSimScheduler& operator=(const CKoSimScheduler&) = delete;

    bool Start();
    // Ends the thread; tasks not yet due are dropped.
    void Stop();
    // False when stopped or out of memory.
    bool At(Clock::time_point tDue, std::function<void()> fnTask);
    bool After(std::chrono::milliseconds delay, std::function<void()> fnTask)
    {
        return At(Clock::now() + delay, std::move(fnTask));
    }

private:
    void _Run();

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> m_mapTasks;
    uint64_t m_nNextOrder = 0;
    bool m_bRunning = false;
    bool m_bStop = false;
    std::thread m_thread;
};
