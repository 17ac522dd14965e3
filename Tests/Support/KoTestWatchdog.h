#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// A test that blocks must fail instead of stalling the whole run. The
// watchdog aborts the process with a message naming the guarded step when
// the bound passes; the bounds are generous, so it only fires on a hang.
class CKoTestWatchdog
{
public:
    CKoTestWatchdog(const std::string& szWhat, std::chrono::milliseconds bound);
    ~CKoTestWatchdog();

    CKoTestWatchdog(const CKoTestWatchdog&) = delete;
    CKoTestWatchdog& operator=(const CKoTestWatchdog&) = delete;

private:
    std::string m_szWhat;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bDone = false;
    std::thread m_thread;
};

// Runs a blocking call under a watchdog.
void KoRunGuarded(const std::string& szWhat, const std::function<void()>& fn,
                  std::chrono::milliseconds bound = std::chrono::seconds(60));

// Waits (without sleeping as synchronisation) until the predicate holds or
// the bound passes; returns the predicate's last value.
bool KoWaitUntil(const std::function<bool()>& pred,
                 std::chrono::milliseconds bound = std::chrono::seconds(30));
