#pragma once

// What priority a thread runs at right now, for tests that show a lock
// lending a waiter's priority to its holder (Linux only).
//
// sched_getattr and pthread_getschedparam show the policy a thread was
// given, not a priority lent to it; the kernel shows the effective one in
// field 18 of /proc/self/task/<tid>/stat: 20 + nice for a thread of normal
// policy, -1 - its real-time priority for a real-time one.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "KoTestPiMutex.h"

inline pid_t KoTestThreadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// The effective priority of thread nTid of this process; INT_MIN when it
// cannot be read.
inline int KoTestSchedPriority(pid_t nTid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(nTid) + "/stat");
    std::string strLine;
    if (!std::getline(file, strLine))
        return INT_MIN;
    // The command name in parentheses may hold spaces: count from after it.
    const size_t nClose = strLine.rfind(')');
    if (nClose == std::string::npos)
        return INT_MIN;
    std::istringstream fields(strLine.substr(nClose + 1));
    std::string strField;
    // Field 3 (the state) comes first after the name; field 18 is the priority.
    for (int nField = 3; nField <= 18; ++nField)
    {
        if (!(fields >> strField))
            return INT_MIN;
    }
    try
    {
        return std::stoi(strField);
    }
    catch (const std::exception&)
    {
        return INT_MIN;
    }
}

// The field-18 priority of a thread running under SCHED_FIFO at nPriority.
constexpr int KoTestFifoStatPriority(int nPriority)
{
    return -1 - nPriority;
}

// Gives the calling thread SCHED_FIFO at nPriority; false where the process
// may not (no root, no CAP_SYS_NICE, no rtprio limit).
inline bool KoTestMakeFifo(int nPriority)
{
    sched_param sParam = {};
    sParam.sched_priority = nPriority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &sParam) == 0;
}

// Whether a thread of this process may take a real-time policy; tried on a
// thread of its own, so the caller keeps its policy.
inline bool KoTestMayUseRealTime()
{
    bool bMay = false;
    std::thread probe([&bMay]() { bMay = KoTestMakeFifo(1); });
    probe.join();
    return bMay;
}

// Why a test that shows a priority being lent cannot run here; empty when
// it can.
inline std::string KoTestWhyNoPriorityLoan()
{
    if (!KoTestMayInheritPriority())
        return "this kernel has no priority-inheriting futex: the locks lend no priority";
    if (!KoTestMayUseRealTime())
        return "this process may not give a thread a real-time policy";
    return std::string();
}

// Polls until thread nTid runs at nPriority; false when it did not within
// tBound.
inline bool KoTestAwaitPriority(pid_t nTid, int nPriority, std::chrono::milliseconds tBound)
{
    const auto tEnd = std::chrono::steady_clock::now() + tBound;
    for (;;)
    {
        if (KoTestSchedPriority(nTid) == nPriority)
            return true;
        if (std::chrono::steady_clock::now() >= tEnd)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The calling thread's priority into nOwn; a failure when it is real-time: a
// holder that is to show a lent priority starts with a normal policy.
inline ::testing::AssertionResult KoTestOwnNormalPriority(int& nOwn)
{
    nOwn = KoTestSchedPriority(KoTestThreadId());
    if (nOwn >= 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the holder runs at " << nOwn << ", not with a normal policy";
}
