/*
 * Paces a loop on fixed slots measured from the Rate's start. Each Sleep advances the slot counter
 * and computes that slot's time from the start. A caller that is already past the slot gets its
 * lateness back at once, and the schedule restarts if it is a period or more behind. Otherwise
 * Sleep waits in slices of at most 20 ms with the GIL released, checking Python's signals between
 * slices.
 */
#include "KoPyRate.h"

#include <cmath>
#include <thread>

#include "KoPyArgs.h"
#include "KoPyGil.h"
#include "KoPyTime.h"

namespace py = pybind11;

namespace
{
using Clock = std::chrono::steady_clock;
// How long a sleep lets go of the GIL before it looks at Python's signals.
const std::chrono::milliseconds c_tSignalSlice(20);
}  // namespace

// The start is taken here, so slot 1 lies one period after construction: with hz 500, the first
// sleep() targets start + 2 ms.
CKoPyRate::CKoPyRate(py::handle hz) : m_dHz(KoPyArgs::Float(hz, "hz")), m_tStart(Clock::now()), m_nSlot(0)
{
    if (!std::isfinite(m_dHz) || m_dHz <= 0.0)
        throw py::value_error("hz must be a finite number above 0");
}

std::string CKoPyRate::Repr() const
{
    return "<korobot.Rate " + py::repr(py::float_(m_dHz)).cast<std::string>() + " Hz>";
}

double CKoPyRate::Sleep()
{
    ++m_nSlot;
    // Each slot is computed as start + n / hz rather than as the previous slot plus a period, so
    // rounding errors do not build up over many slots.
    const Clock::time_point tSlot = KoPyTime::After(m_tStart, static_cast<double>(m_nSlot) / m_dHz);
    const Clock::time_point tNow = Clock::now();
    if (tNow >= tSlot)
    {
        const double dLate = std::chrono::duration<double>(tNow - tSlot).count();
        // With hz 100 the period is 10 ms. A call 4 ms late returns 0.004 and keeps the schedule.
        // A call 12 ms late resets the start to now and the slot to 0, so the next sleep targets
        // now + 10 ms.
        if (dLate >= 1.0 / m_dHz)
        {
            m_tStart = tNow;
            m_nSlot = 0;
        }
        return dLate;
    }
    for (;;)
    {
        const bool bThere = [&] {
            CKoPyGilRelease release;
            const Clock::time_point tFrom = Clock::now();
            // The wait is capped at c_tSignalSlice, so Ctrl-C is noticed within about 20 ms even
            // when the slot is far off.
            std::this_thread::sleep_until(tSlot - tFrom > c_tSignalSlice ? tFrom + c_tSignalSlice : tSlot);
            return Clock::now() >= tSlot;
        }();
        if (bThere)
            return 0.0;
        // The GIL is held again here, because the release ended with the lambda, and
        // PyErr_CheckSignals needs it.
        if (PyErr_CheckSignals() != 0)
        {
            // The slot stays taken: the next sleep waits for the one after.
            throw py::error_already_set();
        }
    }
}
