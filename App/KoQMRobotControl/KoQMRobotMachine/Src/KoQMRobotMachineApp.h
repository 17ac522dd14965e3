#pragma once

#include <atomic>
#include <vector>

#include "IKoQMRobotMachineApp.h"
#include "IKoRobotMovementFactory.h"
#include "IKoRobotMovementSysCallBack.h"
#include "KoQMRobotMachineRunner.h"
#include "KoRobotLock.h"

// The machine application: starts the movement library, keeps one runner
// per limb and both hands, converts finger values and passes every limb's
// joint positions to the host's callback.
//
// Threads: host threads make the interface calls, several at once and one
// of them possibly Stop; the movement system thread reports status and,
// after a reconnect, re-enables hands and limbs; the receive thread delivers
// joint positions. Set-up, Stop and the re-enable share m_mutexDevice. Host
// calls pass a gate that Stop closes and drains before anything they use is
// released; Stop shuts the movement library down first, so that requests
// the gated calls are waiting on end at once instead of holding Stop up.
// The report path never takes either: it reaches a runner only while
// registered on that runner's limb, and the limb's listener lock orders it
// against Start (runner made before registering) and Stop (unregistered
// before deleting).
class CKoQMRobotMachineApp : public IKoQMRobotMachineApp,
                             public IKoRobotMovementSysCallBack,
                             public IKoRobotMovementLimbsDataListener
{
public:
    static constexpr unsigned char c_byRunnerCount = 7;
    static constexpr double c_dFingerScale = 20.0;
    static constexpr double c_dThumbScale = 400.0 / 9.0;
    static constexpr double c_dFingerScaleCoded = 3200.0 / 9.0;
    static constexpr double c_dThumbScaleCoded = 200.0;

    static bool CreateInstance(IKoQMRobotMachineApp** ppApp);
    ~CKoQMRobotMachineApp() override;

    // IKoQMRobotMachineApp
    int Start(unsigned int nTimeOutMs) override;
    int Stop() override;
    int BeginPV(unsigned char byLimbsType, int nCount) override;
    int PushPV(unsigned char byLimbsType, unsigned long long nValue, SKoQMRobotJointTrajectoryPoint* pPoints,
               unsigned int nCount, bool bRaw) override;
    int EndPV(unsigned char byLimbsType, bool bWait) override;
    int GetCurPV(unsigned char byLimbsType, SKoQMRobotJointTrajectoryPoint* pPoints, unsigned int& nCount) override;
    int SetFingerPos(bool bLeft, double* pValues, bool bWait) override;
    int GetFingerPos(bool bLeft, double* pValues) override;
    int QueryCtrlMovement(IKoRobotMovementControlDevice** ppControl) override;
    int QueryMovementJoint(unsigned char byLimbsType, unsigned char byJoint, IKoRobotMovementJoint** ppJoint) override;
    int QueryHandMovementJoint(unsigned char byHandType, IKoRobotMovementHandDevice** ppHand) override;
    void RegisterCB(IKoQMRobotMachineAppCB* pCallBack) override;

    // IKoRobotMovementSysCallBack
    void OnDeviceStatusChange(EKoRobotMovementSysStatus eStatus) override;

    // IKoRobotMovementLimbsDataListener
    void OnOutputJointPos(IKoRobotMovementLimbs* pLimbs, SKoRobotMovementPV* pData, unsigned int nCount) override;
    void OnStatusChange(IKoRobotMovementLimbs* pLimbs, unsigned int nStatus) override;
    void OnOutputWorkData(IKoRobotMovementLimbs* pLimbs, const SKoRobotMotorWorkData* pData,
                          unsigned int nCount) override;
    void OnJointAlarm(IKoRobotMovementLimbs* pLimbs, const SKoRobotMotorAlarmData* pData,
                      unsigned int nCount) override;

    // Finger conversions (seven values to seven hand positions and back);
    // bCoded: the controller reports a version code (tenth mode).
    static int ValuesToPositions(const double* pValues, bool bCoded, double dFingerScale, double dThumbScale,
                                 short* pPositions);
    static void PositionsToValues(const short* pPositions, bool bCoded, double dFingerScale, double dThumbScale,
                                  double* pValues);

private:
    CKoQMRobotMachineApp();
    bool _Init();
    // 0, or the first failing set-up step's code.
    int _InitRunner();
    void _ReleaseDevices();
    // Closes the gate, shuts the movement library down, waits for the calls
    // inside and releases every device.
    void _Shutdown();
    bool _EnterCall();
    void _LeaveCall();
    // Runs fn inside the gate; -16 when the gate is closed.
    template <typename F>
    int _Gated(F fn)
    {
        if (!_EnterCall())
            return -16;
        const int nResult = fn();
        _LeaveCall();
        return nResult;
    }
    CKoQMRobotMachineRunner* _Runner(unsigned char byLimbsType) const;
    IKoRobotMovementHandDevice* _Hand(bool bLeft) const { return bLeft ? m_pHand2 : m_pHand1; }
    int _VersionCode() const;

    std::atomic<bool> m_bReady;
    IKoRobotMovementFactory* m_pFactory;
    IKoQMRobotMachineAppCB* m_pHostCallBack;
    IKoRobotMovementControlDevice* m_pControl;
    std::vector<CKoQMRobotMachineRunner*> m_vetRunner;  // index = limb type, entry 0 unused
    IKoRobotMovementHandDevice* m_pHand2;
    IKoRobotMovementHandDevice* m_pHand1;
    double m_dFingerScale;
    double m_dThumbScale;
    CKoRobotLock m_mutexDevice;

    // Start and Stop one at a time.
    CKoRobotLock m_mutexLife;
    // The host-call gate: open only while the devices are set up.
    CKoRobotLock m_mutexGate;
    CKoRobotCondition m_cvGate;
    bool m_bGateOpen;
    unsigned int m_nCallsInside;
    // Held while the host callback is read and called, and while it is
    // replaced, so that a replaced callback is never called once RegisterCB
    // has returned. Recursive: the callback may call RegisterCB itself.
    CKoRobotRecursiveLock m_mutexHostCallBack;
};
