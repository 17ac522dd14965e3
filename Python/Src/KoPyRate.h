#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

// korobot.Rate: paces a loop of the host's own on the C++ steady clock.
// Slot i lies at start + i / hz (start: when the Rate was made), each
// computed from the start, so that rounding does not drift. sleep() waits
// for the next slot with the GIL let go; a loop that comes late by less
// than a period does not sleep and keeps the schedule (the next slot comes
// sooner); one late by a period or more starts the schedule anew from now,
// rather than running a burst of slots back to back to catch up.
class CKoPyRate
{
public:
    explicit CKoPyRate(pybind11::handle hz);
    // The lateness in seconds: 0 when the loop came before its slot.
    double Sleep();
    double Hz() const { return m_dHz; }
    std::string Repr() const;

private:
    double m_dHz;
    std::chrono::steady_clock::time_point m_tStart;
    uint64_t m_nSlot;
};
