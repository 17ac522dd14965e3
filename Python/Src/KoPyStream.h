#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "KoPyLimbUse.h"

// korobot.Stream: a limb's trajectory stream for a loop of the host's own,
// from Machine.stream(limb, count). Entering its with block sends BeginPV;
// leaving it sends EndPV however the block ends (an exception, Ctrl-C, a
// return). While it is open the limb is held as by a motion, and a stop, an
// emergency stop of the limb or the exit closes it (EndPV) and makes its
// next push raise.
class CKoPyStream
{
public:
    CKoPyStream(pybind11::object machine, unsigned char byLimb, int nCount);
    ~CKoPyStream();
    CKoPyStream(const CKoPyStream&) = delete;
    CKoPyStream& operator=(const CKoPyStream&) = delete;

    static pybind11::object Enter(pybind11::object self);
    bool Exit(pybind11::handle type, pybind11::handle value, pybind11::handle traceback);
    // One point, its value its index in the stream, through Machine.push_pv
    // (the same checks).
    void Push(pybind11::handle positions, pybind11::handle velocities, pybind11::handle accelerations,
              pybind11::handle raw);
    uint64_t PointsSent() const { return m_nSent; }
    std::string Repr() const;

private:
    // Raises -7 for a push the stream's end kept back.
    [[noreturn]] void _RaiseEnded(const CKoPyLimbUse& use) const;

    pybind11::object m_machine;
    unsigned char m_byLimb;
    int m_nCount;
    std::shared_ptr<CKoPyLimbUse> m_pUse;  // while the block runs
    uint64_t m_nSent;
    bool m_bEntered;
};
