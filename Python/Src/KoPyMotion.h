#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "KoPyLimbUse.h"
#include "KoPyMachine.h"
#include "KoPyTrajectory.h"

// What a motion has sent so far, and how it ended.
struct SKoPyMotionSoFar
{
    std::vector<SKoPyPlayResult> vetResults;  // one per limb, in the order of the use's limbs
    uint64_t nSlots = 0;                      // points that went out on every limb
    bool bComplete = false;                   // every point went out
    int nCode = 0;                            // the failing call's code
    std::string strCall;                      // that call, or the point a stop kept back
};

// What a motion's pacing thread and its korobot.Motion share. No Python
// object: the thread never takes the GIL, and may hold the last reference.
struct SKoPyMotionState
{
    std::shared_ptr<CKoPyLimbUse> pUse;
    std::vector<SKoPyTrajectory> vetTrajectories;  // one per limb, in the order of pUse's limbs
    double dRateHz = 1000.0;
    bool bSingle = true;              // play(limb, ...): its result is one PlayResult, not a dict
    std::atomic<uint64_t> nSlots{0};  // sSoFar.nSlots, read without the lock

    // A Ctrl-C or a stop raises after a short bound even while the pacing
    // thread still waits for the controller, and reads what went out so
    // far meanwhile: the thread writes it under mutexSoFar, for a moment
    // after each point, never across a kit call.
    SKoPyMotionSoFar SoFar() const
    {
        std::lock_guard<std::mutex> lock(mutexSoFar);
        return sSoFar;
    }
    mutable std::mutex mutexSoFar;
    SKoPyMotionSoFar sSoFar;
};

// korobot.Motion: a play that runs on a thread of the module's own. Its
// points are paced on the C++ steady clock there, with no Python on that
// thread, so Python's pauses do not reach them; the thread sleeps on the
// use's condition variable, so a stop ends it at once, not at its next slot.
class CKoPyMotion
{
public:
    explicit CKoPyMotion(std::shared_ptr<SKoPyMotionState> pState) : m_pState(std::move(pState)) {}

    // The result, or what ended the motion raised; TimeoutError when it
    // runs on past timeout (None: no bound). Ctrl-C here ends the motion.
    pybind11::object Wait(pybind11::handle timeout);
    // Ends it: no further point, EndPV; returns once that is sent, or after
    // the stops' short bound when the controller does not answer.
    void Stop();
    bool Done() const;
    uint64_t PointsSent() const;
    std::string Repr() const;

    // Machine.play: one limb (positions an array) or several ({limb:
    // positions}), waited for or handed back as a Motion.
    static pybind11::object Play(CKoPyMachine& machine, pybind11::handle limb, pybind11::handle positions,
                                 pybind11::handle velocities, pybind11::handle accelerations, pybind11::handle rateHz,
                                 pybind11::handle wait);

private:
    void _Here() const;
    pybind11::object _Result(const SKoPyMotionSoFar& sSoFar) const;
    // The result, or raises what ended the motion.
    pybind11::object _Outcome() const;
    // Ctrl-C came while waiting: ends the motion, waits for its EndPV
    // as a stop does (a short bound), then raises the interrupt with what
    // was sent so far.
    [[noreturn]] void _Interrupted(pybind11::error_already_set& interrupt);
    // Waits, the GIL let go in slices, until the motion's end or tUntil;
    // true at its end. Raises what a signal handler raised.
    bool _WaitSliced(std::chrono::steady_clock::time_point tUntil, bool bSignals);
    static void _Pace(std::shared_ptr<SKoPyMotionState> pState);

    std::shared_ptr<SKoPyMotionState> m_pState;
};

namespace KoPyMotion
{
// The Python names of the module's motions: Motion, Stream, Rate, and
// Machine.play and Machine.stream.
void Define(pybind11::module_& module);
// What a motion or stream raised: the points sent so far (points_sent), the
// result so far (result) and a note saying what ended it.
void Annotate(pybind11::handle error, uint64_t nPointsSent, pybind11::handle result, const std::string& strNote);
}  // namespace KoPyMotion
