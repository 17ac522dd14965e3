#pragma once

// A host with a periodic signal handler (a POSIX timer, a profiler,
// SIGCHLD from its children): while a storm lives, a thread of its own sends
// SIGALRM about every millisecond to one thread, or to every thread of the
// process. The handler is installed with SA_RESTART, as such hosts do, and
// only counts; it stays installed for the rest of the process, so that a
// signal still pending when the storm ends cannot end the process.

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

class CKoTestSignalStorm
{
public:
    // Signals the given thread, which must outlive the storm.
    explicit CKoTestSignalStorm(pthread_t target) : m_target(target), m_bEveryThread(false) { _Begin(); }

    // Signals every thread of the process but the storm's own.
    CKoTestSignalStorm() : m_target(), m_bEveryThread(true) { _Begin(); }

    ~CKoTestSignalStorm()
    {
        m_bStop.store(true);
        m_thread.join();
    }

    CKoTestSignalStorm(const CKoTestSignalStorm&) = delete;
    CKoTestSignalStorm& operator=(const CKoTestSignalStorm&) = delete;

    // Handler runs in the whole process so far: a test checks that its wait
    // was really interrupted.
    static uint64_t Delivered() { return _Count().load(); }

private:
    static std::atomic<uint64_t>& _Count()
    {
        static std::atomic<uint64_t> s_nCount(0);
        return s_nCount;
    }

    // Relaxed: the count publishes nothing but itself, and a read-modify-
    // write loses no handler run whatever its order.
    static void _OnSignal(int) { _Count().fetch_add(1, std::memory_order_relaxed); }

    static void _InstallOnce()
    {
        static const bool s_bInstalled = [] {
            struct sigaction sAction = {};
            sAction.sa_handler = &CKoTestSignalStorm::_OnSignal;
            sAction.sa_flags = SA_RESTART;
            sigemptyset(&sAction.sa_mask);
            if (sigaction(SIGALRM, &sAction, nullptr) != 0)
                std::abort();
            return true;
        }();
        (void)s_bInstalled;
    }

    void _Begin()
    {
        _InstallOnce();
        m_thread = std::thread([this] {
            const pid_t nOwn = static_cast<pid_t>(syscall(SYS_gettid));
            while (!m_bStop.load())
            {
                if (m_bEveryThread)
                    _SignalEveryThread(nOwn);
                else
                    pthread_kill(m_target, SIGALRM);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }

    static void _SignalEveryThread(pid_t nOwn)
    {
        DIR* pDir = opendir("/proc/self/task");
        if (pDir == nullptr)
            return;
        const pid_t nProcess = getpid();
        while (const dirent* pEntry = readdir(pDir))
        {
            const pid_t nThread = static_cast<pid_t>(std::atoi(pEntry->d_name));
            // A thread that ended since the folder was read answers ESRCH.
            if (nThread > 0 && nThread != nOwn)
                syscall(SYS_tgkill, nProcess, nThread, SIGALRM);
        }
        closedir(pDir);
    }

    pthread_t m_target;
    const bool m_bEveryThread;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};
