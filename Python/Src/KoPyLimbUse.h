#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "IKoQMRobotMachineApp.h"

// Why a motion or stream was asked to end before its last point.
enum class EKoPyEnd
{
    None,
    Own,            // Motion.stop()
    Interrupt,      // Ctrl-C in the call that waited for it
    Stop,           // Machine.stop()
    EmergencyStop,  // emergency_stop or emergency_stop_joint of one of its limbs
    Release,        // its Machine was released
    Exit            // the interpreter's exit
};

// One motion's or stream's hold on its limbs, from before its BeginPV until
// after its EndPV: while it lasts no other motion or stream may take those
// limbs, and whatever stops the robot ends it through here first. Holds no
// Python object: the pacing thread, which never takes the GIL, shares it.
//
// How it ends: Cancel says why and wakes the pacing thread at once (it does
// not wait for its next slot); SendEnd sends EndPV on every limb whose
// BeginPV answered 0, once, whoever comes first; Finish frees the limbs and
// wakes whoever waits for the end. A stream is closed by whoever cancels it,
// unless a push is under way: then the pushing thread closes it once its
// point is answered, so that no point follows the EndPV.
class CKoPyLimbUse : public std::enable_shared_from_this<CKoPyLimbUse>
{
public:
    using Clock = std::chrono::steady_clock;

    // How long whatever stops a motion or stream (a stop, an emergency
    // stop, Ctrl-C, Motion.stop) waits for its EndPV before it goes on. On
    // loopback that takes well under a millisecond; a point the controller
    // does not answer would take 5 s, and its EndPV 5 s more, and a stop
    // must not wait for that: the motion's own thread sends the EndPV then,
    // and the limbs stay held until it went out.
    static constexpr std::chrono::milliseconds c_tEndBound{200};

    CKoPyLimbUse(const void* pMachine, IKoQMRobotMachineApp* pApp, std::vector<unsigned char> vetLimbs, bool bStream);
    CKoPyLimbUse(const CKoPyLimbUse&) = delete;
    CKoPyLimbUse& operator=(const CKoPyLimbUse&) = delete;

    // Takes the limbs, or raises RuntimeError naming a limb that a motion or
    // stream holds. With the GIL held.
    static std::shared_ptr<CKoPyLimbUse> Take(const void* pMachine, IKoQMRobotMachineApp* pApp,
                                              std::vector<unsigned char> vetLimbs, bool bStream);
    // Ends every motion and stream of a machine (null: of every machine)
    // and waits, for a short bound, until each has sent its EndPV. Called
    // with the GIL held, which it lets go of while it waits. The bound: a
    // point in flight may wait 5 s for the controller, and only the kit's
    // Stop, which must not wait for that, ends it.
    static void EndMachine(const void* pMachine, EKoPyEnd eWhy);
    // The same for whatever holds one limb, before an emergency stop of it.
    static void EndLimb(unsigned char byLimb);

    const void* Machine() const { return m_pMachine; }
    const std::vector<unsigned char>& Limbs() const { return m_vetLimbs; }
    IKoQMRobotMachineApp* App() const { return m_pApp; }
    // Made in this process, not inherited through fork.
    bool Here() const;

    // BeginPV answered 0 on the first nLimbs limbs.
    void Opened(size_t nLimbs);
    void Cancel(EKoPyEnd eWhy, int nLimb = 0);
    EKoPyEnd Why() const;
    // Why it ended, for the note on what it raised ("Machine.stop() ended it").
    std::string WhyText() const;
    // The pacing thread: sleeps until tSlot; true when asked to end.
    bool WaitSlot(Clock::time_point tSlot);
    // A stream's push: false once it was asked to end (nothing may go out).
    bool BeginPush();
    // true: it was asked to end meanwhile, and the caller closes it.
    bool EndPush();
    // EndPV on each opened limb, first failing code in nCode; false when
    // another thread sends (or sent) them. Without the GIL.
    bool SendEnd(int& nCode);
    void Finish();
    // SendEnd, then Finish if this call sent. Without the GIL.
    bool Close(int& nCode);
    bool WaitFinished(Clock::time_point tUntil);
    bool Finished() const;

private:
    const void* m_pMachine;
    IKoQMRobotMachineApp* m_pApp;
    const std::vector<unsigned char> m_vetLimbs;
    const bool m_bStream;
    const pid_t m_nPid;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    // Under m_mutex:
    EKoPyEnd m_eWhy;
    int m_nWhyLimb;
    size_t m_nOpened;
    int m_nPushing;
    bool m_bEnding;  // SendEnd taken
    bool m_bFinished;
};
