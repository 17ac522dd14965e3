#pragma once

#include <atomic>
#include <map>

#include "IKoRobotMovementSysCallBack.h"
#include "KoRobotLock.h"
#include "KoRobotMovementErrorInfo.h"

class IKoRobotEvent;
class IKoRobotMemoryBlockPool;
class IKoRobotThread;
class IKoRobotMovementFactory;
class IKoRobotMovementUpdate;
class IKoRobotMovementHead;
class IKoRobotMovementWaist;
class IKoRobotMovementArm;
class IKoRobotMovementLeg;
class IKoRobotMovementHandDevice;
class IKoRobotMovementControlDevice;
class CKoRobotMovementTCPExecutor;

// The running movement library: its system thread connects to the
// controller, creates every device, tells the host and then watches the
// connection, reconnecting while it is down.
class CKoRobotMovementApplication
{
public:
    CKoRobotMovementApplication();
    ~CKoRobotMovementApplication();
    CKoRobotMovementApplication(const CKoRobotMovementApplication&) = delete;
    CKoRobotMovementApplication& operator=(const CKoRobotMovementApplication&) = delete;

    bool StartApp();
    bool StopApp();

    // Null removes the callback. Once this returns, a callback that was
    // replaced or removed is not called again.
    void RegisterCB(IKoRobotMovementSysCallBack* pCallBack);
    bool QueryFactory(IKoRobotMovementFactory** ppFactory);
    // szText: 128 bytes; false and szText untouched for an unknown code.
    bool QueryErrString(int nCode, char* szText);

private:
    void _OnSystemProc(IKoRobotEvent* pStopEvent);
    bool _OnCreateMovement(IKoRobotEvent* pStopEvent);
    void _ReportStatus(EKoRobotMovementSysStatus eStatus);

    IKoRobotMemoryBlockPool* m_pPool;
    CKoRobotMovementTCPExecutor* m_pExecutor;
    IKoRobotThread* m_pThread;
    IKoRobotMovementFactory* m_pFactory;
    IKoRobotMovementUpdate* m_pUpdate;
    IKoRobotMovementHead* m_pHead;
    IKoRobotMovementWaist* m_pWaist;
    IKoRobotMovementArm* m_pArm2;
    IKoRobotMovementArm* m_pArm1;
    IKoRobotMovementLeg* m_pLeg5;
    IKoRobotMovementLeg* m_pLeg6;
    IKoRobotMovementHandDevice* m_pHand2;
    IKoRobotMovementHandDevice* m_pHand1;
    IKoRobotMovementControlDevice* m_pControl;
    IKoRobotMovementSysCallBack* m_pSysCallBack;
    std::atomic<bool> m_bCreated;
    std::map<int, const SKoRobotMovementErrorInfo*> m_mapErrorInfo;
    bool m_bStarted;  // StartApp ran and StopApp has not undone it yet

    // Held while the host's status callback is read and called, and while it
    // is replaced: a callback is never called after it was removed, and one
    // registered while the devices are being reported hears 2 exactly once.
    // Recursive so that a callback may replace itself.
    CKoRobotRecursiveLock m_mutexCallBack;
    // The connection state last reported to the host (system thread only).
    bool m_bLastConnected;
    // Guards publishing the executor against StopApp closing it: the system
    // thread creates it, StopApp must reach it while that thread is still
    // inside a request, and an executor made after StopApp began is closed
    // the moment it appears.
    CKoRobotLock m_mutexExecutor;
    bool m_bClosing;
    // A host may ask for the factory on any thread while StopApp releases it.
    CKoRobotLock m_mutexFactory;
};
