#pragma once

// The locks the kit's calls share with other callers and with its own
// threads. On Linux they inherit priority: a real-time thread that waits for
// one lends its priority to the holder until it lets go, so it waits for a
// holder of lower priority only as long as that needs to let go, not until
// the scheduler gives a holder that lost its processor the processor back.
// Wholly inline, so that every library of the kit uses them without
// importing anything from the kernel library.
//
// CKoRobotLock and CKoRobotRecursiveLock lock like std::mutex and
// std::recursive_mutex (std::lock_guard and std::unique_lock take them),
// CKoRobotSystemCallLock too, for a lock held across a system call;
// CKoRobotCondition waits on a std::unique_lock<CKoRobotLock> like
// std::condition_variable, its time-outs on the monotonic clock.
//
// Windows has no user-mode lock that lends priority: there the names stand
// for the standard types.

#if defined(_WIN32)

#include <condition_variable>
#include <mutex>

typedef std::mutex CKoRobotLock;
typedef std::recursive_mutex CKoRobotRecursiveLock;
typedef std::mutex CKoRobotSystemCallLock;
typedef std::condition_variable CKoRobotCondition;

#else

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace KoRobotLockDetail
{

inline void InitMutex(pthread_mutex_t* pMutex, int nType)
{
    pthread_mutexattr_t sAttr;
    pthread_mutexattr_init(&sAttr);
    pthread_mutexattr_settype(&sAttr, nType);
    // A kernel without priority-inheriting futexes refuses the protocol:
    // the lock then still excludes, without lending priority.
    if (pthread_mutexattr_setprotocol(&sAttr, PTHREAD_PRIO_INHERIT) != 0 || pthread_mutex_init(pMutex, &sAttr) != 0)
    {
        pthread_mutexattr_setprotocol(&sAttr, PTHREAD_PRIO_NONE);
        pthread_mutex_init(pMutex, &sAttr);
    }
    pthread_mutexattr_destroy(&sAttr);
}

// Takes the lock if it is free now or comes free within a few microseconds.
// A holder that runs lets go within that time; the spin spares the waiter
// and the holder the kernel's hand-over, in which the lock passes to a
// waiter that must first be woken and cannot be taken meanwhile.
inline bool TryOrSpin(pthread_mutex_t* pMutex)
{
    if (pthread_mutex_trylock(pMutex) == 0)
        return true;
    for (int i = 0; i < 100; ++i)
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        // The lock word is only read until it shows the lock free: waiters
        // do not take its cache line from the holder.
        if (__atomic_load_n(&pMutex->__data.__lock, __ATOMIC_RELAXED) == 0 && pthread_mutex_trylock(pMutex) == 0)
            return true;
    }
    return false;
}

// Queues in the kernel, which raises the holder to this thread's priority
// for as long as it waits.
inline void Block(pthread_mutex_t* pMutex)
{
    const int nError = pthread_mutex_lock(pMutex);
    // What std::mutex does with a lock the system refuses.
    if (nError != 0)
        throw std::system_error(nError, std::generic_category(), "pthread_mutex_lock");
}

inline void Lock(pthread_mutex_t* pMutex)
{
    if (!TryOrSpin(pMutex))
        Block(pMutex);
}

// SCHED_FIFO, SCHED_RR or SCHED_DEADLINE: a waiter whose priority the
// kernel lends to a holder.
inline bool IsRealTime()
{
    const int nPolicy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    return nPolicy == SCHED_FIFO || nPolicy == SCHED_RR || nPolicy == 6 /* SCHED_DEADLINE */;
}

// A span of time as the kernel's calls take it.
inline timespec ToTimespec(std::chrono::nanoseconds tSpan)
{
    timespec sSpan = {};
    sSpan.tv_sec = static_cast<time_t>(tSpan.count() / 1000000000LL);
    sSpan.tv_nsec = static_cast<long>(tSpan.count() % 1000000000LL);
    return sSpan;
}

// The kernel waits on the 32-bit word itself.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit word");

inline void FutexWait(std::atomic<uint32_t>* pWord, uint32_t nSeen, const timespec* pTimeout)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(pWord), FUTEX_WAIT_PRIVATE, nSeen, pTimeout, nullptr, 0);
}

inline void FutexWakeOne(std::atomic<uint32_t>* pWord)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(pWord), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace KoRobotLockDetail

// nType: PTHREAD_MUTEX_NORMAL, or PTHREAD_MUTEX_RECURSIVE for the recursive
// form.
template <int nType>
class CKoRobotInheritingLock
{
public:
    CKoRobotInheritingLock() noexcept { KoRobotLockDetail::InitMutex(&m_mutex, nType); }
    ~CKoRobotInheritingLock() { pthread_mutex_destroy(&m_mutex); }

    void lock() { KoRobotLockDetail::Lock(&m_mutex); }
    bool try_lock() noexcept { return pthread_mutex_trylock(&m_mutex) == 0; }
    void unlock() noexcept { pthread_mutex_unlock(&m_mutex); }
    pthread_mutex_t* native_handle() noexcept { return &m_mutex; }

private:
    CKoRobotInheritingLock(const CKoRobotInheritingLock&) = delete;
    CKoRobotInheritingLock& operator=(const CKoRobotInheritingLock&) = delete;

    pthread_mutex_t m_mutex;
};

typedef CKoRobotInheritingLock<PTHREAD_MUTEX_NORMAL> CKoRobotLock;
typedef CKoRobotInheritingLock<PTHREAD_MUTEX_RECURSIVE> CKoRobotRecursiveLock;

// For a lock held across a system call that may take a while (a socket
// send). A real-time waiter queues in the kernel as with CKoRobotLock and
// lends its priority to the holder. A waiter of any other policy lends
// nothing there, and each queued waiter would make every hand-over wait for
// a sleeping thread to wake: it waits beside the lock instead and takes it
// when it comes free, as with a plain mutex, for up to 1 ms. Only then does
// it queue in the kernel, so that a priority lent to it, because it holds
// another lock a real-time thread waits for, reaches this holder too.
// unlock reads the lock once more after letting go: it lives in an object
// that outlives every thread inside it (the connection outlives its senders).
class CKoRobotSystemCallLock
{
public:
    CKoRobotSystemCallLock() noexcept : m_nBeside(0), m_nFreed(0) {}

    void lock()
    {
        if (KoRobotLockDetail::TryOrSpin(m_lock.native_handle()))
            return;
        if (!KoRobotLockDetail::IsRealTime() && _WaitBeside())
            return;
        KoRobotLockDetail::Block(m_lock.native_handle());
    }
    bool try_lock() noexcept { return m_lock.try_lock(); }
    void unlock() noexcept
    {
        m_lock.unlock();
        // A read-modify-write, not a plain read: either it comes after a
        // waiter's count in _WaitBeside and sees the waiter, or the waiter's
        // count reads what it wrote and the waiter's next try finds the lock
        // free.
        if (m_nBeside.fetch_add(0, std::memory_order_seq_cst) != 0)
        {
            m_nFreed.fetch_add(1, std::memory_order_release);
            KoRobotLockDetail::FutexWakeOne(&m_nFreed);
        }
    }

private:
    CKoRobotSystemCallLock(const CKoRobotSystemCallLock&) = delete;
    CKoRobotSystemCallLock& operator=(const CKoRobotSystemCallLock&) = delete;

    // True once it holds the lock, false when 1 ms passed without.
    bool _WaitBeside()
    {
        const std::chrono::steady_clock::time_point tEnd =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        m_nBeside.fetch_add(1, std::memory_order_seq_cst);
        bool bTaken = false;
        for (;;)
        {
            const uint32_t nFreed = m_nFreed.load(std::memory_order_acquire);
            if (m_lock.try_lock())
            {
                bTaken = true;
                break;
            }
            const std::chrono::steady_clock::duration tLeft = tEnd - std::chrono::steady_clock::now();
            if (tLeft <= std::chrono::steady_clock::duration::zero())
                break;
            const timespec sLeft =
                KoRobotLockDetail::ToTimespec(std::chrono::duration_cast<std::chrono::nanoseconds>(tLeft));
            // Returns at once when the lock was let go since nFreed was read.
            KoRobotLockDetail::FutexWait(&m_nFreed, nFreed, &sLeft);
        }
        m_nBeside.fetch_sub(1, std::memory_order_relaxed);
        return bTaken;
    }

    CKoRobotLock m_lock;
    // Waiters beside the lock, and a count of the lets-go they wait on.
    std::atomic<uint32_t> m_nBeside;
    std::atomic<uint32_t> m_nFreed;
};

// std::condition_variable keeps a plain mutex of its own and
// std::condition_variable_any another one inside: either would put a lock
// without inheritance back on the path. This one waits on the caller's lock
// itself.
class CKoRobotCondition
{
public:
    typedef std::unique_lock<CKoRobotLock> TLock;

    CKoRobotCondition() noexcept
    {
        pthread_condattr_t sAttr;
        pthread_condattr_init(&sAttr);
        // Deadlines on the monotonic clock: a step of the wall clock neither
        // ends a wait early nor stretches it.
        pthread_condattr_setclock(&sAttr, CLOCK_MONOTONIC);
        pthread_cond_init(&m_cond, &sAttr);
        pthread_condattr_destroy(&sAttr);
    }
    ~CKoRobotCondition() { pthread_cond_destroy(&m_cond); }

    void notify_one() noexcept { pthread_cond_signal(&m_cond); }
    void notify_all() noexcept { pthread_cond_broadcast(&m_cond); }

    void wait(TLock& lock) { pthread_cond_wait(&m_cond, lock.mutex()->native_handle()); }

    template <class TPredicate>
    void wait(TLock& lock, TPredicate fnReady)
    {
        while (!fnReady())
            wait(lock);
    }

    template <class TRep, class TPeriod>
    std::cv_status wait_for(TLock& lock, const std::chrono::duration<TRep, TPeriod>& tWait)
    {
        return _WaitUntil(lock, _Deadline(tWait));
    }

    template <class TRep, class TPeriod, class TPredicate>
    bool wait_for(TLock& lock, const std::chrono::duration<TRep, TPeriod>& tWait, TPredicate fnReady)
    {
        return _WaitUntil(lock, _Deadline(tWait), fnReady);
    }

    template <class TDuration, class TPredicate>
    bool wait_until(TLock& lock, const std::chrono::time_point<std::chrono::steady_clock, TDuration>& tDeadline,
                    TPredicate fnReady)
    {
        return _WaitUntil(lock, _Deadline(tDeadline - std::chrono::steady_clock::now()), fnReady);
    }

private:
    CKoRobotCondition(const CKoRobotCondition&) = delete;
    CKoRobotCondition& operator=(const CKoRobotCondition&) = delete;

    template <class TRep, class TPeriod>
    static timespec _Deadline(const std::chrono::duration<TRep, TPeriod>& tWait)
    {
        timespec sNow = {};
        clock_gettime(CLOCK_MONOTONIC, &sNow);
        // A wait of a century is a wait for good; beyond it the sum could
        // overflow the seconds.
        const std::chrono::nanoseconds tMax = std::chrono::hours(24 * 365 * 100);
        std::chrono::nanoseconds tLeft = std::chrono::nanoseconds::zero();
        if (tWait > std::chrono::duration<TRep, TPeriod>::zero())
            tLeft = tWait >= tMax ? tMax : std::chrono::duration_cast<std::chrono::nanoseconds>(tWait);
        const timespec sLeft = KoRobotLockDetail::ToTimespec(tLeft);
        timespec sDeadline = {};
        const long nNs = sNow.tv_nsec + sLeft.tv_nsec;
        sDeadline.tv_sec = sNow.tv_sec + sLeft.tv_sec + nNs / 1000000000L;
        sDeadline.tv_nsec = nNs % 1000000000L;
        return sDeadline;
    }

    std::cv_status _WaitUntil(TLock& lock, const timespec& sDeadline)
    {
        // Returns with the lock held whatever happened, a time-out included.
        const int nResult = pthread_cond_timedwait(&m_cond, lock.mutex()->native_handle(), &sDeadline);
        return nResult == ETIMEDOUT ? std::cv_status::timeout : std::cv_status::no_timeout;
    }

    template <class TPredicate>
    bool _WaitUntil(TLock& lock, const timespec& sDeadline, TPredicate fnReady)
    {
        while (!fnReady())
        {
            if (_WaitUntil(lock, sDeadline) == std::cv_status::timeout)
                return fnReady();
        }
        return true;
    }

    pthread_cond_t m_cond;
};

#endif
