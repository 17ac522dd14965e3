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
// std::condition_variable, its time-outs on the monotonic clock, and its
// notify never waits for a waiter. A kernel without priority-inheriting
// futexes gets the same locks without the loan.
//
// Windows has no user-mode lock that lends priority: there the names stand
// for the standard types.
//
// A lock with static storage that a host's call can take is held in a
// CKoRobotLasting (KoRobotLasting.h): it is never destroyed.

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
#include <climits>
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
#if defined(__GLIBC__)
        // The lock word is only read until it shows the lock free: waiters
        // do not take its cache line from the holder. The word is glibc's
        // own; another C library gets the tries alone. Relaxed: the read is
        // only a hint of when to try; the try itself is what takes the lock,
        // with the acquire that a lock has.
        if (__atomic_load_n(&pMutex->__data.__lock, __ATOMIC_RELAXED) != 0)
            continue;
#endif
        if (pthread_mutex_trylock(pMutex) == 0)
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

// The moment tLeft from now on the monotonic clock, as the kernel's calls
// take a deadline.
inline timespec DeadlineIn(std::chrono::nanoseconds tLeft)
{
    timespec sNow = {};
    clock_gettime(CLOCK_MONOTONIC, &sNow);
    const long nNs = sNow.tv_nsec + static_cast<long>(tLeft.count() % 1000000000LL);
    timespec sDeadline = {};
    sDeadline.tv_sec = sNow.tv_sec + static_cast<time_t>(tLeft.count() / 1000000000LL) + nNs / 1000000000L;
    sDeadline.tv_nsec = nNs % 1000000000L;
    return sDeadline;
}

inline bool Passed(const timespec& sDeadline)
{
    timespec sNow = {};
    clock_gettime(CLOCK_MONOTONIC, &sNow);
    return sNow.tv_sec > sDeadline.tv_sec || (sNow.tv_sec == sDeadline.tv_sec && sNow.tv_nsec >= sDeadline.tv_nsec);
}

// The kernel waits on the 32-bit word itself.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit word");

inline void FutexWake(std::atomic<uint32_t>* pWord, int nCount)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(pWord), FUTEX_WAKE_PRIVATE, nCount, nullptr, nullptr, 0);
}

// Sleeps while the word holds nSeen, until woken or until the absolute
// deadline on the monotonic clock (none: for good). 0 when woken, else the
// error: EAGAIN when the word had moved on, ETIMEDOUT.
inline int FutexWaitUntil(std::atomic<uint32_t>* pWord, uint32_t nSeen, const timespec* pDeadline)
{
    for (;;)
    {
        // FUTEX_WAIT_BITSET takes its time-out as a deadline, on the
        // monotonic clock unless told otherwise; plain FUTEX_WAIT takes a
        // span.
        if (syscall(SYS_futex, reinterpret_cast<uint32_t*>(pWord), FUTEX_WAIT_BITSET_PRIVATE, nSeen, pDeadline,
                    nullptr, FUTEX_BITSET_MATCH_ANY) == 0)
            return 0;
        // A timed wait ends with EINTR whenever its thread runs a signal
        // handler, SA_RESTART or not: that is neither a wake nor a time-out,
        // so it sleeps again to the same deadline. No wake is lost meanwhile:
        // a notify moves the word on before it wakes, and the next sleep then
        // finds it moved and returns at once.
        if (errno != EINTR)
            return errno;
    }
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
            // Release: a waiter that reads the new count (acquire) then also
            // finds the lock let go when it tries it. With a relaxed add a
            // weakly ordered processor could show the waiter the new count
            // and the old lock word; it would then sleep on a count that has
            // already moved, and wait out its whole millisecond.
            m_nFreed.fetch_add(1, std::memory_order_release);
            KoRobotLockDetail::FutexWake(&m_nFreed, 1);
        }
    }

private:
    CKoRobotSystemCallLock(const CKoRobotSystemCallLock&) = delete;
    CKoRobotSystemCallLock& operator=(const CKoRobotSystemCallLock&) = delete;

    // True once it holds the lock, false when 1 ms passed without.
    bool _WaitBeside()
    {
        const timespec sDeadline = KoRobotLockDetail::DeadlineIn(std::chrono::milliseconds(1));
        m_nBeside.fetch_add(1, std::memory_order_seq_cst);
        bool bTaken = false;
        for (;;)
        {
            // Acquire: pairs with unlock's release add (see there).
            const uint32_t nFreed = m_nFreed.load(std::memory_order_acquire);
            if (m_lock.try_lock())
            {
                bTaken = true;
                break;
            }
            // The lock is tried once more after every wake, however late the
            // waiter runs again.
            if (KoRobotLockDetail::Passed(sDeadline))
                break;
            // Returns at once when the lock was let go since nFreed was read.
            KoRobotLockDetail::FutexWaitUntil(&m_nFreed, nFreed, &sDeadline);
        }
        // Relaxed: it publishes nothing. An unlock that still sees this
        // waiter counted makes one wake too many, which costs a system call
        // and no wrong answer; one that no longer sees it needs nothing from
        // it.
        m_nBeside.fetch_sub(1, std::memory_order_relaxed);
        return bTaken;
    }

    CKoRobotLock m_lock;
    // Waiters beside the lock, and a count of the lets-go they wait on.
    std::atomic<uint32_t> m_nBeside;
    std::atomic<uint32_t> m_nFreed;
};

// A condition whose notify never waits for a waiter. glibc's
// pthread_cond_t keeps an internal lock without priority inheritance, which
// every notify takes and which a waiter whose wait times out takes too, and
// a notify may wait there for waiters of an older group to leave: a
// real-time thread setting an event would wait for a waiter that lost its
// processor. (libstdc++'s std::condition_variable is that pthread_cond_t;
// std::condition_variable_any adds a plain mutex of its own.)
//
// This one is two words of its own: a count of notifies, on which waiters
// sleep in the kernel, and a count of sleepers. A waiter reads the notify
// count and counts itself in while it holds the caller's lock, lets go,
// sleeps on the notify count as it read it (with its deadline on the
// monotonic clock), counts itself out and takes the lock again. A notify
// that finds sleepers advances the notify count and wakes them all with
// FUTEX_WAKE; one that finds none makes no system call. notify_one does the
// same: the kernel would hand a single wake to its sleeper of highest
// priority, which may be a waiter that began after the notify, while one
// that began before it slept on. No waiter ever holds anything a notifier
// needs, at any point of its wait, and no notify leaves its waking to
// another notify that may not run.
//
// What a wait promises: the lock is held when it returns, whatever ended it;
// a time-out ends it; a notify ends every wait that began before it (a
// waiter's state test and its count happen under the lock, so a notify
// after the state changed under that lock sees the waiter counted, and has
// moved the notify count on before the waiter sleeps on it, or wakes it).
// Like any condition it may also end early for no reason: callers test
// their state again. The object must outlive every wait on it, as its
// owner's state does: a waiter counts itself out after its sleep.
//
// TSeam is where a test holds a waiter inside its wait, or a notifier
// before its wake; the kit's is empty.
template <class TSeam>
class CKoRobotBasicCondition
{
public:
    typedef std::unique_lock<CKoRobotLock> TLock;

    CKoRobotBasicCondition() noexcept : m_nNotifies(0), m_nSleepers(0) {}

    void notify_one() noexcept { notify_all(); }
    void notify_all() noexcept
    {
        // A waiter that began before this notify counted itself in under the
        // caller's lock, which this thread took since to change the state:
        // no sleeper, nobody to wake.
        if (m_nSleepers.load(std::memory_order_seq_cst) == 0)
            return;
        m_nNotifies.fetch_add(1, std::memory_order_seq_cst);
        TSeam::BeforeWake();
        KoRobotLockDetail::FutexWake(&m_nNotifies, INT_MAX);
    }

    void wait(TLock& lock) { _Sleep(lock, nullptr); }

    template <class TPredicate>
    void wait(TLock& lock, TPredicate fnReady)
    {
        while (!fnReady())
            wait(lock);
    }

    template <class TRep, class TPeriod>
    std::cv_status wait_for(TLock& lock, const std::chrono::duration<TRep, TPeriod>& tWait)
    {
        const timespec sDeadline = KoRobotLockDetail::DeadlineIn(_Clamp(tWait));
        return _Sleep(lock, &sDeadline);
    }

    template <class TRep, class TPeriod, class TPredicate>
    bool wait_for(TLock& lock, const std::chrono::duration<TRep, TPeriod>& tWait, TPredicate fnReady)
    {
        return _WaitUntil(lock, KoRobotLockDetail::DeadlineIn(_Clamp(tWait)), fnReady);
    }

    template <class TDuration, class TPredicate>
    bool wait_until(TLock& lock, const std::chrono::time_point<std::chrono::steady_clock, TDuration>& tDeadline,
                    TPredicate fnReady)
    {
        // In floating seconds: the difference of a far deadline and now
        // need not fit the finer unit of the two.
        typedef std::chrono::duration<long double> TSeconds;
        const TSeconds tLeft = TSeconds(tDeadline.time_since_epoch()) -
                               TSeconds(std::chrono::steady_clock::now().time_since_epoch());
        return _WaitUntil(lock, KoRobotLockDetail::DeadlineIn(_Clamp(tLeft)), fnReady);
    }

private:
    CKoRobotBasicCondition(const CKoRobotBasicCondition&) = delete;
    CKoRobotBasicCondition& operator=(const CKoRobotBasicCondition&) = delete;

    // A wait of a century is a wait for good. Compared in the caller's unit
    // before anything is converted: seconds::max() in nanoseconds overflows.
    template <class TRep, class TPeriod>
    static std::chrono::nanoseconds _Clamp(const std::chrono::duration<TRep, TPeriod>& tWait)
    {
        const std::chrono::hours tForGood(24 * 365 * 100);
        if (!(tWait > std::chrono::duration<TRep, TPeriod>::zero()))
            return std::chrono::nanoseconds::zero();
        if (std::chrono::duration<long double>(tWait) >= std::chrono::duration<long double>(tForGood))
            return tForGood;
        return std::chrono::ceil<std::chrono::nanoseconds>(tWait);
    }

    // One sleep: no_timeout when woken, when the word had moved on already
    // or for no reason, timeout when the deadline passed.
    std::cv_status _Sleep(TLock& lock, const timespec* pDeadline)
    {
        const uint32_t nSeen = m_nNotifies.load(std::memory_order_seq_cst);
        m_nSleepers.fetch_add(1, std::memory_order_seq_cst);
        lock.unlock();
        TSeam::BeforeSleep();
        const int nError = KoRobotLockDetail::FutexWaitUntil(&m_nNotifies, nSeen, pDeadline);
        m_nSleepers.fetch_sub(1, std::memory_order_seq_cst);
        TSeam::AfterSleep();
        lock.lock();
        return nError == ETIMEDOUT ? std::cv_status::timeout : std::cv_status::no_timeout;
    }

    template <class TPredicate>
    bool _WaitUntil(TLock& lock, const timespec& sDeadline, TPredicate fnReady)
    {
        while (!fnReady())
        {
            // A sleep that finds the count moved on returns at once, deadline
            // or not: under a run of notifies that leave the state as it was,
            // only the clock ends the wait.
            if (_Sleep(lock, &sDeadline) == std::cv_status::timeout || KoRobotLockDetail::Passed(sDeadline))
                return fnReady();
        }
        return true;
    }

    std::atomic<uint32_t> m_nNotifies;
    std::atomic<uint32_t> m_nSleepers;
};

namespace KoRobotLockDetail
{

struct SNoWaitSeam
{
    static void BeforeSleep() {}
    static void AfterSleep() {}
    static void BeforeWake() {}
};

} // namespace KoRobotLockDetail

typedef CKoRobotBasicCondition<KoRobotLockDetail::SNoWaitSeam> CKoRobotCondition;

#endif
