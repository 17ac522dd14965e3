#pragma once

#include <cstddef>

#include "IKoRobotMovementControlDevice.h"
#include "IKoRobotMovementHandDevice.h"
#include "IKoRobotMovementJoint.h"
#include "IKoRobotMovementLimbs.h"

// One joint's value at the machine application's interface: radians for a
// rotary joint, metres for a linear one, and their per-second forms. Arrays
// hold one entry per joint, joint 1 first.
struct SKoQMRobotJointTrajectoryPoint
{
    double dPosition;
    double dVelocity;
    double dAcceleration;
    double dReserved;  // neither read nor written by the library
};
static_assert(sizeof(SKoQMRobotJointTrajectoryPoint) == 32, "trajectory point layout");
static_assert(offsetof(SKoQMRobotJointTrajectoryPoint, dVelocity) == 8, "trajectory point layout");
static_assert(offsetof(SKoQMRobotJointTrajectoryPoint, dAcceleration) == 16, "trajectory point layout");
static_assert(offsetof(SKoQMRobotJointTrajectoryPoint, dReserved) == 24, "trajectory point layout");

// Implemented by the host. Called on the connection's receive thread with one
// limb's joint positions and velocities in radians or metres (per second),
// once per limb for every report, reports in the order they arrived; the
// limbs' order within one report is not fixed (it follows where the
// movement library's limb objects lie in memory), so tell them by the type.
// It must not call operations that wait for the controller's answer.
class IKoQMRobotMachineAppCB
{
public:
    virtual void OnOutputJointPos(unsigned char byLimbsType, SKoRobotMovementPV* pData, unsigned int nCount) = 0;

protected:
    ~IKoQMRobotMachineAppCB() {}
};

// The machine application. Not counted: it lives until the process ends and
// the host never deletes it. Any call may run on any host thread, also while
// another thread calls Stop. Stop also works from the host's own static
// destructors, even those that run after the kit's (a host that loaded the
// library with dlopen).
//
// Limb types (byLimbsType): 1 and 2 the arms, 3 the head, 4 the waist, 5 and
// 6 the legs. The protocol fixes the kind of limb, not its side: which arm
// is 1 and which leg is 5 is the controller's numbering, and nothing the kit
// reads tells it (README, "Which limb is which", shows how to find out
// before streaming). Hands are fixed: 1 the right hand, 2 the left hand.
// Joints are numbered from 1 within their limb; ask GetCurPV with a null
// array and count 0 for a limb's joint count (it depends on the
// controller).
//
// What the kit does to the motors:
// - Start enables every motor: it writes 1 to the enable register of every
//   joint of every limb and of both hands. What an enabled motor does is
//   the robot's. A Start that fails leaves enabled what it enabled.
// - After a lost connection comes back, the kit enables them all again by
//   itself, on its own thread, with no call from the host. It does so from
//   the movement library's one status callback, which Start takes: a host
//   that registers its own there (KoCreateRobotRegisterSysCB), or a null
//   one, ends the re-enabling until the next Start. Such a host learns of a
//   lost connection from its calls, which answer -7 while it is down.
// - Stop, a lost connection and a host that exits send nothing to the
//   motors: no disable and no stop. What the robot then does with enabled
//   motors, an open stream or the last point is the controller's.
// - Nothing checks a joint's range, step, speed or acceleration: every
//   finite value goes out as given. Keeping within the robot's limits is the
//   host's job; QueryMovementJoint, then the joint's GetProperties, gives
//   the limit range the controller reported (degrees or millimetres).
// - This interface has no call that stops motion: a limb's, joint's or
//   hand's own EmergencyStop does (the limb from the movement library's
//   factory, KoCreateRobotMovementFactory). The kit keeps no stopped state.
//
// Results are codes of the movement library's table; KoQMRobotMovementGetErrorCode
// (KoRobotMovement.h) gives their texts. The table is shared with the
// movement library, so a text may read more narrowly than the code's meaning
// here: -16 means "the device is not there" in this interface (before Start,
// after Stop, or not created by the controller), while its text reads
// "null pointer argument" ("参数为空指针"). The codes and what they mean
// here:
//     0     success;
//    -2     a point count of 0 or above the limb's joint count (PushPV);
//    -6     the controller did not answer a request within 5 s; every
//           "working" notice the controller sends for that request gives it
//           5 s again;
//    -7     the connection was lost, or Stop ran on another thread, while
//           the call was waiting (it ends at once);
//    -9     no memory for the request;
//   -12     the controller's answer was too short (shorter than its result
//           code, or than the values asked for);
//   -16     the device is not there: before Start has returned 0, after
//           Stop, a limb type other than 1 to 6 (BeginPV, PushPV, EndPV,
//           GetCurPV), a hand type other than 1 and 2, or a hand the
//           movement library did not create;
//   -17     a null array or out-pointer where one is needed, or
//           QueryMovementJoint for a limb type other than 1 to 6 (its text,
//           "the value written differs from the value read back", does not
//           fit these);
//   -18     a value that is NaN or infinite (or, after the unit conversion,
//           too large for a float): nothing is sent. It is no range check,
//           whatever its text ("out of range") says. Start, at once, when
//           the controller's address named at run time is refused
//           (KoRobotMovementSetControllerAddress, KoRobotMovement.h);
//   -20     Profile.ini restricts the motors and does not list the one the
//           call addresses (limb commands address motor 255 of the limb's
//           group, hand commands motor 8); Start, when the list leaves out
//           a hand or a limb's last joint;
//  -1000    Start's time-out ran out;
//   other   the controller's own result code, passed through unchanged.
class IKoQMRobotMachineApp
{
public:
    // Starts the movement library, waits for the controller and sets up the
    // limbs and hands, enabling every joint and both hands (see above).
    // nTimeOutMs bounds the whole call, set-up included.
    // 0: ready. -1000: the time-out ran out first; without a controller the
    // call waits the whole time-out. A set-up request that fails answers its
    // code (-6, -7, -12, -20, the controller's code); -16 when the movement
    // library hands out no factory; -9 when no watch thread can be started;
    // -18 at once, with nothing sent, when KOROBOT_CONTROLLER_ADDRESS holds
    // no dotted IPv4 address with a port of 1 to 65535.
    // On every failure the devices are released as by Stop. A second Start
    // while running answers 0 at once, and makes the application the
    // movement library's status callback again.
    // Start reads Profile.ini (the motors the kit may address; on Windows
    // also the controller's address and port) from the host's current
    // working directory on Linux and from the host executable's folder on
    // Windows. Without the file every motor may be addressed; the Linux
    // build connects to the address compiled into it, on port 8088. A list
    // without a hand or a limb's last joint fails Start with -20, after every
    // other motor was enabled; with a list without another joint, Start
    // answers 0 and the kit never enables that joint (README, "Profile.ini").
    virtual int Start(unsigned int nTimeOutMs) = 0;
    // Releases every device and shuts the movement library down; always 0.
    // Sends nothing to the motors: they stay enabled, and the controller
    // decides what an open stream does. Calls waiting on other threads end
    // at once with -7, later calls answer -16; returns within about a
    // second whatever the controller does.
    virtual int Stop() = 0;
    // Opens a trajectory stream of the limb. nCount: the number of PushPV
    // calls (points) the host is about to send; it goes to the controller as
    // a signed 32-bit number and the kit checks it against nothing. Waits
    // for the controller's answer. Codes: 0, -16, -6, -7, -9, -12, -20, the
    // controller's code.
    virtual int BeginPV(unsigned char byLimbsType, int nCount) = 0;
    // Sends one trajectory point of the limb: pPoints holds nCount entries,
    // one per joint, joint 1 first (1 <= nCount <= joint count), and the
    // point carries joints 1 to nCount only: to move joint k, send joints 1
    // to k, the others at the positions GetCurPV read. The points go to the
    // limb's register 201; whether the controller takes them as absolute
    // positions (those GetCurPV reads) or as steps is its own. No value is
    // checked against a joint's range.
    //  nValue: a 64-bit value of the caller's choosing, copied unchanged to
    //          the head of the points command; the kit neither reads nor
    //          checks it (the demo sends the point's index).
    //  bRaw:   false: dPosition, dVelocity and dAcceleration are in radians
    //          (rotary joints) or metres (linear joints), per second and per
    //          second squared, and are converted to the controller's units;
    //          true: they already are in the controller's units and go out
    //          unscaled: degrees (per second, per second squared) for rotary
    //          joints, millimetres for linear ones. A joint whose motor type
    //          is unknown goes out unscaled either way. Values are sent as
    //          single-precision floats; dReserved is not read.
    // Waits for the controller's answer. Codes: 0 (the controller took the
    // point), -16, -2, -17, -18, -6, -7, -9, -12, -20, the controller's
    // code.
    virtual int PushPV(unsigned char byLimbsType, unsigned long long nValue, SKoQMRobotJointTrajectoryPoint* pPoints,
                       unsigned int nCount, bool bRaw) = 0;
    // Closes the limb's trajectory stream. bWait true: the end command asks
    // the controller to signal the end of the trajectory (end value 1);
    // false: it does not (end value 0). The limb's own setting, which shapes
    // BeginPV, is left as it was. The call waits for the controller's answer
    // to the end command either way: a controller that sends working notices
    // while it runs the trajectory keeps the call waiting until its answer,
    // or 5 s past the last notice. Codes: 0, -16, -6, -7, -9, -12, -20, the
    // controller's code.
    virtual int EndPV(unsigned char byLimbsType, bool bWait) = 0;
    // Reads the joints' current positions and speeds in radians or metres
    // (per second) into dPosition and dVelocity of pPoints, joint 1 first;
    // dAcceleration and dReserved are not written. nCount: the array's size
    // in, the limb's joint count out (also when the array was smaller). A
    // null array with nCount 0 only asks for the count (0); a null array
    // with another count answers -17. A shorter array gets joints 1 to
    // nCount only, which is no failure. All reads go out before the first
    // answer is awaited, so the call waits about one time-out at most.
    // Codes: 0, -16, -17, -9, or the first failing read's code (-6, -7, -12,
    // -20, the controller's code); what was read is still filled in, and a
    // failed read gives 0.
    virtual int GetCurPV(unsigned char byLimbsType, SKoQMRobotJointTrajectoryPoint* pPoints, unsigned int& nCount) = 0;
    // Sets the seven finger motors of a hand. bLeft: true the left hand (2),
    // false the right hand (1). pValues: seven values, finger id 1 first.
    // How they become the hand's positions depends on the controller (the
    // control device's GetVersionCode, asked at each call); what a position
    // means, and so which end of a range is open, is the hand's own: the
    // protocol does not say.
    //  - version code 0 (round(x) below is x + 0.5 cut toward zero): values
    //    1 to 5 (the fingers) run from 0 to 90: position = 1800 -
    //    round(value x 20), clamped to 0..1800, so a value below 0 acts as 0
    //    and one above 90 as 90. Value 0 (the thumb) also runs from 0 to 90:
    //    position = round(value x 400 / 9) - 2000, i.e. -2000 to 2000, and
    //    is not clamped there: beyond 0..90 the position goes on until the
    //    signed 16-bit range (-32768..32767) holds it. Value 6 is not used
    //    (the seventh motor is sent position 0).
    //  - any other version code: all seven values go out as position =
    //    value x 10, cut toward zero (so a value carries one decimal), held
    //    within -32768..32767, i.e. values -3276.8 .. 3276.7. The simulated
    //    controller (version code 1) moves no finger: it keeps the positions
    //    as written and reads them back.
    // Infinite values are held at the ends like any other; a NaN value
    // answers -18 and nothing is sent. bWait true waits for the controller's
    // answer; false does not: it answers 0 once the request is sent (or the
    // answer's code if that came within a millisecond), so a refusal by the
    // controller mostly goes unreported. Codes: 0, -16, -17, -18, -6 and
    // -12 (bWait only), -7, -9, -20, the controller's code.
    virtual int SetFingerPos(bool bLeft, double* pValues, bool bWait) = 0;
    // Reads the seven finger positions of a hand into pValues in the units
    // of SetFingerPos (with version code 0, value 6 is not written). On a
    // failure pValues is left as it was. Codes: 0, -16, -17, -6, -7, -9,
    // -12, -20, the controller's code.
    virtual int GetFingerPos(bool bLeft, double* pValues) = 0;
    // Hands out the control device (possibly null) without a reference: do
    // not release it; it is valid until Stop. Codes: 0, -16, -17.
    virtual int QueryCtrlMovement(IKoRobotMovementControlDevice** ppControl) = 0;
    // Hands out joint byJoint (1..joint count) of a limb with a reference for
    // the caller; 0 with a null joint for an index the limb does not have.
    // Codes: 0, -16 (before Start, after Stop), -17 (a null out-pointer, or
    // a limb type other than 1 to 6, or a limb without joints).
    virtual int QueryMovementJoint(unsigned char byLimbsType, unsigned char byJoint, IKoRobotMovementJoint** ppJoint) = 0;
    // Hands out hand 1 (right) or 2 (left) without a reference: do not
    // release it; it is valid until Stop. Before Start and after Stop the
    // call stores null and answers 0. Codes: 0, -16 (another hand type),
    // -17 (a null out-pointer).
    virtual int QueryHandMovementJoint(unsigned char byHandType, IKoRobotMovementHandDevice** ppHand) = 0;
    // Null switches the callback off. Once this returns, the previous
    // callback is never called again (a call in progress on the receive
    // thread is waited for, unless this runs inside the callback itself).
    virtual void RegisterCB(IKoQMRobotMachineAppCB* pCallBack) = 0;

protected:
    ~IKoQMRobotMachineApp() {}
};
