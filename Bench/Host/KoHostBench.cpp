// The receive path measured from outside, as a host sees it: the machine
// application of an installed kit against the simulated controller started
// in this process on 127.0.0.1:8088, where the kit looks; and the installed
// kernel's manual event, which every wait of the kit rests on. One scenario
// per run; scripts/bench-builds.sh builds this program against two installed
// kits and runs them in turn, so that both face the same controller and the
// same machine.
//
//   KoHostBench starved    a caller with SCHED_IDLE that shares its core with
//                          a spinning thread calls PushPV of arm 2 back to
//                          back, beside a caller pacing PushPV of arm 1 at
//                          1 kHz for 3 s on another core, while the
//                          controller pushes joint positions every 1 ms:
//                          the paced calls over 10 ms and the worst report
//                          delay;
//   KoHostBench mixed      a SCHED_FIFO caller paces PushPV of arm 1 at 1 kHz
//                          on a core of its own while a caller of normal
//                          policy calls PushPV of arm 2 back to back on a
//                          core it shares with a busy thread at nice -20,
//                          and the controller pushes joint positions every
//                          2 ms; several runs of 3 s, each alternated with
//                          one in which the normal caller sleeps instead
//                          (the baseline): the real-time caller's calls
//                          over 10 ms and its worst call, in both;
//   KoHostBench event      a SCHED_FIFO thread on a core of its own sets and
//                          resets one manual event of the kernel every
//                          200 us while waiters of normal policy wait on it
//                          in 1 ms waits on a core they share with a busy
//                          thread at nice -20; runs of 5 s with 0, 1, 0, 4,
//                          0, 8 and 0 waiters, so that each run with waiters
//                          has a run without on both sides (the baseline;
//                          neither controller nor application runs): per
//                          number of waiters, and for the worst of the runs
//                          without, the setter's worst SetEvent and its
//                          calls over 10 ms;
//   KoHostBench late       PushPV of arm 2 again and again, each answer held
//                          back 100 ms by the controller, while it pushes
//                          joint positions every 1 ms for 3 s: report delay
//                          p99 and max;
//   KoHostBench paced      PushPV of arm 1 paced at 1 kHz: p50, p99;
//   KoHostBench backtoback PushPV of arm 1 back to back: p50;
//   KoHostBench getcurpv   GetCurPV of arm 1: p50;
//   KoHostBench flood      floods of joint-position reports: reports per
//                          second through the host callback.
//
// Prints one JSON line per figure ({"figure": ..., "value": ...}); exits 1
// with the reason on standard error when a call fails, the controller cannot
// listen or reports go missing, and 77 when the mixed or event scenario may
// not set a real-time policy or nice -20 (they need root or CAP_SYS_NICE).
//
// A report's delay runs from the moment the controller's payload source
// hands out report n (right before it is written to the socket) to the n-th
// callback for arm 1: both sides read the same steady clock, and the stream
// neither loses nor reorders reports, so counting matches them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "IKoRobotEvent.h"
#include "KoQMRobotMachine.h"
#include "KoSimController.h"

namespace
{

typedef std::chrono::steady_clock Clock;

const unsigned char c_byWatchedArm = 1;  // the arm whose reports are timed
const unsigned char c_byOtherArm = 2;
const uint16_t c_nCmdReport = 4;
const uint16_t c_nSubJointPositions = 3;
const uint16_t c_nCmdSetRegister = 1;
// Four leading bytes and 39 records of 8 bytes: the largest layout the kit
// slices, so every limb finds its joints whichever layout the kit chose.
const size_t c_nReportBytes = 4 + 39 * 8;

const std::chrono::milliseconds c_tReportPeriod(1);
const std::chrono::seconds c_tScenario(3);
const std::chrono::microseconds c_tPace(1000);
const uint32_t c_nLateAnswerMs = 100;
const int c_nPacedCalls = 2000;
const int c_nBackToBackCalls = 5000;
const int c_nGetCurPVCalls = 2000;
const int c_nFloods = 5;
// The mixed scenario: runs of c_tScenario each, half with the normal caller
// calling, half with it sleeping, alternated; the real-time caller's
// priority and the busy thread's nice value.
const std::chrono::milliseconds c_tMixedReportPeriod(2);
const int c_nMixedPairs = 4;
const int c_nRealTimePriority = 80;
const int c_nBusyNice = -20;
const int c_nExitSkipped = 77;
const uint32_t c_nFloodReports = 200000;
// The event scenario: the length of a run, the setter's period, the waiters'
// wait and the number of waiters of each run in turn. A run with waiters
// sits between two without, so that a drift of the machine during the
// scenario shows in the baseline too.
const std::chrono::seconds c_tEventRun(5);
const std::chrono::microseconds c_tEventPeriod(200);
const unsigned int c_nEventWaitMs = 1;
constexpr int c_nEventWaiters[] = {0, 1, 0, 4, 0, 8, 0};

constexpr int _MostEventWaiters()
{
    int nMost = 0;
    for (const int n : c_nEventWaiters)
        nMost = std::max(nMost, n);
    return nMost;
}

constexpr int c_nMostEventWaiters = _MostEventWaiters();

double _Micros(Clock::time_point tFrom, Clock::time_point tTo)
{
    return std::chrono::duration<double, std::micro>(tTo - tFrom).count();
}

double _Percentile(std::vector<double> vec, double dShare)
{
    if (vec.empty())
        return 0;
    std::sort(vec.begin(), vec.end());
    const size_t nAt = std::min(vec.size() - 1, static_cast<size_t>(dShare * static_cast<double>(vec.size())));
    return vec[nAt];
}

// How many of the times (in microseconds) are over 10 ms.
double _Over10ms(const std::vector<double>& vecUs)
{
    return static_cast<double>(std::count_if(vecUs.begin(), vecUs.end(), [](double d) { return d > 1e4; }));
}

void _Figure(const char* szName, double dValue)
{
    std::printf("{\"figure\": \"%s\", \"value\": %.6g}\n", szName, dValue);
    std::fflush(stdout);
}

// Watches arm 1's reports: counts them, and while reports are timed matches
// the n-th callback to the send time of report n.
class CKoReportWatch final : public IKoQMRobotMachineAppCB
{
public:
    static const uint32_t c_nCapacity = 1u << 15;

    CKoReportWatch() : m_pSent(new std::atomic<int64_t>[c_nCapacity]), m_vecDelayUs(c_nCapacity, 0.0) {}

    void OnOutputJointPos(unsigned char byLimbsType, SKoRobotMovementPV*, unsigned int) override
    {
        if (byLimbsType != c_byWatchedArm)
            return;
        const int64_t nNow = _Now();
        const uint64_t nIndex = m_nSeen.load();
        if (m_bTiming.load())
        {
            const uint64_t nFirst = m_nTimedFirst.load();
            const uint64_t nTimed = nIndex - nFirst;
            if (nIndex < nFirst || nTimed >= m_nSent.load())
                m_bUnmatched = true;
            else if (nTimed < c_nCapacity)
                m_vecDelayUs[nTimed] = static_cast<double>(nNow - m_pSent[nTimed].load()) / 1000.0;
        }
        m_nSeen.store(nIndex + 1);
        if (nIndex + 1 >= m_nGoal.load())
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cv.notify_all();
        }
    }

    // The payload source of the controller's periodic push: runs on the
    // controller's scheduler thread right before each report is written.
    std::vector<uint8_t> NextReport()
    {
        const uint32_t nIndex = m_nSent.load();
        if (nIndex < c_nCapacity)
        {
            m_pSent[nIndex].store(_Now());
            m_nSent.store(nIndex + 1);
        }
        else
        {
            m_bOverflow = true;
        }
        return m_byReport;
    }

    // From here on the reports come from NextReport (none may be on the way).
    void StartTiming()
    {
        m_nTimedFirst.store(m_nSeen.load());
        m_nSent.store(0);
        m_bTiming.store(true);
    }

    // After the periodic push has stopped: waits for every report sent, then
    // hands out their delays in microseconds. False when a report is missing
    // or unmatched.
    bool FinishTiming(std::vector<double>& vecDelayUs)
    {
        const uint32_t nSent = m_nSent.load();
        ExpectSeen(m_nTimedFirst.load() + nSent);
        const bool bAll = WaitSeen(std::chrono::seconds(30));
        m_bTiming.store(false);
        if (!bAll || m_bUnmatched || m_bOverflow)
            return false;
        vecDelayUs.assign(m_vecDelayUs.begin(), m_vecDelayUs.begin() + nSent);
        return true;
    }

    uint64_t Seen() const { return m_nSeen.load(); }

    // The goal is set before its reports are sent: a callback takes the
    // lock only when it reaches the goal, never on the way there.
    void ExpectSeen(uint64_t nGoal) { m_nGoal.store(nGoal); }
    bool WaitSeen(std::chrono::milliseconds tBound)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, tBound, [&]() { return m_nSeen.load() >= m_nGoal.load(); });
    }

    const std::vector<uint8_t>& Report() const { return m_byReport; }

private:
    static int64_t _Now()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    }

    std::unique_ptr<std::atomic<int64_t>[]> m_pSent;
    std::vector<double> m_vecDelayUs;
    std::atomic<uint32_t> m_nSent{0};
    std::atomic<uint64_t> m_nSeen{0};
    std::atomic<uint64_t> m_nTimedFirst{0};
    std::atomic<uint64_t> m_nGoal{UINT64_MAX};
    std::atomic<bool> m_bTiming{false};
    std::atomic<bool> m_bUnmatched{false};
    std::atomic<bool> m_bOverflow{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<uint8_t> m_byReport = std::vector<uint8_t>(c_nReportBytes, 0);
};

struct SKoHost
{
    CKoSimController sim;
    IKoQMRobotMachineApp* pApp = nullptr;
    CKoReportWatch watch;
    unsigned int nArmJoints = 0;
    unsigned long long nFrame = 0;

    int PushPV(unsigned char byArm, SKoQMRobotJointTrajectoryPoint* pPoints)
    {
        pPoints[0].dPosition = 0.001 * static_cast<double>(nFrame % 1000);
        return pApp->PushPV(byArm, nFrame++, pPoints, nArmJoints, false);
    }
};

bool _Fail(const std::string& szWhat)
{
    std::fprintf(stderr, "KoHostBench: %s\n", szWhat.c_str());
    return false;
}

// Times nCalls calls of fn, each on its own tick when tPeriod is not 0.
bool _TimeCalls(int nCalls, std::chrono::microseconds tPeriod, const std::function<int()>& fn,
                std::vector<double>& vecUs)
{
    vecUs.reserve(static_cast<size_t>(nCalls));
    Clock::time_point tNext = Clock::now();
    for (int i = 0; i < nCalls; ++i)
    {
        if (tPeriod.count() > 0)
        {
            tNext += tPeriod;
            std::this_thread::sleep_until(tNext);
        }
        const Clock::time_point t0 = Clock::now();
        const int nResult = fn();
        vecUs.push_back(_Micros(t0, Clock::now()));
        if (nResult != 0)
            return _Fail("call " + std::to_string(i) + " answered " + std::to_string(nResult));
    }
    return true;
}

bool _PinTo(int nCpu)
{
    cpu_set_t sSet;
    CPU_ZERO(&sSet);
    CPU_SET(nCpu, &sSet);
    return pthread_setaffinity_np(pthread_self(), sizeof(sSet), &sSet) == 0;
}

// The two processors of the starved scenario: the shared one (the spinner
// and the idle caller) and the paced caller's. Everything else of this
// process, the kit's threads and the controller's included (they inherit
// the affinity of the thread that creates them), stays off the shared one.
struct SKoCores
{
    int nShared = -1;
    int nPaced = -1;
};

bool _ReserveCores(SKoCores& sCores)
{
    cpu_set_t sSet;
    CPU_ZERO(&sSet);
    if (pthread_getaffinity_np(pthread_self(), sizeof(sSet), &sSet) != 0)
        return _Fail("no processor affinity");
    std::vector<int> vecCpus;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &sSet))
            vecCpus.push_back(i);
    if (vecCpus.size() < 3)
        return _Fail("the starved, mixed and event scenarios need 3 processors, this process may use " +
                     std::to_string(vecCpus.size()));
    sCores.nShared = vecCpus.back();
    sCores.nPaced = vecCpus[vecCpus.size() - 2];
    CPU_CLR(sCores.nShared, &sSet);
    if (pthread_setaffinity_np(pthread_self(), sizeof(sSet), &sSet) != 0)
        return _Fail("cannot keep the main thread off processor " + std::to_string(sCores.nShared));
    return true;
}

int _StartPush(SKoHost& host, std::chrono::milliseconds tPeriod = c_tReportPeriod)
{
    host.watch.StartTiming();
    return host.sim.StartPeriodicPush(c_nCmdReport, c_nSubJointPositions, 0, 0,
                                      [&host]() { return host.watch.NextReport(); },
                                      static_cast<uint32_t>(tPeriod.count()));
}

bool _StopPush(SKoHost& host, int nPushId, std::vector<double>& vecDelayUs)
{
    host.sim.StopPeriodicPush(nPushId);
    if (!host.watch.FinishTiming(vecDelayUs))
        return _Fail("reports went missing or came unmatched");
    return true;
}

// Calls PushPV of arm 1 paced at 1 kHz for the scenario's length on the
// calling thread, each call's time into vecUs; false once a call fails.
bool _PaceArm1(SKoHost& host, std::vector<double>& vecUs, const char* szWho)
{
    SKoQMRobotJointTrajectoryPoint sPoints[8] = {};
    const Clock::time_point tEnd = Clock::now() + c_tScenario;
    Clock::time_point tNext = Clock::now();
    while (tNext < tEnd)
    {
        std::this_thread::sleep_until(tNext);
        const Clock::time_point t0 = Clock::now();
        const int nResult = host.PushPV(c_byWatchedArm, sPoints);
        const Clock::time_point t1 = Clock::now();
        vecUs.push_back(_Micros(t0, t1));
        if (nResult != 0)
            return _Fail(std::string(szWho) + " answered " + std::to_string(nResult));
        // A control loop keeps its beat: ticks missed during a long call are
        // not made up in a burst.
        tNext = std::max(tNext + c_tPace, t1);
    }
    return true;
}

bool _Starved(SKoHost& host, const SKoCores& sCores)
{
    std::atomic<bool> bStopSpinner{false};
    std::atomic<bool> bStopIdle{false};
    std::atomic<int> nIdleResult{0};
    std::atomic<uint64_t> nIdleCalls{0};
    std::atomic<bool> bPinned{true};

    const int nPushId = _StartPush(host);
    if (nPushId == 0)
        return _Fail("the periodic push did not start");

    std::thread spinner([&]() {
        if (!_PinTo(sCores.nShared))
            bPinned = false;
        while (!bStopSpinner.load(std::memory_order_relaxed))
        {
        }
    });
    std::thread idle([&]() {
        sched_param sParam = {};
        if (!_PinTo(sCores.nShared) || pthread_setschedparam(pthread_self(), SCHED_IDLE, &sParam) != 0)
        {
            bPinned = false;
            return;
        }
        SKoQMRobotJointTrajectoryPoint sPoints[8] = {};
        while (!bStopIdle.load())
        {
            const int nResult = host.pApp->PushPV(c_byOtherArm, 0, sPoints, host.nArmJoints, false);
            if (nResult != 0)
            {
                nIdleResult = nResult;
                return;
            }
            ++nIdleCalls;
        }
    });

    std::vector<double> vecPacedUs;
    bool bPaced = true;
    std::thread paced([&]() {
        if (!_PinTo(sCores.nPaced))
        {
            bPinned = false;
            return;
        }
        bPaced = _PaceArm1(host, vecPacedUs, "a paced call");
    });
    paced.join();
    std::vector<double> vecDelayUs;
    const bool bReports = _StopPush(host, nPushId, vecDelayUs);
    // The spinner goes first, so that the idle caller gets its processor
    // back and finishes its call.
    bStopSpinner = true;
    spinner.join();
    bStopIdle = true;
    idle.join();

    if (!bPinned)
        return _Fail("cannot pin a thread or give it SCHED_IDLE");
    if (nIdleResult != 0)
        return _Fail("an idle caller's call answered " + std::to_string(nIdleResult.load()));
    if (!bPaced || !bReports)
        return false;
    _Figure("starved.over_10ms", _Over10ms(vecPacedUs));
    _Figure("starved.worst_delay_ms", _Percentile(vecDelayUs, 1.0) / 1000.0);
    _Figure("starved.paced_calls", static_cast<double>(vecPacedUs.size()));
    _Figure("starved.paced_max_ms", _Percentile(vecPacedUs, 1.0) / 1000.0);
    _Figure("starved.idle_calls", static_cast<double>(nIdleCalls.load()));
    _Figure("starved.reports", static_cast<double>(vecDelayUs.size()));
    return true;
}

bool _MakeFifo(int nPriority)
{
    sched_param sParam = {};
    sParam.sched_priority = nPriority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &sParam) == 0;
}

bool _MakeNice(int nNice)
{
    return setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nNice) == 0;
}

// Whether this process may set what the mixed and event scenarios set,
// tried on a thread of its own.
bool _MayRunRealTime()
{
    bool bMay = false;
    std::thread probe([&bMay]() { bMay = _MakeFifo(c_nRealTimePriority) && _MakeNice(c_nBusyNice); });
    probe.join();
    return bMay;
}

// One run of the mixed scenario: the real-time caller's call times, and how
// often the normal caller called.
struct SKoMixedRun
{
    std::vector<double> vecUs;
    uint64_t nLowCalls = 0;
};

bool _MixedRun(SKoHost& host, const SKoCores& sCores, bool bLowCalls, SKoMixedRun& sRun)
{
    std::atomic<bool> bStopBusy{false};
    std::atomic<bool> bStopLow{false};
    std::atomic<int> nLowResult{0};
    std::atomic<uint64_t> nLowCalls{0};
    std::atomic<bool> bSetUp{true};

    const int nPushId = _StartPush(host, c_tMixedReportPeriod);
    if (nPushId == 0)
        return _Fail("the periodic push did not start");

    std::thread busy([&]() {
        if (!_PinTo(sCores.nShared) || !_MakeNice(c_nBusyNice))
            bSetUp = false;
        while (!bStopBusy.load(std::memory_order_relaxed))
        {
        }
    });
    std::thread low([&]() {
        if (!_PinTo(sCores.nShared))
        {
            bSetUp = false;
            return;
        }
        SKoQMRobotJointTrajectoryPoint sPoints[8] = {};
        while (!bStopLow.load())
        {
            if (!bLowCalls)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const int nResult = host.pApp->PushPV(c_byOtherArm, 0, sPoints, host.nArmJoints, false);
            if (nResult != 0)
            {
                nLowResult = nResult;
                return;
            }
            ++nLowCalls;
        }
    });

    bool bPaced = true;
    std::thread realTime([&]() {
        if (!_PinTo(sCores.nPaced) || !_MakeFifo(c_nRealTimePriority))
        {
            bSetUp = false;
            return;
        }
        bPaced = _PaceArm1(host, sRun.vecUs, "a real-time call");
    });
    realTime.join();
    std::vector<double> vecDelayUs;
    const bool bReports = _StopPush(host, nPushId, vecDelayUs);
    // The busy thread goes first, so that the normal caller gets its
    // processor back and finishes its call.
    bStopBusy = true;
    busy.join();
    bStopLow = true;
    low.join();

    sRun.nLowCalls = nLowCalls.load();
    if (!bSetUp)
        return _Fail("cannot pin a thread, give it SCHED_FIFO or nice " + std::to_string(c_nBusyNice));
    if (nLowResult != 0)
        return _Fail("a normal caller's call answered " + std::to_string(nLowResult.load()));
    return bPaced && bReports;
}

bool _Mixed(SKoHost& host, const SKoCores& sCores)
{
    // Per side (0: the normal caller calls, 1: it sleeps): calls over 10 ms,
    // the worst call, runs with a call over 10 ms, real-time calls made.
    double dOver[2] = {0, 0};
    double dWorstUs[2] = {0, 0};
    double dRunsOver[2] = {0, 0};
    double dCalls[2] = {0, 0};
    uint64_t nLowCalls = 0;
    for (int nPair = 0; nPair < c_nMixedPairs; ++nPair)
    {
        // Calling first in even pairs, sleeping first in odd ones.
        for (int nTurn = 0; nTurn < 2; ++nTurn)
        {
            const int nSide = (nPair + nTurn) % 2;
            SKoMixedRun sRun;
            if (!_MixedRun(host, sCores, nSide == 0, sRun))
                return false;
            const double dRunOver = _Over10ms(sRun.vecUs);
            dOver[nSide] += dRunOver;
            dRunsOver[nSide] += dRunOver > 0 ? 1 : 0;
            dWorstUs[nSide] = std::max(dWorstUs[nSide], _Percentile(sRun.vecUs, 1.0));
            dCalls[nSide] += static_cast<double>(sRun.vecUs.size());
            nLowCalls += sRun.nLowCalls;
        }
    }
    _Figure("mixed.over_10ms", dOver[0]);
    _Figure("mixed.worst_ms", dWorstUs[0] / 1000.0);
    _Figure("mixed.base_over_10ms", dOver[1]);
    _Figure("mixed.base_worst_ms", dWorstUs[1] / 1000.0);
    _Figure("mixed.runs", c_nMixedPairs);
    _Figure("mixed.runs_over_10ms", dRunsOver[0]);
    _Figure("mixed.base_runs_over_10ms", dRunsOver[1]);
    _Figure("mixed.calls", dCalls[0]);
    _Figure("mixed.base_calls", dCalls[1]);
    _Figure("mixed.low_calls", static_cast<double>(nLowCalls));
    return true;
}

// Sets the event paced at c_tEventPeriod for a run on the calling thread,
// each SetEvent's time into vecUs. The reset follows at once, so that every
// set finds the waiters asleep again.
void _PaceEvent(IKoRobotEvent* pEvent, std::vector<double>& vecUs)
{
    vecUs.reserve(static_cast<size_t>(c_tEventRun / c_tEventPeriod) + 1);
    const Clock::time_point tEnd = Clock::now() + c_tEventRun;
    Clock::time_point tNext = Clock::now();
    while (tNext < tEnd)
    {
        std::this_thread::sleep_until(tNext);
        const Clock::time_point t0 = Clock::now();
        pEvent->SetEvent();
        const Clock::time_point t1 = Clock::now();
        pEvent->ResetEvent();
        vecUs.push_back(_Micros(t0, t1));
        // Like a control loop: a long set is not made up in a burst.
        tNext = std::max(tNext + c_tEventPeriod, t1);
    }
}

// One run of the event scenario: the setter's SetEvent times, and how many
// waits the waiters ended.
struct SKoEventRun
{
    std::vector<double> vecUs;
    uint64_t nWaits = 0;
};

bool _EventRun(IKoRobotEvent* pEvent, const SKoCores& sCores, int nWaiters, SKoEventRun& sRun)
{
    std::atomic<bool> bStopBusy{false};
    std::atomic<bool> bStopWaiters{false};
    std::atomic<int> nStarted{0};
    std::atomic<uint64_t> nWaits{0};
    std::atomic<bool> bSetUp{true};

    std::thread busy([&]() {
        if (!_PinTo(sCores.nShared) || !_MakeNice(c_nBusyNice))
            bSetUp = false;
        while (!bStopBusy.load(std::memory_order_relaxed))
        {
        }
    });
    std::vector<std::thread> vecWaiters;
    for (int i = 0; i < nWaiters; ++i)
    {
        vecWaiters.emplace_back([&]() {
            const bool bPinned = _PinTo(sCores.nShared);
            ++nStarted;
            if (!bPinned)
            {
                bSetUp = false;
                return;
            }
            uint64_t nMine = 0;
            while (!bStopWaiters.load())
            {
                pEvent->WaitEvent(c_nEventWaitMs);
                ++nMine;
            }
            nWaits += nMine;
        });
    }
    // The setter starts once every waiter is on the shared core, or after a
    // second at most: the busy thread leaves them little of it.
    const Clock::time_point tGiveUp = Clock::now() + std::chrono::seconds(1);
    while (nStarted.load() < nWaiters && Clock::now() < tGiveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::thread setter([&]() {
        if (!_PinTo(sCores.nPaced) || !_MakeFifo(c_nRealTimePriority))
        {
            bSetUp = false;
            return;
        }
        _PaceEvent(pEvent, sRun.vecUs);
    });
    setter.join();
    // The busy thread goes first, so that the waiters get their processor
    // back and end their waits.
    bStopBusy = true;
    busy.join();
    bStopWaiters = true;
    for (std::thread& waiter : vecWaiters)
        waiter.join();

    sRun.nWaits = nWaits.load();
    if (!bSetUp)
        return _Fail("cannot pin a thread, give it SCHED_FIFO or nice " + std::to_string(c_nBusyNice));
    return true;
}

bool _Event(const SKoCores& sCores)
{
    IKoRobotEvent* pEvent = nullptr;
    if (!KoCreateRobotManualEvent(false, &pEvent))
        return _Fail("no manual event");
    // Per number of waiters (the baseline at 0): the worst set and the
    // calls over 10 ms of its worst run, and the waits ended in its runs.
    // The baseline stands for the worst run without waiters: runs with
    // waiters are held to what the machine does without them.
    double dWorstUs[c_nMostEventWaiters + 1] = {};
    double dOver[c_nMostEventWaiters + 1] = {};
    double dWaits[c_nMostEventWaiters + 1] = {};
    double dRuns[c_nMostEventWaiters + 1] = {};
    double dFewestSets = 0;
    bool bDone = true;
    for (const int nWaiters : c_nEventWaiters)
    {
        SKoEventRun sRun;
        if (!_EventRun(pEvent, sCores, nWaiters, sRun))
        {
            bDone = false;
            break;
        }
        const double dRunOver = _Over10ms(sRun.vecUs);
        dWorstUs[nWaiters] = std::max(dWorstUs[nWaiters], _Percentile(sRun.vecUs, 1.0));
        dOver[nWaiters] = std::max(dOver[nWaiters], dRunOver);
        dWaits[nWaiters] += static_cast<double>(sRun.nWaits);
        dRuns[nWaiters] += 1;
        const double dSets = static_cast<double>(sRun.vecUs.size());
        dFewestSets = dFewestSets == 0 ? dSets : std::min(dFewestSets, dSets);
    }
    KoRefRelease(&pEvent);
    if (!bDone)
        return false;
    for (int nWaiters = 1; nWaiters <= c_nMostEventWaiters; ++nWaiters)
    {
        if (dRuns[nWaiters] == 0)
            continue;
        const std::string szPrefix = "event.w" + std::to_string(nWaiters);
        _Figure((szPrefix + "_worst_ms").c_str(), dWorstUs[nWaiters] / 1000.0);
        _Figure((szPrefix + "_over_10ms").c_str(), dOver[nWaiters]);
        _Figure((szPrefix + "_waits").c_str(), dWaits[nWaiters]);
    }
    _Figure("event.base_worst_ms", dWorstUs[0] / 1000.0);
    _Figure("event.base_over_10ms", dOver[0]);
    _Figure("event.base_runs", dRuns[0]);
    _Figure("event.fewest_sets", dFewestSets);
    return true;
}

bool _Late(SKoHost& host)
{
    // Every register write to arm 2 is answered 100 ms late; arm 2's
    // trajectory points are such writes.
    if (host.sim.AddRule(SKoSimRule::For(c_nCmdSetRegister, c_nKoSimAny, c_byOtherArm).Delay(c_nLateAnswerMs)) == 0)
        return _Fail("the delay rule was not taken");
    const int nPushId = _StartPush(host);
    if (nPushId == 0)
        return _Fail("the periodic push did not start");
    std::atomic<bool> bStop{false};
    std::atomic<int> nResult{0};
    std::atomic<uint64_t> nCalls{0};
    std::thread caller([&]() {
        SKoQMRobotJointTrajectoryPoint sPoints[8] = {};
        while (!bStop.load())
        {
            const int n = host.pApp->PushPV(c_byOtherArm, 0, sPoints, host.nArmJoints, false);
            if (n != 0)
            {
                nResult = n;
                return;
            }
            ++nCalls;
        }
    });
    std::this_thread::sleep_for(c_tScenario);
    std::vector<double> vecDelayUs;
    const bool bReports = _StopPush(host, nPushId, vecDelayUs);
    bStop = true;
    caller.join();
    if (nResult != 0)
        return _Fail("a late call answered " + std::to_string(nResult.load()));
    if (!bReports)
        return false;
    _Figure("late.delay_p99_ms", _Percentile(vecDelayUs, 0.99) / 1000.0);
    _Figure("late.delay_max_ms", _Percentile(vecDelayUs, 1.0) / 1000.0);
    _Figure("late.late_calls", static_cast<double>(nCalls.load()));
    _Figure("late.reports", static_cast<double>(vecDelayUs.size()));
    return true;
}

bool _PushPVTimes(SKoHost& host, int nCalls, std::chrono::microseconds tPeriod, std::vector<double>& vecUs)
{
    SKoQMRobotJointTrajectoryPoint sPoints[8] = {};
    return _TimeCalls(nCalls, tPeriod, [&]() { return host.PushPV(c_byWatchedArm, sPoints); }, vecUs);
}

bool _Paced(SKoHost& host)
{
    std::vector<double> vecUs;
    if (!_PushPVTimes(host, c_nPacedCalls, c_tPace, vecUs))
        return false;
    _Figure("paced.p50_us", _Percentile(vecUs, 0.5));
    _Figure("paced.p99_us", _Percentile(vecUs, 0.99));
    return true;
}

bool _BackToBack(SKoHost& host)
{
    std::vector<double> vecUs;
    if (!_PushPVTimes(host, c_nBackToBackCalls, std::chrono::microseconds(0), vecUs))
        return false;
    _Figure("backtoback.p50_us", _Percentile(vecUs, 0.5));
    return true;
}

bool _GetCurPV(SKoHost& host)
{
    SKoQMRobotJointTrajectoryPoint sPoints[8] = {};
    std::vector<double> vecUs;
    if (!_TimeCalls(c_nGetCurPVCalls, std::chrono::microseconds(0),
                    [&]() {
                        unsigned int nCount = 8;
                        return host.pApp->GetCurPV(c_byWatchedArm, sPoints, nCount);
                    },
                    vecUs))
        return false;
    _Figure("getcurpv.p50_us", _Percentile(vecUs, 0.5));
    return true;
}

bool _Flood(SKoHost& host)
{
    std::vector<double> vecRates;
    for (int i = 0; i < c_nFloods; ++i)
    {
        host.watch.ExpectSeen(host.watch.Seen() + c_nFloodReports);
        const Clock::time_point t0 = Clock::now();
        if (!host.sim.PushRepeated(c_nCmdReport, c_nSubJointPositions, 0, 0, host.watch.Report(), c_nFloodReports))
            return _Fail("the flood was not written");
        if (!host.watch.WaitSeen(std::chrono::seconds(60)))
            return _Fail("the flood's reports did not all reach the callback");
        vecRates.push_back(c_nFloodReports / std::chrono::duration<double>(Clock::now() - t0).count());
    }
    _Figure("flood.reports_per_s", _Percentile(vecRates, 0.5));
    return true;
}

bool _Run(const std::string& szScenario)
{
    SKoCores sCores;
    if ((szScenario == "starved" || szScenario == "mixed" || szScenario == "event") && !_ReserveCores(sCores))
        return false;
    // The event is the kernel's alone: neither controller nor application
    // threads run beside it.
    if (szScenario == "event")
        return _Event(sCores);

    // Lives until the process ends: the application is never deleted, and
    // its receive thread may still be leaving its callback after Stop.
    static SKoHost host;
    host.sim.SetRecording(false);
    if (!host.sim.Start(CKoSimController::c_nDefaultPort))
        return _Fail("the controller cannot listen on 127.0.0.1:8088 (taken?)");
    if (!KoCreateQMRobotMachineApp(&host.pApp))
        return _Fail("no machine application");
    host.pApp->RegisterCB(&host.watch);
    const int nStart = host.pApp->Start(20000);
    if (nStart != 0)
        return _Fail("Start answered " + std::to_string(nStart));
    unsigned int nJoints = 0;
    if (host.pApp->GetCurPV(c_byWatchedArm, nullptr, nJoints) != 0 || nJoints == 0 || nJoints > 8)
        return _Fail("arm 1 has no joints");
    host.nArmJoints = nJoints;

    bool bDone = false;
    if (szScenario == "starved")
        bDone = _Starved(host, sCores);
    else if (szScenario == "mixed")
        bDone = _Mixed(host, sCores);
    else if (szScenario == "late")
        bDone = _Late(host);
    else if (szScenario == "paced")
        bDone = _Paced(host);
    else if (szScenario == "backtoback")
        bDone = _BackToBack(host);
    else if (szScenario == "getcurpv")
        bDone = _GetCurPV(host);
    else
        bDone = _Flood(host);
    host.pApp->RegisterCB(nullptr);
    host.pApp->Stop();
    host.sim.Stop();
    return bDone;
}

}  // namespace

int main(int argc, char** argv)
{
    static const char* const c_szScenarios[] = {"starved", "mixed",      "event",    "late",
                                                "paced",   "backtoback", "getcurpv", "flood"};
    if (argc != 2 || std::find_if(std::begin(c_szScenarios), std::end(c_szScenarios),
                                  [&](const char* sz) { return std::strcmp(argv[1], sz) == 0; }) ==
                         std::end(c_szScenarios))
    {
        std::fprintf(stderr, "usage: KoHostBench starved|mixed|event|late|paced|backtoback|getcurpv|flood\n");
        return 2;
    }
    if ((std::strcmp(argv[1], "mixed") == 0 || std::strcmp(argv[1], "event") == 0) && !_MayRunRealTime())
    {
        std::fprintf(stderr, "KoHostBench: skipped: the %s scenario needs SCHED_FIFO and nice %d"
                             " (root or CAP_SYS_NICE)\n", argv[1], c_nBusyNice);
        return c_nExitSkipped;
    }
    return _Run(argv[1]) ? 0 : 1;
}
