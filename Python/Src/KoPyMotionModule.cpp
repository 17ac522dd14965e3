// The module's motions in Python: korobot.Motion, korobot.Stream,
// korobot.Rate, and Machine.play and Machine.stream on the class that
// KoPyModule.cpp defines.

#include <climits>
#include <memory>

#include <pybind11/pybind11.h>

#include "KoPyArgs.h"
#include "KoPyMachine.h"
#include "KoPyMotion.h"
#include "KoPyRate.h"
#include "KoPyStream.h"

namespace py = pybind11;
using namespace pybind11::literals;

// Looks up Machine on the module, so that class must already be a module attribute when this runs.
// The three classes are registered before play and stream are added to Machine.
void KoPyMotion::Define(py::module_& m)
{
    // No constructor is bound, so Python cannot create a Motion directly; an instance exists only
    // when CKoPyMotion::Play returns one.
    py::class_<CKoPyMotion>(m, "Motion",
                            "A play running on a thread of the module's own, from Machine.play(..., wait=False). "
                            "Its points are paced on the C++ steady clock there, whatever Python does meanwhile. "
                            "Dropping it lets the motion run on; Machine.stop, an emergency stop of one of its "
                            "limbs and the interpreter's exit end it.")
        .def("wait", &CKoPyMotion::Wait, "timeout"_a = py::none(),
             "Waits for the end: returns what play returns (a PlayResult, or a dict of them by limb). Raises "
             "what ended it otherwise: a failing point's korobot.Error, or korobot.Error -7 after a "
             "Machine.stop or an emergency stop, each with .points_sent and .result. TimeoutError when "
             "timeout seconds pass first (the motion runs on). Ctrl-C here stops the motion as stop() does "
             "(the EndPV waited for 200 ms at most), then raises KeyboardInterrupt. A motion ended by its own "
             "stop() returns its result so far.")
        .def("stop", &CKoPyMotion::Stop,
             "Ends the motion: no further point goes out, EndPV closes the stream. Returns once that is "
             "answered, or after 200 ms at most when the controller does not answer (the motion's thread "
             "sends it then; done says when). wait() returns the result so far.")
        .def_property_readonly("done", &CKoPyMotion::Done, "True once the motion has ended and sent its EndPV.")
        .def_property_readonly("points_sent", &CKoPyMotion::PointsSent,
                               "Points that went out so far, on every limb of the motion.")
        .def("__repr__", &CKoPyMotion::Repr);

    // There is no constructor here either: a Stream comes only from Machine.stream. Enter takes
    // and returns the Python self, so the name after with ... as is bound to this same object.
    py::class_<CKoPyStream>(m, "Stream",
                            "A limb's trajectory stream for a loop of your own, from Machine.stream(limb, count): "
                            "``with robot.stream(1, n) as s:`` sends BeginPV, ``s.push(positions)`` one point, "
                            "and EndPV goes out however the block ends, exceptions and Ctrl-C included. "
                            "Machine.stop, an emergency stop of the limb and the exit close it too; its next push "
                            "then raises korobot.Error -7.")
        .def("__enter__", &CKoPyStream::Enter, "Takes the limb and sends BeginPV(limb, count).")
        .def("__exit__", &CKoPyStream::Exit, "exc_type"_a, "exc_value"_a, "traceback"_a,
             "Sends EndPV unless a stop sent it already, and frees the limb. On Ctrl-C (also one still "
             "pending behind a push) the EndPV goes out from a thread of its own, waited for 200 ms at most.")
        .def("push", &CKoPyStream::Push, "positions"_a, "velocities"_a = py::none(), "accelerations"_a = py::none(),
             "raw"_a = false,
             "Sends one point, as Machine.push_pv does, its value the point's index in the stream.")
        .def_property_readonly("points_sent", &CKoPyStream::PointsSent, "Points the controller took so far.")
        .def("__repr__", &CKoPyStream::Repr);

    // The factory passes hz through as a Python object, so CKoPyRate's constructor converts it and
    // rejects zero, negative, infinite and NaN rates. For example, Rate(0) and Rate(float('inf'))
    // both raise ValueError.
    py::class_<CKoPyRate>(m, "Rate",
                          "Paces a loop of your own on the C++ steady clock: ``rate = korobot.Rate(500.0)``, then "
                          "``rate.sleep()`` at the end of each pass. Slot i lies at i / hz seconds after the Rate "
                          "was made. A pass that overran its slot by less than a period does not sleep and keeps "
                          "the schedule; one late by a period or more starts the schedule anew from then.")
        .def(py::init([](py::object hz) { return std::make_unique<CKoPyRate>(hz); }), "hz"_a,
             "hz: passes per second, a finite number above 0.")
        .def("sleep", &CKoPyRate::Sleep,
             "Sleeps until the next slot with the GIL released; Ctrl-C ends the sleep. Returns how late this "
             "call came after its slot, in seconds (0.0 when it came in time and slept).")
        .def_property_readonly("hz", &CKoPyRate::Hz, "Passes per second.")
        .def("__repr__", &CKoPyRate::Repr);

    // The borrowed handle adds methods to the existing Machine class object rather than creating a
    // new class.
    py::class_<CKoPyMachine> machine = py::reinterpret_borrow<py::class_<CKoPyMachine>>(m.attr("Machine"));
    // Every argument arrives as a plain object, so None defaults and type checks are left to Play.
    // Each py::object keeps its reference for the length of the call.
    machine.def(
        "play",
        [](CKoPyMachine& self, py::object limb, py::object positions, py::object velocities, py::object accelerations,
           py::object rateHz, py::object wait) {
            // Play returns an object because, depending on wait and on the limb argument, the
            // result is a PlayResult, a dict of them, or a Motion.
            return CKoPyMotion::Play(self, limb, positions, velocities, accelerations, rateHz, wait);
        },
        "limb"_a, "positions"_a = py::none(), "velocities"_a = py::none(), "accelerations"_a = py::none(),
        "rate_hz"_a = 1000.0, "wait"_a = true,
        "Streams a whole trajectory, (points, joints) arrays: begin_pv, one push_pv per point paced by the C++ "
        "steady clock on a thread of the module's own (point i at i / rate_hz seconds, its value i), then end_pv. "
        "play({1: arm_1, 2: arm_2}, velocities={...}, ...) plays several limbs on one clock: their point i goes "
        "out in the same slot, limb after limb; they need as many points. Returns a PlayResult (a dict of "
        "them by limb), or with wait=False a Motion at once. Ctrl-C, Machine.stop on another thread and an "
        "emergency stop of a limb end it at once: no further point, EndPV, then KeyboardInterrupt or "
        "korobot.Error -7, with .points_sent and .result. Each waits for the EndPV 200 ms at most: with a "
        "controller that does not answer, the motion's thread sends it later and the limb stays busy until "
        "then. A failing point closes the stream and raises its code. "
        "RuntimeError when a motion or stream holds one of the limbs.");
    // self is taken as an object rather than as CKoPyMachine&, because the Stream keeps it. It
    // later calls push_pv through that object, and the reference keeps the machine alive while the
    // stream exists.
    machine.def(
        "stream",
        [](py::object self, py::object limb, py::object count) {
            // This runs before the arguments are parsed, so whatever RaisePending raises comes
            // ahead of an argument error.
            self.cast<CKoPyMachine&>().RaisePending();
            // The bounds 1 and 6 are given to KoPyArgs::Int ahead of the narrowing cast to
            // unsigned char.
            const auto byLimb = static_cast<unsigned char>(KoPyArgs::Int(limb, "limb", 1, 6));
            // The upper bound INT_MAX keeps the cast to int from overflowing, and a count of 0 is
            // accepted.
            const auto nCount = static_cast<int>(KoPyArgs::Int(count, "count", 0, INT_MAX));
            // Construction only stores the limb, the count and the machine. The limb is taken and
            // BeginPV is sent only when the with block is entered. The unique_ptr hands ownership
            // to Python.
            return std::make_unique<CKoPyStream>(self, byLimb, nCount);
        },
        "limb"_a, "count"_a,
        "A Stream of count points on the limb for a loop of your own, to use in a with block: BeginPV on "
        "entry, Stream.push per point, EndPV however the block ends.");
}
