/*
 * Each watchdog thread waits on the condition variable for m_bDone up to the bound. The destructor
 * sets the flag under the lock, notifies and joins, so a step that returns in time ends the
 * thread, and one that hangs aborts the process.
 */
#include "KoTestWatchdog.h"

#include <cstdio>
#include <cstdlib>

CKoTestWatchdog::CKoTestWatchdog(const std::string& szWhat, std::chrono::milliseconds bound)
    : m_szWhat(szWhat)
{
    m_thread = std::thread([this, bound]() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate form survives spurious wakeups and a notify sent before the wait began.
        if (!m_cv.wait_for(lock, bound, [this]() { return m_bDone; }))
        {
            std::fprintf(stderr, "watchdog: '%s' did not finish within %lld ms\n",
                         m_szWhat.c_str(), static_cast<long long>(bound.count()));
            std::fflush(stderr);
            std::abort();
        }
    });
}

CKoTestWatchdog::~CKoTestWatchdog()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bDone = true;
    }
    m_cv.notify_all();
    m_thread.join();
}

void KoRunGuarded(const std::string& szWhat, const std::function<void()>& fn,
                  std::chrono::milliseconds bound)
{
    CKoTestWatchdog watchdog(szWhat, bound);
    fn();
}

bool KoWaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pred())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}
