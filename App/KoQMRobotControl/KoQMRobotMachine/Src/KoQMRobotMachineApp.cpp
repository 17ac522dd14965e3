#include "KoQMRobotMachineApp.h"

#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include "IKoUnknown.h"
#include "KoRobotMovement.h"

namespace
{

const int c_nFingerValues = 7;
const double c_dThumbOffset = 2000.0;
const double c_dFingerTop = 1800.0;

// Every hand position is a signed 16-bit value: a finger value that scales
// beyond it is held at the nearest end rather than wrapped.
short _Saturate16(double dValue)
{
    if (dValue >= 32767.0)
        return 32767;
    if (dValue <= -32768.0)
        return -32768;
    return static_cast<short>(dValue);
}

// Half up, then toward zero, as the hand's scale mode expects.
double _Round(double dValue)
{
    return std::trunc(dValue + 0.5);
}

}  // namespace

bool CKoQMRobotMachineApp::CreateInstance(IKoQMRobotMachineApp** ppApp)
{
    if (ppApp == nullptr)
        return false;
    *ppApp = nullptr;
    CKoQMRobotMachineApp* pApp = KO_NEW CKoQMRobotMachineApp();
    if (pApp == nullptr)
        return false;
    if (!pApp->_Init())
    {
        KoPtrDelete(&pApp);
        return false;
    }
    *ppApp = pApp;
    return true;
}

CKoQMRobotMachineApp::CKoQMRobotMachineApp()
    : m_bReady(false),
      m_pFactory(nullptr),
      m_pHostCallBack(nullptr),
      m_pControl(nullptr),
      m_pHand2(nullptr),
      m_pHand1(nullptr),
      m_dFingerScale(c_dFingerScale),
      m_dThumbScale(c_dThumbScale),
      m_bGateOpen(false),
      m_nCallsInside(0)
{
}

CKoQMRobotMachineApp::~CKoQMRobotMachineApp()
{
    std::lock_guard<CKoRobotLock> lock(m_mutexDevice);
    _ReleaseDevices();
}

bool CKoQMRobotMachineApp::_Init()
{
    try
    {
        m_vetRunner.assign(c_byRunnerCount, nullptr);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    return true;
}

int CKoQMRobotMachineApp::Start(unsigned int nTimeOutMs)
{
    std::lock_guard<CKoRobotLock> life(m_mutexLife);
    KoRobotMovementInit();
    // When the devices already exist this reports status 2 at once, here.
    if (!KoCreateRobotRegisterSysCB(this))
    {
        // No library runs: the controller's address named at run time was
        // refused (the movement library logged why), and waiting would
        // only wait out the time-out.
        const int nAddress = KoRobotMovementGetControllerAddress(nullptr, nullptr, nullptr);
        if (nAddress != 0)
            return nAddress;
    }

    const std::chrono::steady_clock::time_point tStart = std::chrono::steady_clock::now();
    for (;;)
    {
        const double dElapsedMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tStart).count();
        if (dElapsedMs > static_cast<double>(nTimeOutMs))
            return -1000;
        if (m_bReady.load())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    {
        // A second Start while running finds everything in place.
        std::lock_guard<CKoRobotLock> lock(m_mutexGate);
        if (m_bGateOpen)
            return 0;
    }

    // The set-up's requests wait for the controller one by one; a controller
    // that takes the connection but never answers would hold Start for
    // minutes. The time-out bounds the whole call: when it passes, the
    // movement library is shut down, which ends the waiting request at once
    // and every later one without sending.
    const std::chrono::steady_clock::time_point tDeadline = tStart + std::chrono::milliseconds(nTimeOutMs);
    CKoRobotLock mutexWatch;
    CKoRobotCondition cvWatch;
    bool bSetUpDone = false;
    bool bTimedOut = false;
    std::thread watchdog;
    try
    {
        watchdog = std::thread([&] {
            std::unique_lock<CKoRobotLock> lock(mutexWatch);
            if (cvWatch.wait_until(lock, tDeadline, [&] { return bSetUpDone; }))
                return;
            bTimedOut = true;
            lock.unlock();
            KoRobotMovementUninit();
        });
    }
    catch (const std::system_error&)
    {
        // Without the watch the set-up could outlast the time-out unseen.
        _Shutdown();
        return -9;
    }
    int nResult = _InitRunner();
    {
        std::lock_guard<CKoRobotLock> lock(mutexWatch);
        bSetUpDone = true;
    }
    cvWatch.notify_all();
    watchdog.join();
    if (bTimedOut)
        nResult = -1000;

    if (nResult != 0)
    {
        // Half set-up devices are no service: release them as Stop does.
        _Shutdown();
        return nResult;
    }
    std::lock_guard<CKoRobotLock> lock(m_mutexGate);
    m_bGateOpen = true;
    return 0;
}

int CKoQMRobotMachineApp::_InitRunner()
{
    std::lock_guard<CKoRobotLock> lock(m_mutexDevice);
    if (!KoCreateRobotMovementFactory(&m_pFactory) || m_pFactory == nullptr)
    {
        m_pFactory = nullptr;
        return -16;
    }

    m_pFactory->QueryControlDevice(&m_pControl);
    // The scales follow the controller of this start: a controller without a
    // version code gets the initial ones even after one that had a code.
    if (_VersionCode() != 0)
    {
        m_dFingerScale = c_dFingerScaleCoded;
        m_dThumbScale = c_dThumbScaleCoded;
    }
    else
    {
        m_dFingerScale = c_dFingerScale;
        m_dThumbScale = c_dThumbScale;
    }

    // Every step runs even after one failed, so that the controller sees the
    // same set-up whatever it answered; the first failure is the answer.
    int nFirstFailure = 0;
    auto note = [&nFirstFailure](int nCode) {
        if (nFirstFailure == 0 && nCode != 0)
            nFirstFailure = nCode;
    };
    for (unsigned char byType = 1; byType < c_byRunnerCount; ++byType)
    {
        IKoRobotMovementLimbs* pLimbs = nullptr;
        m_pFactory->QueryMovementLimbs(byType, &pLimbs);
        if (pLimbs != nullptr && pLimbs->GetJointCount() > 0)
        {
            note(pLimbs->Enable(true));
            // The runner exists before the limb can report to us.
            if (CKoQMRobotMachineRunner::CreateInstance(pLimbs, &m_vetRunner[byType]))
                pLimbs->RegisterListener(this);
            else
                note(-9);
        }
        KoRefRelease(&pLimbs);
    }

    m_pFactory->QueryHandDevice(EKoRobotMovementHandType_Left, &m_pHand2);
    m_pFactory->QueryHandDevice(EKoRobotMovementHandType_Right, &m_pHand1);
    if (m_pHand2 != nullptr)
        note(m_pHand2->Enable(true));
    if (m_pHand1 != nullptr)
        note(m_pHand1->Enable(true));
    return nFirstFailure;
}

void CKoQMRobotMachineApp::_ReleaseDevices()
{
    // No report may reach a runner once it is deleted: leave every limb's
    // listener set first (this waits for a report in progress).
    for (CKoQMRobotMachineRunner* pRunner : m_vetRunner)
    {
        if (pRunner != nullptr && pRunner->GetLimbs() != nullptr)
            pRunner->GetLimbs()->UnRegisterListener(this);
    }
    for (CKoQMRobotMachineRunner*& pRunner : m_vetRunner)
        KoPtrDelete(&pRunner);
    KoRefRelease(&m_pHand2);
    KoRefRelease(&m_pHand1);
    KoRefRelease(&m_pControl);
    KoRefRelease(&m_pFactory);
}

bool CKoQMRobotMachineApp::_EnterCall()
{
    std::lock_guard<CKoRobotLock> lock(m_mutexGate);
    if (!m_bGateOpen)
        return false;
    ++m_nCallsInside;
    return true;
}

void CKoQMRobotMachineApp::_LeaveCall()
{
    std::lock_guard<CKoRobotLock> lock(m_mutexGate);
    if (--m_nCallsInside == 0)
        m_cvGate.notify_all();
}

void CKoQMRobotMachineApp::_Shutdown()
{
    {
        // New calls answer -16 from here on.
        std::lock_guard<CKoRobotLock> lock(m_mutexGate);
        m_bGateOpen = false;
    }
    // Shutting the movement library down first ends every request the calls
    // inside the gate (and the system thread's re-enable) are waiting on, so
    // the drain below is short whatever the controller does. The devices
    // stay alive meanwhile: we still hold them. Outside m_mutexDevice: the
    // system thread may be waiting for it to re-enable the devices.
    KoRobotMovementUninit();
    {
        std::unique_lock<CKoRobotLock> lock(m_mutexGate);
        m_cvGate.wait(lock, [this] { return m_nCallsInside == 0; });
    }
    {
        std::lock_guard<CKoRobotLock> lock(m_mutexDevice);
        _ReleaseDevices();
    }
    // Only now can no status 2 of the stopped library arrive any more, so a
    // later Start really waits for the devices of the new one.
    m_bReady.store(false);
}

int CKoQMRobotMachineApp::Stop()
{
    std::lock_guard<CKoRobotLock> life(m_mutexLife);
    _Shutdown();
    return 0;
}

CKoQMRobotMachineRunner* CKoQMRobotMachineApp::_Runner(unsigned char byLimbsType) const
{
    if (byLimbsType >= m_vetRunner.size())
        return nullptr;
    return m_vetRunner[byLimbsType];
}

int CKoQMRobotMachineApp::BeginPV(unsigned char byLimbsType, int nCount)
{
    return _Gated([&] {
        CKoQMRobotMachineRunner* pRunner = _Runner(byLimbsType);
        return pRunner != nullptr ? pRunner->BeginPV(nCount) : -16;
    });
}

int CKoQMRobotMachineApp::PushPV(unsigned char byLimbsType, unsigned long long nValue,
                                 SKoQMRobotJointTrajectoryPoint* pPoints, unsigned int nCount, bool bRaw)
{
    return _Gated([&] {
        CKoQMRobotMachineRunner* pRunner = _Runner(byLimbsType);
        return pRunner != nullptr ? pRunner->PushPV(nValue, pPoints, nCount, bRaw) : -16;
    });
}

int CKoQMRobotMachineApp::EndPV(unsigned char byLimbsType, bool bWait)
{
    return _Gated([&] {
        CKoQMRobotMachineRunner* pRunner = _Runner(byLimbsType);
        return pRunner != nullptr ? pRunner->EndPV(bWait) : -16;
    });
}

int CKoQMRobotMachineApp::GetCurPV(unsigned char byLimbsType, SKoQMRobotJointTrajectoryPoint* pPoints,
                                   unsigned int& nCount)
{
    return _Gated([&] {
        CKoQMRobotMachineRunner* pRunner = _Runner(byLimbsType);
        return pRunner != nullptr ? pRunner->GetCurPV(pPoints, nCount) : -16;
    });
}

int CKoQMRobotMachineApp::_VersionCode() const
{
    // Without a control device nothing reported a code.
    return m_pControl != nullptr ? m_pControl->GetVersionCode() : 0;
}

int CKoQMRobotMachineApp::ValuesToPositions(const double* pValues, bool bCoded, double dFingerScale,
                                            double dThumbScale, short* pPositions)
{
    if (pValues == nullptr || pPositions == nullptr)
        return -17;
    for (int i = 0; i < c_nFingerValues; ++i)
    {
        // A NaN has no position; nothing is sent.
        if (std::isnan(pValues[i]))
            return -18;
    }
    if (bCoded)
    {
        for (int i = 0; i < c_nFingerValues; ++i)
            pPositions[i] = _Saturate16(std::trunc(pValues[i] * 10.0));
        return 0;
    }
    pPositions[0] = _Saturate16(_Round(dThumbScale * pValues[0]) - c_dThumbOffset);
    for (int i = 1; i <= 5; ++i)
    {
        double dPosition = c_dFingerTop - _Round(dFingerScale * pValues[i]);
        if (dPosition > c_dFingerTop)
            dPosition = c_dFingerTop;
        if (dPosition < 0.0)
            dPosition = 0.0;
        pPositions[i] = static_cast<short>(dPosition);
    }
    // Scale mode has no formula for the seventh motor: it gets a defined rest value.
    pPositions[6] = 0;
    return 0;
}

void CKoQMRobotMachineApp::PositionsToValues(const short* pPositions, bool bCoded, double dFingerScale,
                                             double dThumbScale, double* pValues)
{
    if (pPositions == nullptr || pValues == nullptr)
        return;
    if (bCoded)
    {
        for (int i = 0; i < c_nFingerValues; ++i)
            pValues[i] = pPositions[i] / 10.0;
        return;
    }
    pValues[0] = (pPositions[0] + c_dThumbOffset) / dThumbScale;
    for (int i = 1; i <= 5; ++i)
        pValues[i] = (c_dFingerTop - pPositions[i]) / dFingerScale;
    // The seventh value stays as the caller had it.
}

int CKoQMRobotMachineApp::SetFingerPos(bool bLeft, double* pValues, bool bWait)
{
    return _Gated([&] {
        IKoRobotMovementHandDevice* pHand = _Hand(bLeft);
        if (pHand == nullptr)
            return -16;
        short sPositions[c_nFingerValues] = {0};
        const int nResult =
            ValuesToPositions(pValues, _VersionCode() != 0, m_dFingerScale, m_dThumbScale, sPositions);
        if (nResult != 0)
            return nResult;
        return pHand->SetAbsolutePosition(sPositions, bWait);
    });
}

int CKoQMRobotMachineApp::GetFingerPos(bool bLeft, double* pValues)
{
    return _Gated([&] {
        IKoRobotMovementHandDevice* pHand = _Hand(bLeft);
        if (pHand == nullptr)
            return -16;
        if (pValues == nullptr)
            return -17;
        short sPositions[c_nFingerValues] = {0};
        const int nResult = pHand->GetAbsolutePosition(sPositions);
        if (nResult != 0)
            return nResult;
        PositionsToValues(sPositions, _VersionCode() != 0, m_dFingerScale, m_dThumbScale, pValues);
        return 0;
    });
}

int CKoQMRobotMachineApp::QueryCtrlMovement(IKoRobotMovementControlDevice** ppControl)
{
    return _Gated([&] {
        if (m_pFactory == nullptr)
            return -16;
        if (ppControl == nullptr)
            return -17;
        *ppControl = m_pControl;
        return 0;
    });
}

int CKoQMRobotMachineApp::QueryMovementJoint(unsigned char byLimbsType, unsigned char byJoint,
                                             IKoRobotMovementJoint** ppJoint)
{
    return _Gated([&] {
        if (m_pFactory == nullptr)
            return -16;
        if (ppJoint == nullptr)
            return -17;
        IKoRobotMovementLimbs* pLimbs = nullptr;
        m_pFactory->QueryMovementLimbs(byLimbsType, &pLimbs);
        if (pLimbs == nullptr)
            return -17;
        if (pLimbs->GetJointCount() <= 0)
        {
            KoRefRelease(&pLimbs);
            return -17;
        }
        pLimbs->GetJoint(byJoint, ppJoint);
        KoRefRelease(&pLimbs);
        return 0;
    });
}

int CKoQMRobotMachineApp::QueryHandMovementJoint(unsigned char byHandType, IKoRobotMovementHandDevice** ppHand)
{
    if (byHandType != EKoRobotMovementHandType_Right && byHandType != EKoRobotMovementHandType_Left)
        return -16;
    if (ppHand == nullptr)
        return -17;
    // Before set-up and after Stop the hand is stored as null: a host that
    // checks the pointer never reads one we left unwritten.
    *ppHand = nullptr;
    if (!_EnterCall())
        return 0;
    *ppHand = byHandType == EKoRobotMovementHandType_Right ? m_pHand1 : m_pHand2;
    _LeaveCall();
    return 0;
}

void CKoQMRobotMachineApp::RegisterCB(IKoQMRobotMachineAppCB* pCallBack)
{
    // Waits for a call of the previous callback in progress on another
    // thread; from inside the callback itself the lock is already ours.
    std::lock_guard<CKoRobotRecursiveLock> lock(m_mutexHostCallBack);
    m_pHostCallBack = pCallBack;
}

void CKoQMRobotMachineApp::OnDeviceStatusChange(EKoRobotMovementSysStatus eStatus)
{
    switch (eStatus)
    {
    case EKoRobotMovementSysStatus_DeviceCreated:
        m_bReady.store(true);
        break;
    case EKoRobotMovementSysStatus_ConnectResumed:
    {
        // The controller forgot the session: enable hands and limbs again.
        // The lock keeps Start's set-up and Stop from changing them meanwhile.
        std::lock_guard<CKoRobotLock> lock(m_mutexDevice);
        if (m_pHand2 != nullptr)
            m_pHand2->Enable(true);
        if (m_pHand1 != nullptr)
            m_pHand1->Enable(true);
        for (unsigned char byType = 1; byType < c_byRunnerCount; ++byType)
        {
            if (m_vetRunner[byType] != nullptr)
                m_vetRunner[byType]->Restore();
        }
        break;
    }
    default:
        break;
    }
}

void CKoQMRobotMachineApp::OnOutputJointPos(IKoRobotMovementLimbs* pLimbs, SKoRobotMovementPV* pData,
                                            unsigned int nCount)
{
    // Held through the call: once RegisterCB has replaced or removed the
    // callback, it is not called again (the host may free it right away).
    std::lock_guard<CKoRobotRecursiveLock> lock(m_mutexHostCallBack);
    IKoQMRobotMachineAppCB* pCallBack = m_pHostCallBack;
    if (pCallBack == nullptr || pLimbs == nullptr)
        return;
    const unsigned char byType = pLimbs->GetLimbsType();
    CKoQMRobotMachineRunner* pRunner = _Runner(byType);
    if (pRunner == nullptr)
        return;
    pRunner->ConvertUnit(pData, nCount);
    pCallBack->OnOutputJointPos(byType, pData, nCount);
}

void CKoQMRobotMachineApp::OnStatusChange(IKoRobotMovementLimbs*, unsigned int) {}

void CKoQMRobotMachineApp::OnOutputWorkData(IKoRobotMovementLimbs*, const SKoRobotMotorWorkData*, unsigned int) {}

void CKoQMRobotMachineApp::OnJointAlarm(IKoRobotMovementLimbs*, const SKoRobotMotorAlarmData*, unsigned int) {}
