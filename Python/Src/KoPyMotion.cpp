/*
 * Plays trajectories of joint points on one or several limbs at a fixed rate. Play checks the
 * host's numpy arrays without copying them, asks the kit for each limb's joint count, claims the
 * limbs through CKoPyLimbUse, copies the arrays, opens a BeginPV stream on each limb and starts a
 * detached thread running _Pace. That thread pushes point i of every limb in slot i, then closes
 * the streams. The thread and the Python-side CKoPyMotion share one SKoPyMotionState through a
 * shared_ptr: progress goes into sSoFar under mutexSoFar and into the atomic nSlots. Wait turns
 * that state into a PlayResult, or a dict of them, or into a korobot.Error that carries
 * points_sent and result.
 */
#include "KoPyMotion.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <system_error>
#include <thread>

#include "KoPyArgs.h"
#include "KoPyErrors.h"
#include "KoPyGil.h"
#include "KoPyTime.h"

namespace py = pybind11;

namespace
{

using Clock = std::chrono::steady_clock;

// How long a wait lets go of the GIL before it looks at Python's signals:
// Ctrl-C reaches a waiting play within about this.
const std::chrono::milliseconds c_tSignalSlice(20);

// Runs call with the GIL released and returns its value. The release object lives until call
// returns, so the GIL is held again before the value is used, and call must not touch Python
// objects.
template <class TCall>
auto _Unlocked(TCall call)
{
    CKoPyGilRelease release;
    return call();
}

// The limb's arrays as the host gave them, checked, not yet copied.
struct SKoPyGiven
{
    // Stays 0 until _Limb fills it from the host's argument; a filled value is 1 to 6.
    unsigned char byLimb = 0;
    std::string strSuffix;  // " of limb N" when several limbs play
    // A checked reference to the host's array; no data is copied until KoPyTrajectory::Copy, so
    // the host's object stays alive for the whole check.
    py::array positions;
    py::object velocities = py::none();  // None: left out
    // Follows the same rule as velocities: None means left out, and otherwise it has the shape of
    // positions.
    py::object accelerations = py::none();
};

// A dict, or a dict subclass, passes the fast check. Any other type is tested against
// collections.abc.Mapping, so a registered mapping such as a mappingproxy also counts as several
// limbs.
bool _IsMapping(py::handle value)
{
    if (PyDict_Check(value.ptr()))
        return true;
    // The abc module is looked up only for values that are not dicts, which keeps the common
    // integer limb off this path.
    py::object mapping = py::module_::import("collections.abc").attr("Mapping");
    return PyObject_IsInstance(value.ptr(), mapping.ptr()) == 1;
}

unsigned char _Limb(py::handle limb)
{
    // Limbs are 1 to 6, as Machine's docstring numbers them: the arms, the head, the waist and the
    // legs.
    return static_cast<unsigned char>(KoPyArgs::Int(limb, "limb", 1, 6));
}

// velocities or accelerations of a play of several limbs: None, or a dict
// of the same limbs.
py::handle _Side(py::handle side, const py::dict& positions, py::handle key, const char* szName)
{
    if (side.is_none())
        return py::none();
    // A list or array is refused because its positions cannot say which limb each entry belongs
    // to.
    if (!_IsMapping(side))
        throw py::type_error(std::string(szName) + " of a play of several limbs must be None or a dict of the "
                             "same limbs as positions, got " + Py_TYPE(side.ptr())->tp_name);
    // pybind11's dict conversion copies a mapping that is not a dict into a new dict, so the
    // lookups below work on any mapping.
    py::dict dict(py::reinterpret_borrow<py::object>(side));
    // The size check and the key check together make the side's limbs equal those of positions.
    // For example, positions {1: a, 2: b} and velocities {1: v, 3: w} pass the size check, but
    // limb 2 then raises.
    if (dict.size() != positions.size())
        throw py::value_error(std::string(szName) + " must name the limbs positions names, no more and no fewer");
    if (!dict.contains(key))
        throw py::value_error(std::string(szName) + " has no values for limb " + py::str(key).cast<std::string>());
    return dict[key];
}

// None passes through as left out. Otherwise the values become a checked array whose points and
// joints must match positions: with positions of shape (100, 7) and velocities of (100, 6), it
// raises "6 against 7 in dimension 1".
py::object _Optional(py::handle values, const std::string& strName, const py::array& positions)
{
    if (values.is_none())
        return py::none();
    py::array array = KoPyTrajectory::Array(values, strName.c_str());
    for (py::ssize_t d = 0; d < 2; ++d)
    {
        if (array.shape(d) != positions.shape(d))
            throw py::value_error(strName + " must have the shape of positions: " + std::to_string(array.shape(d)) +
                                  " against " + std::to_string(positions.shape(d)) + " in dimension " +
                                  std::to_string(d));
    }
    return array;
}

// Points count from 0, so point 3 of limb 2 reads "PushPV (point 3 of limb 2)" in a play of
// several limbs and "PushPV (point 3)" in a play of one.
std::string _PointName(size_t i, unsigned char byLimb, bool bMany)
{
    return "PushPV (point " + std::to_string(i) + (bMany ? " of limb " + std::to_string(byLimb) : "") + ")";
}

// Ends counted as coming from outside the motion. Own, set by Motion.stop, and Interrupt, set on
// Ctrl-C, are not among them, so a motion cut short by its own stop with no failed call returns
// its partial result instead of raising.
bool _EndedFromOutside(EKoPyEnd eWhy)
{
    return eWhy == EKoPyEnd::Stop || eWhy == EKoPyEnd::EmergencyStop || eWhy == EKoPyEnd::Release ||
           eWhy == EKoPyEnd::Exit;
}

}  // namespace

// If setting points_sent fails, result is not tried, and the Python error is cleared so the
// caller's exception still raises. add_note is used only where the exception type has it, and an
// empty note adds nothing.
void KoPyMotion::Annotate(py::handle error, uint64_t nPointsSent, py::handle result, const std::string& strNote)
{
    // Best effort: an exception type that takes no attributes still raises.
    if (PyObject_SetAttrString(error.ptr(), "points_sent", py::int_(nPointsSent).ptr()) != 0 ||
        PyObject_SetAttrString(error.ptr(), "result", result.ptr()) != 0)
        PyErr_Clear();
    if (!strNote.empty() && py::hasattr(error, "add_note"))
        error.attr("add_note")(strNote);
}

// Each call that waits on or locks the shared state checks this first, so a process made by fork
// gets a RuntimeError instead of waiting on the parent's state.
void CKoPyMotion::_Here() const
{
    if (!m_pState->pUse->Here())
        throw std::runtime_error("this motion is the parent process's: a child of fork starts a machine of its own");
}

bool CKoPyMotion::Done() const
{
    _Here();
    return m_pState->pUse->Finished();
}

// Reads only the atomic, with no lock and no process check, so it also answers in a fork's child.
// It counts slots in which every limb's push answered 0.
uint64_t CKoPyMotion::PointsSent() const
{
    return m_pState->nSlots.load();
}

std::string CKoPyMotion::Repr() const
{
    // Its state may have been locked by a thread that a child of fork does not have.
    if (!m_pState->pUse->Here())
        return "<korobot.Motion of the parent process>";
    // Joins the limb numbers with commas, so a play of limbs 1 and 2 shows as "<korobot.Motion
    // limbs 1, 2, 40 of 100 points sent>".
    std::string strLimbs;
    for (unsigned char byLimb : m_pState->pUse->Limbs())
        strLimbs += (strLimbs.empty() ? "" : ", ") + std::to_string(byLimb);
    const bool bDone = m_pState->pUse->Finished();
    return "<korobot.Motion limb" + std::string(m_pState->pUse->Limbs().size() > 1 ? "s " : " ") + strLimbs + ", " +
           std::to_string(m_pState->nSlots.load()) + " of " + std::to_string(m_pState->vetTrajectories[0].nPoints) +
           " points sent" + (bDone ? ", done" : "") + ">";
}

// Works on a copy resized to one entry per trajectory, so a snapshot taken before _Pace published
// its vector still gives zeroed counts for each limb. A play of one limb gives a PlayResult; a
// play of several gives a dict keyed by limb number.
py::object CKoPyMotion::_Result(const SKoPyMotionSoFar& sSoFar) const
{
    const SKoPyMotionState& sState = *m_pState;
    std::vector<SKoPyPlayResult> vetResults = sSoFar.vetResults;
    vetResults.resize(sState.vetTrajectories.size());
    if (sState.bSingle)
        return py::cast(vetResults[0]);
    py::dict results;
    for (size_t k = 0; k < vetResults.size(); ++k)
        results[py::int_(sState.vetTrajectories[k].byLimb)] = py::cast(vetResults[k]);
    return results;
}

// Chooses between returning and raising. With code 0 and no outside stop, it returns the result.
// With a nonzero code, it raises that code under the call that failed. If a Machine.stop cuts the
// motion at point 40 of 100 with code 0, it raises -7 naming "PushPV (point 40)", the name _Pace
// recorded when WaitSlot returned.
py::object CKoPyMotion::_Outcome() const
{
    const SKoPyMotionState& sState = *m_pState;
    const SKoPyMotionSoFar sSoFar = sState.SoFar();
    const EKoPyEnd eWhy = sState.pUse->Why();
    const bool bStopped = !sSoFar.bComplete && _EndedFromOutside(eWhy);
    if (sSoFar.nCode == 0 && !bStopped)
        return _Result(sSoFar);
    // A stop from outside raises as a point cut off by the kit's Stop does:
    // -7, naming the point that did not go out.
    const int nCode = sSoFar.nCode != 0 ? sSoFar.nCode : -7;
    // The note is added only when the limb use gives a reason for the end, and it is then prefixed
    // with the number of points sent.
    std::string strNote = sState.pUse->WhyText();
    if (!strNote.empty())
        strNote = "the motion ended after " + std::to_string(sSoFar.nSlots) + " of " +
                  std::to_string(sState.vetTrajectories[0].nPoints) + " points: " + strNote;
    try
    {
        // The error is raised through KoPyErrors::Raise and is caught only to attach points_sent,
        // result and the note before it propagates unchanged.
        KoPyErrors::Raise(sSoFar.strCall.c_str(), nCode);
    }
    catch (py::error_already_set& error)
    {
        KoPyMotion::Annotate(error.value(), sSoFar.nSlots, _Result(sSoFar), strNote);
        throw;
    }
}

// Waits in slices of at most c_tSignalSlice with the GIL released. Between slices it checks the
// deadline and, when bSignals is set, runs Python's signal handlers. With 50 ms left it waits 20,
// 20 and then 10 ms. It returns true when the motion finished and false at the deadline.
bool CKoPyMotion::_WaitSliced(Clock::time_point tUntil, bool bSignals)
{
    CKoPyLimbUse& use = *m_pState->pUse;
    for (;;)
    {
        const bool bDone = _Unlocked([&] {
            const Clock::time_point tNow = Clock::now();
            // Each wait runs to the nearer of one slice ahead and the deadline. With a deadline of
            // time_point::max the difference is large but does not overflow, so every slice is a
            // full 20 ms.
            return use.WaitFinished(tUntil - tNow > c_tSignalSlice ? tNow + c_tSignalSlice : tUntil);
        });
        if (bDone)
            return true;
        // The deadline is checked after each wait, so a zero time-out still returns true for a
        // motion that has already finished.
        if (Clock::now() >= tUntil)
            return false;
        // A handler that raises, such as Ctrl-C's KeyboardInterrupt, leaves a Python error set,
        // and throwing error_already_set carries it to the caller.
        if (bSignals && PyErr_CheckSignals() != 0)
            throw py::error_already_set();
    }
}

void CKoPyMotion::_Interrupted(py::error_already_set& interrupt)
{
    m_pState->pUse->Cancel(EKoPyEnd::Interrupt);
    // As a stop does: a point in flight that the controller does not answer
    // holds the pacing thread for the kit's 5 s, and its EndPV 5 s more, and
    // Ctrl-C must not wait for that. The thread sends the EndPV on its own.
    const bool bEnded = _WaitSliced(Clock::now() + CKoPyLimbUse::c_tEndBound, false);
    const SKoPyMotionSoFar sSoFar = m_pState->SoFar();
    std::string strNote = "the motion ended after " + std::to_string(sSoFar.nSlots) + " of " +
                          std::to_string(m_pState->vetTrajectories[0].nPoints) + " points";
    if (!bEnded)
        strNote += "; the controller did not answer within " +
                   std::to_string(CKoPyLimbUse::c_tEndBound.count()) +
                   " ms: the motion's thread sends its EndPV once the point in flight is answered or "
                   "times out, and the limb stays busy until then";
    KoPyMotion::Annotate(interrupt.value(), sSoFar.nSlots, _Result(sSoFar), strNote);
    // Always throws, so after Wait's catch block control never reaches the time-out or result code
    // for an interrupted wait.
    throw interrupt;
}

py::object CKoPyMotion::Wait(py::handle timeout)
{
    _Here();
    const std::optional<double> dTimeout = KoPyArgs::OptionalFloat(timeout, "timeout");
    if (dTimeout && (std::isnan(*dTimeout) || *dTimeout < 0.0))
        throw py::value_error("timeout must be None or a number of seconds, 0 or more");
    // None waits until the clock's end; a finite time-out goes through KoPyTime::After, so a huge
    // value saturates there instead of wrapping.
    const Clock::time_point tUntil = dTimeout ? KoPyTime::After(Clock::now(), *dTimeout) : Clock::time_point::max();
    bool bDone = false;
    try
    {
        bDone = _WaitSliced(tUntil, true);
    }
    catch (py::error_already_set& interrupt)
    {
        _Interrupted(interrupt);
    }
    if (!bDone)
    {
        // The motion keeps running after this TimeoutError; Wait may be called again, and done or
        // points_sent show its progress.
        PyErr_SetString(PyExc_TimeoutError, ("the motion runs on: " + std::to_string(m_pState->nSlots.load()) +
                                             " of " + std::to_string(m_pState->vetTrajectories[0].nPoints) +
                                             " points sent")
                                                .c_str());
        throw py::error_already_set();
    }
    return _Outcome();
}

// Cancels with Own, so a later Wait returns the partial result instead of raising, unless a push
// or the EndPV answered a nonzero code. Its wait allows signals, so Ctrl-C can end it.
void CKoPyMotion::Stop()
{
    _Here();
    m_pState->pUse->Cancel(EKoPyEnd::Own);
    // A short bound, as Machine.stop's: a controller that does not answer
    // would hold the EndPV for up to 10 s; done says when it went out.
    _WaitSliced(Clock::now() + CKoPyLimbUse::c_tEndBound, true);
}

// Runs on the detached thread and never touches Python objects. It takes the shared_ptr by value,
// so the state outlives a Motion that Python has already dropped.
void CKoPyMotion::_Pace(std::shared_ptr<SKoPyMotionState> pState)
{
    SKoPyMotionState& sState = *pState;
    CKoPyLimbUse& use = *sState.pUse;
    IKoQMRobotMachineApp* pApp = use.App();
    const size_t nLimbs = sState.vetTrajectories.size();
    const size_t nPoints = sState.vetTrajectories[0].nPoints;
    const bool bMany = nLimbs > 1;
    size_t nMaxJoints = 0;
    for (const SKoPyTrajectory& sTrajectory : sState.vetTrajectories)
        nMaxJoints = std::max(nMaxJoints, sTrajectory.nJoints);
    // A single row buffer, sized for the limb with the most joints, is reused for every limb and
    // every point.
    std::vector<SKoQMRobotJointTrajectoryPoint> vetRow(nMaxJoints);
    std::vector<SKoPyPlayResult> vetResults(nLimbs);
    {
        std::lock_guard<std::mutex> lock(sState.mutexSoFar);
        // Zeroed results are published before the first slot, so a reader sees one entry per limb
        // from the start.
        sState.sSoFar.vetResults = vetResults;
    }
    // The period is used only to count late points: at 100 Hz it is 10 ms, so a push made 15 ms
    // after its slot counts as late.
    const Clock::duration tPeriod = KoPyTime::Duration(1.0 / sState.dRateHz);
    int nCode = 0;
    std::string strCall;

    // Slot i at tStart + i / rate, each computed from the start (no drift),
    // saturating rather than wrapping for a rate so slow that its slots lie
    // past the clock's end: those wait for ever, or for a stop.
    const Clock::time_point tStart = Clock::now();
    size_t i = 0;
    for (; i < nPoints; ++i)
    {
        // Each slot is computed from tStart: at 50 Hz, point 3's slot is tStart plus 60 ms,
        // however late point 2 went out.
        const Clock::time_point tSlot = KoPyTime::After(tStart, static_cast<double>(i) / sState.dRateHz);
        // A true answer ends the loop and records point i as the one that did not go out, the name
        // _Outcome raises under.
        if (use.WaitSlot(tSlot))
        {
            strCall = _PointName(i, sState.vetTrajectories[0].byLimb, bMany);
            break;
        }
        // Limb after limb in the same slot; a stop between two limbs keeps
        // the rest of the slot back.
        size_t k = 0;
        for (; k < nLimbs; ++k)
        {
            const SKoPyTrajectory& sTrajectory = sState.vetTrajectories[k];
            // The first limb is not checked here, because WaitSlot has just checked it.
            if (k > 0 && use.Why() != EKoPyEnd::None)
            {
                strCall = _PointName(i, sTrajectory.byLimb, bMany);
                break;
            }
            // Lateness is measured per limb just before its push, so a later limb in the same slot
            // also carries the time the earlier limbs' pushes took.
            const Clock::duration tLate = Clock::now() - tSlot;
            SKoPyPlayResult& sResult = vetResults[k];
            sResult.dWorstLateness = std::max(sResult.dWorstLateness, std::chrono::duration<double>(tLate).count());
            if (tLate > tPeriod)
                ++sResult.nLate;
            sTrajectory.Row(i, vetRow.data());
            // The point index i is sent as the point's 64-bit value.
            const int nPush = pApp->PushPV(sTrajectory.byLimb, static_cast<unsigned long long>(i), vetRow.data(),
                                           static_cast<unsigned int>(sTrajectory.nJoints), false);
            if (nPush == 0)
                ++sResult.nPoints;
            {
                // The limb's figures and the slot's count together: a
                // reader sees points_sent and result agree.
                std::lock_guard<std::mutex> lock(sState.mutexSoFar);
                sState.sSoFar.vetResults[k] = sResult;
                // A slot counts only once its last limb's push answered 0. If limb 2 of 2 fails at
                // point 5, points_sent stays 5, counting points 0 through 4.
                if (nPush == 0 && k + 1 == nLimbs)
                {
                    sState.sSoFar.nSlots = i + 1;
                    sState.nSlots.store(i + 1);
                }
            }
            if (nPush != 0)
            {
                nCode = nPush;
                strCall = _PointName(i, sTrajectory.byLimb, bMany);
                break;
            }
        }
        if (k < nLimbs)
            break;
    }
    // True only when every point of every limb went out, with no stop and no failed push.
    const bool bComplete = i == nPoints;
    // The stream is closed however the loop ended; when a point failed, its
    // code is the one that counts.
    int nEnd = 0;
    use.SendEnd(nEnd);
    // EndPV's code counts only when every point went out with no error; after a failure or a stop
    // the earlier cause stands.
    if (bComplete && nCode == 0 && nEnd != 0)
    {
        nCode = nEnd;
        strCall = "EndPV";
    }
    {
        std::lock_guard<std::mutex> lock(sState.mutexSoFar);
        sState.sSoFar.bComplete = bComplete;
        sState.sSoFar.nCode = nCode;
        sState.sSoFar.strCall = strCall;
    }
    // Finish comes after the final state is written under the lock, so a waiter woken by it reads
    // the finished sSoFar.
    use.Finish();
}

py::object CKoPyMotion::Play(CKoPyMachine& machine, py::handle limb, py::handle positions, py::handle velocities,
                             py::handle accelerations, py::handle rateHz, py::handle wait)
{
    // Raises the machine's pending callback error first, before any argument is read.
    machine.RaisePending();
    const bool bWait = KoPyArgs::Bool(wait, "wait");
    const double dRateHz = KoPyArgs::Float(rateHz, "rate_hz");
    // NaN, infinities, 0 and negative rates are all refused here, since the period is 1 / rate.
    if (!std::isfinite(dRateHz) || dRateHz <= 0.0)
        throw py::value_error("rate_hz must be a finite number above 0");

    // The arrays, checked without a copy.
    const bool bSingle = !_IsMapping(limb);
    std::vector<SKoPyGiven> vetGiven;
    if (bSingle)
    {
        SKoPyGiven sGiven;
        sGiven.byLimb = _Limb(limb);
        sGiven.positions = KoPyTrajectory::Array(positions, "positions");
        sGiven.velocities = _Optional(velocities, "velocities", sGiven.positions);
        sGiven.accelerations = _Optional(accelerations, "accelerations", sGiven.positions);
        vetGiven.push_back(std::move(sGiven));
    }
    else
    {
        if (!positions.is_none())
            throw py::type_error("play of several limbs takes their positions as its first argument, "
                                 "{limb: positions}: leave positions out (velocities and accelerations by name)");
        const py::dict limbs(py::reinterpret_borrow<py::object>(limb));
        if (limbs.size() == 0)
            throw py::value_error("play of several limbs needs at least one limb");
        // The dict's order sets the order of the BeginPV calls and the order of the pushes within
        // each slot.
        for (const auto& item : limbs)
        {
            SKoPyGiven sGiven;
            sGiven.byLimb = _Limb(item.first);
            sGiven.strSuffix = " of limb " + std::to_string(sGiven.byLimb);
            sGiven.positions = KoPyTrajectory::Array(item.second, ("positions" + sGiven.strSuffix).c_str());
            sGiven.velocities = _Optional(_Side(velocities, limbs, item.first, "velocities"),
                                          "velocities" + sGiven.strSuffix, sGiven.positions);
            sGiven.accelerations = _Optional(_Side(accelerations, limbs, item.first, "accelerations"),
                                             "accelerations" + sGiven.strSuffix, sGiven.positions);
            vetGiven.push_back(std::move(sGiven));
        }
    }
    // vetGiven is not empty here: one limb gives one entry, and an empty dict was refused above.
    const py::ssize_t nPoints = vetGiven[0].positions.shape(0);
    for (const SKoPyGiven& sGiven : vetGiven)
    {
        const py::ssize_t nHere = sGiven.positions.shape(0);
        if (nHere != nPoints)
            throw py::value_error("every limb of one play needs as many points: limb " +
                                  std::to_string(vetGiven[0].byLimb) + " has " + std::to_string(nPoints) + ", limb " +
                                  std::to_string(sGiven.byLimb) + " has " + std::to_string(nHere));
    }
    // A play of zero points is refused. The upper bound is INT_MAX because the count is passed to
    // BeginPV as an int.
    if (nPoints < 1 || nPoints > INT_MAX)
        throw py::value_error("a trajectory holds 1 to " + std::to_string(INT_MAX) + " points, got " +
                              std::to_string(nPoints));

    // The joint counts are the kit's (GetCurPV with a null array sends
    // nothing); before start that answers -16, raised as BeginPV's.
    IKoQMRobotMachineApp* pApp = machine.App();
    for (const SKoPyGiven& sGiven : vetGiven)
    {
        unsigned int nCount = 0;
        // The GIL is released during the query, and a nonzero answer, -16 before start, is raised
        // by Check as BeginPV's code.
        const int nResult = _Unlocked([&] { return pApp->GetCurPV(sGiven.byLimb, nullptr, nCount); });
        machine.Check("BeginPV", nResult);
        const py::ssize_t nJoints = sGiven.positions.shape(1);
        // Fewer joints than the limb has are allowed, and the points then drive joints 1 to
        // nJoints only. 0 joints or more than the limb's count is refused.
        if (nJoints < 1 || static_cast<size_t>(nJoints) > nCount)
            throw py::value_error("a point of limb " + std::to_string(sGiven.byLimb) + " holds 1 to " +
                                  std::to_string(nCount) + " joints, got " + std::to_string(nJoints));
    }

    std::vector<unsigned char> vetLimbs;
    for (const SKoPyGiven& sGiven : vetGiven)
        vetLimbs.push_back(sGiven.byLimb);
    auto pState = std::make_shared<SKoPyMotionState>();
    // From here the limbs are claimed, so every path out must end with Finish or Close; the try
    // blocks below make sure of that.
    pState->pUse = CKoPyLimbUse::Take(&machine, pApp, vetLimbs, false);
    pState->dRateHz = dRateHz;
    pState->bSingle = bSingle;
    CKoPyLimbUse& use = *pState->pUse;
    try
    {
        for (const SKoPyGiven& sGiven : vetGiven)
        {
            SKoPyTrajectory sTrajectory;
            sTrajectory.byLimb = sGiven.byLimb;
            sTrajectory.nPoints = static_cast<size_t>(nPoints);
            sTrajectory.nJoints = static_cast<size_t>(sGiven.positions.shape(1));
            sTrajectory.pPositions = KoPyTrajectory::Copy(sGiven.positions, ("positions" + sGiven.strSuffix).c_str());
            if (!sGiven.velocities.is_none())
                sTrajectory.pVelocities = KoPyTrajectory::Copy(py::reinterpret_borrow<py::array>(sGiven.velocities),
                                                               ("velocities" + sGiven.strSuffix).c_str());
            if (!sGiven.accelerations.is_none())
                sTrajectory.pAccelerations = KoPyTrajectory::Copy(
                    py::reinterpret_borrow<py::array>(sGiven.accelerations), ("accelerations" + sGiven.strSuffix).c_str());
            pState->vetTrajectories.push_back(std::move(sTrajectory));
        }
        // Ctrl-C during a long copy: no point may follow it, not even the
        // few that would go out before the wait below looked.
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
    }
    catch (py::error_already_set& error)
    {
        use.Finish();  // nothing was opened
        if (error.matches(PyExc_KeyboardInterrupt))
        {
            py::dict results;
            for (unsigned char byLimb : vetLimbs)
                results[py::int_(byLimb)] = py::cast(SKoPyPlayResult());
            KoPyMotion::Annotate(error.value(), 0, bSingle ? py::object(py::cast(SKoPyPlayResult())) : results,
                                 "the motion ended before its first point");
        }
        throw;
    }
    catch (...)
    {
        use.Finish();  // nothing was opened
        throw;
    }
    // Drops the references to the host's arrays; from here on the motion reads only its own
    // copies.
    vetGiven.clear();

    int nBegin = 0;
    _Unlocked([&] {
        // The BeginPV calls run in the dict's order and stop at the first failure. Opened(k + 1)
        // records how many streams are open, so if limb 2 of 3 fails, Close ends only limb 1's
        // stream.
        for (size_t k = 0; k < vetLimbs.size() && nBegin == 0; ++k)
        {
            nBegin = pApp->BeginPV(vetLimbs[k], static_cast<int>(nPoints));
            if (nBegin == 0)
                use.Opened(k + 1);
        }
        if (nBegin != 0)
        {
            int nEnd = 0;
            use.Close(nEnd);
        }
        return 0;
    });
    // Raises the first failing BeginPV code after the GIL is back, once the opened streams have
    // already been closed.
    machine.Check("BeginPV", nBegin);
    try
    {
        // The thread gets its own copy of pState and is detached, so the play goes on whether or
        // not Python keeps the Motion.
        std::thread(_Pace, pState).detach();
    }
    catch (const std::system_error&)
    {
        // If no thread could start, the opened streams are closed here, since the pacing thread
        // would otherwise have closed them.
        _Unlocked([&] {
            int nEnd = 0;
            return use.Close(nEnd);
        });
        throw std::runtime_error("no thread could be started to pace the motion");
    }
    CKoPyMotion motion(pState);
    // With wait set, it waits without a time-out and returns the result as Motion.wait would;
    // otherwise it returns the Motion while the play runs.
    if (bWait)
        return motion.Wait(py::none());
    return py::cast(std::move(motion));
}
