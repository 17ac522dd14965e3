#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "KoPyAddress.h"
#include "KoPyReportQueue.h"
#include "KoQMRobotMachine.h"

// What play did: points sent, the worst lateness of a point against its
// slot (seconds) and how many points came later than one period.
struct SKoPyPlayResult
{
    uint64_t nPoints = 0;
    double dWorstLateness = 0.0;
    uint64_t nLate = 0;
};

// What the report thread and the machine share. The thread holds it too,
// so that a machine released from inside the callable (its last reference
// dropped there) frees nothing the thread still reads.
struct SKoPyDispatch
{
    explicit SKoPyDispatch(size_t nCapacity) : queue(nCapacity) {}

    CKoPyReportQueue queue;  // fed only while a callable is set
    std::atomic<bool> bFeeding{false};
    std::mutex mutex;
    std::condition_variable cv;
    bool bInCallable = false;  // under mutex
    bool bQuit = false;        // under the GIL
    // Under the GIL: nobody joins the thread; it counts itself out of the
    // module's detached report threads as its very last action.
    bool bDetached = false;
    std::thread::id idThread;  // under the GIL, set by the thread's creator
    // Python objects: read and written only with the GIL held.
    pybind11::object callable = pybind11::none();
    pybind11::object onError = pybind11::none();
    pybind11::object pending = pybind11::none();  // the first raise not yet handed on
    uint64_t nMoreRaised = 0;                      // raises after it
};

// korobot.Machine: the machine application with numpy in and out. Every
// call that waits for the controller or a lock of the kit runs with the GIL
// released. The kit's receive thread only copies reports into the latest
// slots and the queues; Python runs on the calling threads and on the
// module's report thread.
class CKoPyMachine final : public IKoQMRobotMachineAppCB
{
public:
    CKoPyMachine(size_t nQueueSize, pybind11::handle address, pybind11::handle port);
    ~CKoPyMachine();
    CKoPyMachine(const CKoPyMachine&) = delete;
    CKoPyMachine& operator=(const CKoPyMachine&) = delete;

    void Start(double dTimeout);
    void Stop();
    int GetJointCount(int nLimb);
    pybind11::tuple GetCurPV(int nLimb);
    void BeginPV(int nLimb, long long nCount);
    void PushPV(int nLimb, unsigned long long nValue, pybind11::handle positions, pybind11::handle velocities,
                pybind11::handle accelerations, bool bRaw);
    void EndPV(int nLimb, bool bWait);
    void SetFingerPos(bool bLeft, pybind11::handle values, bool bWait);
    pybind11::array_t<double> GetFingerPos(bool bLeft);
    void EmergencyStop(int nLimb);
    void EmergencyStopJoint(int nLimb, int nJoint);
    void EmergencyStopHand(int nHand);
    pybind11::object QueryCtrlMovement();
    pybind11::object QueryMovementJoint(int nLimb, int nJoint);
    pybind11::object QueryHandMovementJoint(int nHand);
    pybind11::object Latest(int nLimb);
    pybind11::object GetReport(std::optional<double> timeout);
    uint64_t Dropped() const;
    uint64_t CallbackDropped() const;
    size_t QueueSize() const;
    void OnReport(pybind11::object callable, pybind11::object onError);
    // Raises what the report callable raised, once.
    void RaisePending();
    // The kit's application, for the motions (KoPyMotion): never deleted.
    IKoQMRobotMachineApp* App() const { return m_pApp; }
    // KoPyErrors::Check and Raise for the machine's calls, the motions' and
    // streams' too: -16 from a machine that is not started says so.
    void Check(const char* szCall, int nResult) const;
    [[noreturn]] void Raise(const char* szCall, int nResult) const;
    // The garbage collector's tp_traverse and tp_clear (KoPyLife.cpp): the
    // report dispatch's Python objects.
    int Traverse(visitproc visit, void* pArg);
    void Clear();
    // Stops so far, also of a machine not started: a wait for reports begun
    // before a stop ends at it.
    uint64_t Stops() const { return m_nStops.load(); }

    // The module's exit hook: stops every started machine and its report
    // thread while the interpreter still runs.
    static void ShutdownAll();
    // The fork's own handlers (pthread_atfork), inside fork(): the module's
    // own locks are held across it, so that the child finds them free, and
    // no Python code runs meanwhile (a Python fork hook registered before
    // the import may let the GIL go, and a call on another thread would then
    // wait for these locks holding the GIL). AfterFork answers, in the
    // child, whether a machine owned the kit at the fork: the child then
    // never touches the kit, also in the Python fork hooks that run before
    // the module's own.
    static void BeforeFork();
    static bool AfterFork(bool bChild);
    // The module's Python fork hook in the child (os.register_at_fork),
    // once Python runs there again: the inherited machines' part.
    static void AfterForkInChild();

    // IKoQMRobotMachineAppCB: the kit's receive thread. Never takes the GIL.
    void OnOutputJointPos(unsigned char byLimbsType, SKoRobotMovementPV* pData, unsigned int nCount) override;

private:
    bool _IsOwner() const;
    void _ReleaseOwner();
    // With m_mutexLife held, a start call's way out: the last one of a
    // machine that a stop left owning a stopped kit lets go of it.
    void _CountOutStart();
    void _StopKit();
    // Ends the waits for the report queue under way (get_report, reports).
    void _EndWaits();
    // With m_mutexLife held, after a start call that did not bring the kit
    // up: the last such call in progress stops the kit and lets go of it.
    void _UndoStart(bool& bCountedIn);
    // bDetach: leaves the thread to end on its own (the exit hook waits for
    // it, bounded) instead of joining it.
    void _StopDispatcher(bool bDetach = false);
    // In a child of a process without a started machine, under the fork
    // hook: new queues and dispatch state; bRestart: a report thread of the
    // child's own for the callable.
    void _RenewAfterFork(bool bRestart);
    unsigned char _Limb(int nLimb) const;
    // The queries without a report callable's raise: an emergency stop
    // raises that only after the stop.
    pybind11::object _QueryJoint(int nLimb, int nJoint);
    pybind11::object _QueryHand(int nHand);
    static void _DispatchLoop(std::shared_ptr<SKoPyDispatch> pDispatch);
    static void _Dispatch(SKoPyDispatch& sDispatch, const SKoPyReport& sReport);
    static void _Leave(std::shared_ptr<SKoPyDispatch>& pDispatch);
    // With the GIL held: a kept raise that no call of its machine can take
    // any more (its machine released, collected, or the process at exit) is
    // printed on standard error with the callable's traceback, not lost.
    static void _TellKept(SKoPyDispatch& sDispatch, const char* szWhy);

    IKoQMRobotMachineApp* m_pApp;  // never deleted: the kit keeps it until the process ends
    const SKoPyController m_sController;  // address= and port=
    std::mutex m_mutexLife;        // start's set-up against stop
    // Written under m_mutexLife: a start brought the kit up, no stop since.
    // Read also by a start counting itself out, under g_mutexOwner.
    std::atomic<bool> m_bStarted;
    int m_nStarting;               // under g_mutexOwner: start calls of this machine in progress
    std::atomic<uint64_t> m_nStops;
    CKoPyReportQueue m_queue;
    mutable std::mutex m_mutexLatest;
    std::array<SKoPyReport, 7> m_sLatest;  // by limb type, 1 to 6
    std::shared_ptr<SKoPyDispatch> m_pDispatch;
    std::thread m_threadDispatch;
};

// The iterator of Machine.reports: reports until none comes within the
// time-out.
class CKoPyReportIterator
{
public:
    CKoPyReportIterator(pybind11::object machine, std::optional<double> timeout)
        : m_machine(std::move(machine)), m_timeout(timeout)
    {
    }
    pybind11::object Next();

private:
    pybind11::object m_machine;
    std::optional<double> m_timeout;
    // The machine's stops when the iteration began: a stop after that ends
    // it, also one that comes between two reports.
    uint64_t m_nStopsSeen = m_machine.cast<CKoPyMachine&>().Stops();
};
