// The korobot module: the kit's machine application for Python. Names map
// one to one onto the C++ calls in snake case; docs/PYTHON.md is the
// reference.

#include <climits>
#include <optional>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "KoPyArgs.h"
#include "KoPyDevices.h"
#include "KoPyErrors.h"
#include "KoPyGil.h"
#include "KoPyLife.h"
#include "KoPyMachine.h"
#include "KoPyMotion.h"
#include "KoRobotMovement.h"

namespace py = pybind11;
using namespace pybind11::literals;
using KoPyArgs::CBoolArg;
using KoPyArgs::CFloatArg;
using KoPyArgs::CIntArg;
using KoPyArgs::CIntsArg;
using KoPyArgs::COptionalFloatArg;
using KoPyArgs::COptionalValuesArg;
using KoPyArgs::CValuesArg;

namespace
{

// Builds a fresh one-dimensional numpy array of exactly nCount elements from the fixed-size report
// buffer, leaving out the slots past the joint count. The caller must keep nCount at most
// c_nMaxJoints, since the copy reads up to dValues.begin() + nCount.
py::array_t<double> _Copy(const std::array<double, SKoPyReport::c_nMaxJoints>& dValues, unsigned int nCount)
{
    // The array is sized before it is filled, and mutable_data() is its own buffer, so every
    // property read hands Python a separate array; changing it does not touch the report.
    py::array_t<double> array(static_cast<py::ssize_t>(nCount));
    std::copy(dValues.begin(), dValues.begin() + nCount, array.mutable_data());
    return array;
}

// A joint of a limb: the kit numbers them in a byte; the limb's own count
// is checked by the call.
int _Joint(py::handle joint)
{
    // Only the byte range is checked here, so 0 or 256 is refused with the text "1 to the limb's
    // joint count", while a joint such as 200 passes on to the machine call, which answers for the
    // limb's real count.
    return static_cast<int>(KoPyArgs::Int(joint, "joint", 1, 255, "1 to the limb's joint count"));
}

// Any C int is accepted, so the lookups below take negative kit codes such as -7 or -16 as readily
// as positive ones.
int _Code(py::handle code)
{
    return static_cast<int>(KoPyArgs::Int(code, "code", INT_MIN, INT_MAX));
}

// Registers the three value types that the machine and the motion code hand back. Every property
// is read-only and no constructor is bound, so Python code only receives these objects and never
// builds or changes them.
void _DefineReports(py::module_& m)
{
    // Each property reads the SKoPyReport that the wrapper holds. positions and velocities go
    // through _Copy with nJoints, so their length follows the limb's joint count and not the
    // buffer's size.
    py::class_<SKoPyReport>(m, "Report",
                            "One limb's joint-position report, as the controller pushed it.\n\n"
                            "Made by the module from the kit's callback (C++ "
                            "IKoQMRobotMachineAppCB::OnOutputJointPos); a copy, so it stays valid.")
        .def_property_readonly(
            "limb", [](const SKoPyReport& r) { return r.nLimb; }, "The limb type, 1 to 6.")
        .def_property_readonly(
            "positions", [](const SKoPyReport& r) { return _Copy(r.dPositions, r.nJoints); },
            "The joints' positions in radians or metres (numpy.float64, joint 1 first; a new array each time).")
        .def_property_readonly(
            "velocities", [](const SKoPyReport& r) { return _Copy(r.dVelocities, r.nJoints); },
            "The joints' velocities in radians or metres per second (numpy.float64).")
        .def_property_readonly(
            "time", [](const SKoPyReport& r) { return r.dTime; },
            "When the report arrived, in seconds on the clock of time.monotonic().")
        .def_property_readonly(
            "count", [](const SKoPyReport& r) { return r.nCount; },
            "The reports of this limb seen so far by this machine, this one included.")
        .def("__repr__", [](const SKoPyReport& r) {
            // The repr shows the limb, the joint count and the running count but none of the
            // values, so it stays one short line whatever the joint count.
            return "<korobot.Report limb " + std::to_string(r.nLimb) + ", " + std::to_string(r.nJoints) +
                   " joints, count " + std::to_string(r.nCount) + ">";
        });

    // The three fields are the counters the motion's pacing thread keeps for each limb: pushes
    // answered 0, the largest lateness and the points later than one period.
    py::class_<SKoPyPlayResult>(m, "PlayResult", "What Machine.play did.")
        .def_property_readonly(
            "points", [](const SKoPyPlayResult& r) { return r.nPoints; }, "Points the controller took.")
        .def_property_readonly(
            "worst_lateness", [](const SKoPyPlayResult& r) { return r.dWorstLateness; },
            "The worst lateness of a point against its slot, in seconds.")
        .def_property_readonly(
            "late", [](const SKoPyPlayResult& r) { return r.nLate; },
            "How many points were sent later than one period after their slot.")
        .def("__repr__", [](const SKoPyPlayResult& r) {
            // std::to_string prints a double with six decimals, so a worst lateness of 0.0012 s
            // shows as "0.001200 s".
            return "<korobot.PlayResult points " + std::to_string(r.nPoints) + ", worst_lateness " +
                   std::to_string(r.dWorstLateness) + " s, late " + std::to_string(r.nLate) + ">";
        });

    // __iter__ returns the object itself, so two for loops over one iterator share its position: a
    // report taken by the first is not seen by the second.
    py::class_<CKoPyReportIterator>(m, "ReportIterator",
                                    "Reports from Machine.reports, until none comes within its time-out.")
        .def("__iter__", [](py::object self) { return self; }, "The iterator itself.")
        .def("__next__", &CKoPyReportIterator::Next, "The next report; StopIteration when none came in time.");
}

// Binds the device wrappers the machine's query calls return. Getters are bound straight to the
// wrapper's methods; each setter first converts its argument with KoPyArgs, naming it, and only
// then calls the wrapper, so a bad type or value raises before anything reaches the device.
void _DefineDevices(py::module_& m)
{
    // No constructor is bound, so a Joint only comes from the machine's query call. enable and the
    // position, speed and acceleration setters pass their values as converted bools and floats,
    // and the unit follows the motor type that get_properties reports.
    py::class_<CKoPyJoint>(m, "Joint",
                           "A joint of a limb (C++ IKoRobotMovementJoint), from Machine.query_movement_joint.\n\n"
                           "Holds a reference of its own: it stays valid after stop, when its calls raise "
                           "the kit's code. Positions, speeds and accelerations here are the motor's own "
                           "units, degrees or millimetres (per second, per second squared).")
        .def("get_robot_joint_type", &CKoPyJoint::GetRobotJointType,
             "The joint's index within its limb, 1 to 7 (GetRobotJointType).")
        .def("get_name", &CKoPyJoint::GetName, "The joint's name, UTF-8 (GetName).")
        .def("get_version", &CKoPyJoint::GetVersion, "The firmware version text (GetVersion).")
        .def("get_status", &CKoPyJoint::GetStatus, "Reads the motor's status word (GetStatus).")
        .def("get_properties", &CKoPyJoint::GetProperties,
             "(motor_type, limit_min, limit_max) as the controller reported them: motor type 1 rotary "
             "(degrees), 2 linear (millimetres) (GetProperties).")
        .def(
            "enable", [](CKoPyJoint& joint, CBoolArg enable) { joint.Enable(KoPyArgs::Bool(enable, "enable")); },
            "enable"_a, "Writes the enable register (Enable); enable: True or False.")
        .def("is_enable", &CKoPyJoint::IsEnable, "Reads the enable register (IsEnable).")
        .def(
            "set_absolute_position",
            [](CKoPyJoint& joint, CFloatArg position) { joint.SetAbsolutePosition(KoPyArgs::Float(position, "position")); }, "position"_a,
             "Moves to a position, degrees or millimetres (SetAbsolutePosition).")
        .def("get_absolute_position", &CKoPyJoint::GetAbsolutePosition,
             "Reads the position, degrees or millimetres (GetAbsolutePosition).")
        .def(
            "set_relative_position",
            [](CKoPyJoint& joint, CFloatArg distance) { joint.SetRelativePosition(KoPyArgs::Float(distance, "distance")); }, "distance"_a,
             "Moves by a distance (SetRelativePosition).")
        .def(
            "set_speed",
            [](CKoPyJoint& joint, CFloatArg speed) { joint.SetSpeed(KoPyArgs::Float(speed, "speed")); }, "speed"_a, "Sets the speed (SetSpeed).")
        .def("get_speed", &CKoPyJoint::GetSpeed, "Reads the speed (GetSpeed).")
        .def(
            "set_accelerate",
            [](CKoPyJoint& joint, CFloatArg accelerate) { joint.SetAccelerate(KoPyArgs::Float(accelerate, "accelerate")); }, "accelerate"_a, "Sets the acceleration (SetAccelerate).")
        .def("get_accelerate", &CKoPyJoint::GetAccelerate, "Reads the acceleration (GetAccelerate).")
        .def(
            "set_decelerate",
            [](CKoPyJoint& joint, CFloatArg decelerate) { joint.SetDecelerate(KoPyArgs::Float(decelerate, "decelerate")); }, "decelerate"_a, "Sets the deceleration (SetDecelerate).")
        .def("get_decelerate", &CKoPyJoint::GetDecelerate, "Reads the deceleration (GetDecelerate).")
        .def("go_home", &CKoPyJoint::GoHome, "Sends the joint home (GoHome).")
        .def("emergency_stop", &CKoPyJoint::EmergencyStop,
             "The joint's stop: register 9 without data; 0 means only that the controller took it "
             "(EmergencyStop).")
        .def("clear_error_status", &CKoPyJoint::ClearErrorStatus, "Clears the error status (ClearErrorStatus).");

    // Like Joint, a Hand comes only from the machine's query call. Its positions are whole
    // numbers, unlike Joint's floats.
    py::class_<CKoPyHand>(m, "Hand",
                          "A hand (C++ IKoRobotMovementHandDevice), from Machine.query_hand_movement_joint.\n\n"
                          "Holds a reference of its own, like Joint. Positions are the hand's own 16-bit "
                          "units; Machine.set_finger_pos converts finger values into them.")
        .def("get_hand_type", &CKoPyHand::GetHandType, "1 the right hand, 2 the left (GetHandType).")
        .def("get_name", &CKoPyHand::GetName, "The hand's name, UTF-8 (GetName).")
        .def("get_version", &CKoPyHand::GetVersion, "The firmware version text (GetVersion).")
        .def("get_status", &CKoPyHand::GetStatus, "Reads the hand's status word (GetStatus).")
        .def("get_finger_count", &CKoPyHand::GetFingerCount, "The number of fingers (GetFingerCount).")
        .def(
            "enable", [](CKoPyHand& hand, CBoolArg enable) { hand.Enable(KoPyArgs::Bool(enable, "enable")); },
            "enable"_a, "Writes the hand's enable register (Enable); enable: True or False.")
        .def("is_enable", &CKoPyHand::IsEnable, "Reads the hand's enable register (IsEnable).")
        .def(
            "set_absolute_position",
            [](CKoPyHand& hand, CIntsArg positions, CBoolArg wait) {
                // Each position is checked against the signed 16-bit range before the call, so
                // 40000 is refused instead of wrapping to a negative value. wait defaults to True,
                // unlike end_pv's False.
                hand.SetAbsolutePosition(KoPyArgs::Ints(positions, "positions", SHRT_MIN, SHRT_MAX),
                                         KoPyArgs::Bool(wait, "wait"));
            },
            "positions"_a, "wait"_a = true,
             "Sets the seven finger motors' positions, -32768 to 32767 each (SetAbsolutePosition).")
        .def("get_absolute_position", &CKoPyHand::GetAbsolutePosition,
             "Reads the seven finger motors' positions (GetAbsolutePosition).")
        .def("go_home", &CKoPyHand::GoHome, "Sends the hand home (GoHome).")
        .def("emergency_stop", &CKoPyHand::EmergencyStop,
             "The hand's stop: register 9 of motor 8 without data (EmergencyStop).")
        .def("clear_error_status", &CKoPyHand::ClearErrorStatus, "Clears the error status (ClearErrorStatus).");

    // The controller's version code matters beyond this object, because the docstring ties the
    // reading of reports and finger values to it.
    py::class_<CKoPyControl>(m, "ControlDevice",
                             "The motion controller itself (C++ IKoRobotMovementControlDevice), from "
                             "Machine.query_ctrl_movement. Holds a reference of its own, like Joint.")
        .def("get_version_code", &CKoPyControl::GetVersionCode,
             "The controller's version code, which sets how reports and finger values are read "
             "(GetVersionCode).")
        .def("get_version", &CKoPyControl::GetVersion, "The firmware version text (GetVersion).")
        .def("get_status", &CKoPyControl::GetStatus, "Reads the controller's status word (GetStatus).")
        .def(
            "set_callback_interval",
            [](CKoPyControl& control, CIntArg interval) {
                // Checked against the unsigned int range, so -1 is refused rather than turning
                // into 4294967295, and 2**32 is refused rather than wrapping to 0.
                control.SetCallBackInterval(KoPyArgs::Int(interval, "interval", 0, UINT_MAX));
            },
            "interval"_a, "Sets the report interval (SetCallBackInterval), an int from 0 to 2**32 - 1.")
        .def("get_callback_interval", &CKoPyControl::GetCallBackInterval,
             "Reads the report interval (GetCallBackInterval).");
}

// Binds Machine, the object every other call goes through. Limb and hand arguments are always
// checked by KoPyArgs::Limb and KoPyArgs::Hand before the CKoPyMachine method runs, so
// out-of-range numbers never reach the kit. A machine is used as start, then calls, then stop;
// __enter__ and __exit__ tie that to a with block.
void _DefineMachine(py::module_& m)
{
    // custom_type_setup hands the new Python type to KoPyLife::SetUpMachineType before pybind11
    // finishes it, so the life-cycle code can adjust the type itself.
    py::class_<CKoPyMachine>(m, "Machine", py::custom_type_setup(KoPyLife::SetUpMachineType),
                             "The kit's machine application (C++ IKoQMRobotMachineApp).\n\n"
                             "One machine may be started in a process at a time. Every call that waits "
                             "for the controller releases the GIL. Limbs are 1 and 2 the arms, 3 the "
                             "head, 4 the waist, 5 and 6 the legs. A code other than 0 raises "
                             "korobot.Error; bad input raises ValueError or TypeError before anything "
                             "is sent. ``with korobot.Machine() as robot:`` starts on entry and stops on "
                             "exit.")
        .def(py::init([](CIntArg queueSize, py::handle address, py::handle port) {
                 // queue_size is checked to 1 through INT_MAX before it is widened to size_t, so 0
                 // and negative sizes never reach the queue. address and port go through as raw
                 // handles, and the constructor checks them.
                 return new CKoPyMachine(static_cast<size_t>(KoPyArgs::Int(queueSize, "queue_size", 1, INT_MAX)),
                                         address, port);
             }),
             "queue_size"_a = 4096, "address"_a = py::none(), "port"_a = py::none(),
             "Makes the application. queue_size, 1 to 2**31 - 1, bounds the report queue (and the report "
             "callable's queue): when full, the oldest report is dropped and counted. address (dotted IPv4 text, "
             "no host name) and port (1 to 65535, default 8088) name the controller each start "
             "reaches; without them a start reaches what KOROBOT_CONTROLLER_ADDRESS names "
             "(\"192.168.1.10\" or \"192.168.1.10:8088\"), else the address built into the kit, port "
             "8088. A bad address or port raises ValueError here, a bad KOROBOT_CONTROLLER_ADDRESS at "
             "start, before anything is sent.")
        .def(
            "start",
            [](CKoPyMachine& machine, CFloatArg timeout) { machine.Start(*KoPyArgs::Seconds(timeout, "timeout", false)); },
            "timeout"_a = 30.0,
            "Connects, enables every motor of the robot and sets up the limbs and hands (Start). "
            "timeout bounds the whole call, in seconds, 0 or more (infinity: until the controller answers). Ctrl-C ends the wait for the controller. On a "
             "started machine it returns at once, as the kit's Start answers 0 while running. A "
             "failed or interrupted start leaves the kit stopped, unless another start of this machine "
             "brought it up or is still under way. RuntimeError while another Machine is started.")
        .def("stop", &CKoPyMachine::Stop,
             "Ends every motion and stream of this machine first (no further point, EndPV), then ends "
             "waiting calls (the kit's calls raise -7, get_report returns None, reports ends its "
             "iteration), releases the devices and shuts the kit down (Stop). Sends nothing else to the "
             "motors. On a machine that is not started it only ends the waits for reports.")
        .def("__enter__",
             [](py::object self) {
                 // The time-out is fixed at 30 s, the same as start's default. To use another,
                 // call start(timeout) before the with block; the start here then returns at once,
                 // because Start answers 0 on a running machine.
                 self.cast<CKoPyMachine&>().Start(30.0);
                 // The same Python object is returned, so "as robot" names the machine itself and
                 // not a new wrapper.
                 return self;
             },
             "Starts with the default time-out.")
        .def("__exit__",
             [](CKoPyMachine& machine, py::object, py::object, py::object) {
                 // Stop runs on every exit from the block, normal or through an exception, so
                 // streams are ended and the kit is shut down either way.
                 machine.Stop();
                 // Returning false lets an exception raised in the block propagate after the stop
                 // instead of being swallowed.
                 return false;
             },
             "exc_type"_a, "exc_value"_a, "traceback"_a, "Stops, also when the block raised.")
        .def(
            "get_joint_count", [](CKoPyMachine& machine, CIntArg limb) { return machine.GetJointCount(KoPyArgs::Limb(limb)); },
            "limb"_a,
             "The limb's joint count (GetCurPV with a null array); sends nothing.")
        .def(
            "get_cur_pv", [](CKoPyMachine& machine, CIntArg limb) { return machine.GetCurPV(KoPyArgs::Limb(limb)); },
            "limb"_a,
             "Reads every joint of the limb: (positions, velocities), two new numpy.float64 arrays in "
             "radians or metres (per second), joint 1 first (GetCurPV).")
        .def(
            "begin_pv",
            [](CKoPyMachine& machine, CIntArg limb, CIntArg count) {
                // count is checked to a non-negative int, 0 included, before it reaches BeginPV.
                machine.BeginPV(KoPyArgs::Limb(limb), KoPyArgs::Int(count, "count", 0, INT_MAX));
            },
            "limb"_a, "count"_a,
            "Opens the limb's trajectory stream; count, 0 to 2**31 - 1, is the points about to come (BeginPV).")
        .def(
            "push_pv",
            [](CKoPyMachine& machine, CIntArg limb, CIntArg value, CValuesArg positions,
               COptionalValuesArg velocities, COptionalValuesArg accelerations, CBoolArg raw) {
                // value is checked over the full unsigned 64-bit range. The position, velocity and
                // acceleration handles are converted inside PushPV, where raw decides whether they
                // are converted or sent as they are.
                machine.PushPV(KoPyArgs::Limb(limb), KoPyArgs::UInt64(value, "value"), positions, velocities,
                               accelerations, KoPyArgs::Bool(raw, "raw"));
            },
            "limb"_a, "value"_a, "positions"_a, "velocities"_a = py::none(), "accelerations"_a = py::none(),
            "raw"_a = false,
            "Sends one point of joints 1 to len(positions) and waits until the controller took it "
            "(PushPV). value: 64 bits of yours (an int, 0 to 2**64 - 1), sent with the point. A left-out velocity or "
             "acceleration is zeros. raw: the values already are degrees or millimetres.")
        .def(
            "end_pv",
            [](CKoPyMachine& machine, CIntArg limb, CBoolArg wait) {
                // wait defaults to False here, unlike the hand and finger calls, so by default
                // end_pv does not ask for the end signal.
                machine.EndPV(KoPyArgs::Limb(limb), KoPyArgs::Bool(wait, "wait"));
            },
            "limb"_a, "wait"_a = false,
             "Closes the limb's stream (EndPV); wait asks the controller to signal the trajectory's end.")
        .def(
            "set_finger_pos",
            [](CKoPyMachine& machine, CBoolArg left, CValuesArg values, CBoolArg wait) {
                // left is taken as a strict bool, so passing a hand number fails the conversion
                // instead of picking a hand.
                machine.SetFingerPos(KoPyArgs::Bool(left, "left"), values, KoPyArgs::Bool(wait, "wait"));
            },
            "left"_a, "values"_a, "wait"_a = true,
            "Sets a hand's seven finger values (SetFingerPos); left: True the left hand (2), False the right "
            "(1); a hand number is refused, as it would pick the other hand.")
        .def(
            "get_finger_pos",
            [](CKoPyMachine& machine, CBoolArg left) { return machine.GetFingerPos(KoPyArgs::Bool(left, "left")); },
            "left"_a,
             "Reads a hand's seven finger values as numpy.float64 (GetFingerPos); a value the kit "
             "leaves unwritten reads NaN.")
        .def(
            "emergency_stop", [](CKoPyMachine& machine, CIntArg limb) { machine.EmergencyStop(KoPyArgs::Limb(limb)); },
            "limb"_a,
             "The limb's stop through the movement library's factory, as the README's stop code "
             "(IKoRobotMovementLimbs::EmergencyStop). A motion or stream on the limb ends first (EndPV). "
             "The kit keeps no stopped state.")
        .def(
            "emergency_stop_joint",
            [](CKoPyMachine& machine, CIntArg limb, CIntArg joint) {
                // The limb is checked to 1 through 6 and the joint only to a byte; a joint past
                // the limb's count is left to the kit's call.
                machine.EmergencyStopJoint(KoPyArgs::Limb(limb), _Joint(joint));
            },
            "limb"_a, "joint"_a,
             "A joint's stop (QueryMovementJoint, then the joint's EmergencyStop). A motion or stream on "
             "the limb ends first (EndPV).")
        .def(
            "emergency_stop_hand",
            [](CKoPyMachine& machine, CIntArg hand) { machine.EmergencyStopHand(KoPyArgs::Hand(hand)); }, "hand"_a,
             "A hand's stop, hand 1 right or 2 left (the hand's EmergencyStop). A motion or stream on the "
             "arm that carries it (hand 1 on arm 1, hand 2 on arm 2) ends first (EndPV).")
        .def("query_ctrl_movement", &CKoPyMachine::QueryCtrlMovement,
             "The control device, or None (QueryCtrlMovement).")
        .def(
            "query_movement_joint",
            [](CKoPyMachine& machine, CIntArg limb, CIntArg joint) {
                // Uses the same checks as emergency_stop_joint. A joint number inside the byte
                // range but past the limb's count gives None, not an exception.
                return machine.QueryMovementJoint(KoPyArgs::Limb(limb), _Joint(joint));
            },
            "limb"_a, "joint"_a,
             "Joint 1 to the joint count of a limb, or None for a joint the limb does not have "
             "(QueryMovementJoint).")
        .def(
            "query_hand_movement_joint",
            [](CKoPyMachine& machine, CIntArg hand) { return machine.QueryHandMovementJoint(KoPyArgs::Hand(hand)); },
            "hand"_a,
             "Hand 1 (right) or 2 (left); None before start and after stop (QueryHandMovementJoint).")
        .def(
            "latest", [](CKoPyMachine& machine, CIntArg limb) { return machine.Latest(KoPyArgs::Limb(limb)); }, "limb"_a,
             "The limb's last joint-position report as a Report, or None before the first.")
        .def(
            "get_report",
            [](CKoPyMachine& machine, COptionalFloatArg timeout) {
                // The third argument true lets None through as a wait without end, while start
                // passes false and so dereferences a value that is always there.
                return machine.GetReport(KoPyArgs::Seconds(timeout, "timeout", true));
            },
            "timeout"_a = py::none(),
            "Takes the oldest report from the queue, waiting up to timeout seconds, 0 or more (None or "
            "infinity: until one comes; Ctrl-C ends the wait); None when none came, or when a stop came "
            "meanwhile. After a stop, and before the next start, it hands out what the queue still holds "
            "and then returns None at once.")
        .def(
            "reports",
            [](py::object self, COptionalFloatArg timeout) {
                // The iterator keeps the Python machine object, so the machine stays alive while a
                // loop runs. The time-out is converted once here and then governs each __next__.
                return CKoPyReportIterator(self, KoPyArgs::Seconds(timeout, "timeout", true));
            },
            "timeout"_a = 1.0,
            "Iterates the queue's reports until none comes within timeout seconds, 0 or more (None: "
            "without end), or until a stop.")
        .def_property_readonly("dropped", &CKoPyMachine::Dropped,
                               "Reports the queue dropped, oldest first, because it was full.")
        .def_property_readonly("callback_dropped", &CKoPyMachine::CallbackDropped,
                               "Reports the report callable's queue dropped because it was full.")
        .def_property_readonly("queue_size", &CKoPyMachine::QueueSize, "The bound of each report queue.")
        .def("on_report", &CKoPyMachine::OnReport, "callable"_a, "on_error"_a = py::none(),
             "Hands every report to callable(report) on a thread of the module's own, never on the "
             "kit's (None takes it away; once this returns the old one is not called again). What it "
             "raises goes to on_error(exception), or, without one, is raised once by the next call of this "
             "machine as korobot.CallbackError, whose __cause__ is the original with the callable's "
             "traceback.");
}

}  // namespace

// Builds the extension module in a fixed order: numpy first, then the error types, the report
// types, the devices, Machine and the motion bindings, then the module-level functions, and last
// the exit and fork hooks.
PYBIND11_MODULE(_korobot, m)
{
    m.doc() = "The KoRobot kit from Python: drive the humanoid robot over the kit's machine application.";
    // pybind11 looks numpy up once, in a function-local static, and imports
    // it there: the first calls of several threads at once would deadlock
    // on that static's guard and the GIL. Done here, on the importing thread.
    (void)py::dtype::of<double>();
    // Adds korobot.Error and its related types to the module, and the machine's docstrings name
    // these types.
    KoPyErrors::Define(m);
    _DefineReports(m);
    _DefineDevices(m);
    _DefineMachine(m);
    KoPyMotion::Define(m);

    // Returns None instead of an empty string: KitText answers "" both for a code the kit does not
    // know and while no machine is started.
    m.def(
        "get_error_code",
        [](CIntArg code) -> std::optional<std::string> {
            const std::string strText = KoPyErrors::KitText(_Code(code));
            // The empty text is the only sign that no text exists, so it becomes None here and is
            // not returned as "".
            if (strText.empty())
                return std::nullopt;
            return strText;
        },
        "code"_a,
        "The kit's own text for a code (KoQMRobotMovementGetErrorCode); None for a code it does not know "
        "and while no machine is started.");
    // Unlike get_error_code, this always returns a string, the same one korobot.Error would carry
    // for that code.
    m.def(
        "error_text", [](CIntArg code) { return KoPyErrors::Text(_Code(code)); }, "code"_a,
          "The text korobot.Error carries for a code: the kit's text, its English and what the code means.");
    m.def(
        "enable_debug_mode",
        [](CBoolArg enable) {
            // The argument is converted before the kit check, so a wrong type raises TypeError
            // whether or not the kit is available.
            const bool bEnable = KoPyArgs::Bool(enable, "enable");
            KoPyLife::CheckKit();
            // The GIL is released only for the kit call, after every step that touches Python
            // objects; it is taken back when release goes out of scope.
            CKoPyGilRelease release;
            KoRobotMovementEnableDebugMode(bEnable);
        },
        "enable"_a, "Switches the kit's request log on standard error on or off (KoRobotMovementEnableDebugMode).");

    // Stops a started machine while the interpreter can still run the
    // module's threads to their end.
    py::module_::import("atexit").attr("register")(py::cpp_function([] { CKoPyMachine::ShutdownAll(); }));
    // Registered after the atexit hook, so both the interpreter's exit and a fork in this process
    // go through KoPyLife's handling.
    KoPyLife::RegisterForkHooks();
}
