#include "KoRobotMovementApplication.h"

#include <cstring>
#include <new>

#include "IKoRobotEvent.h"
#include "IKoRobotMemoryBlock.h"
#include "IKoRobotMovementControlDevice.h"
#include "IKoRobotMovementFactory.h"
#include "IKoRobotMovementHandDevice.h"
#include "IKoRobotMovementLimbs.h"
#include "IKoRobotMovementUpdate.h"
#include "IKoRobotThread.h"
#include "KoRobotLogUtils.h"
#include "KoRobotMovementArm.h"
#include "KoRobotMovementControllerAddress.h"
#include "KoRobotMovementControlDevice.h"
#include "KoRobotMovementFactory.h"
#include "KoRobotMovementHandDevice.h"
#include "KoRobotMovementHead.h"
#include "KoRobotMovementInnerUtils.h"
#include "KoRobotMovementLeg.h"
#include "KoRobotMovementProfile.h"
#include "KoRobotMovementTCPExecutor.h"
#include "KoRobotMovementUpdate.h"
#include "KoRobotMovementWaist.h"

namespace
{

// Log level and output of the movement library.
const int c_nLogLevel = 4;
const int c_nLogOutput = 4;

// One pass of the system thread waits this long on its stop event.
const unsigned int c_nSystemPassWaitMs = 1;

}  // namespace

CKoRobotMovementApplication::CKoRobotMovementApplication()
    : m_pPool(nullptr),
      m_pExecutor(nullptr),
      m_pThread(nullptr),
      m_pFactory(nullptr),
      m_pUpdate(nullptr),
      m_pHead(nullptr),
      m_pWaist(nullptr),
      m_pArm2(nullptr),
      m_pArm1(nullptr),
      m_pLeg5(nullptr),
      m_pLeg6(nullptr),
      m_pHand2(nullptr),
      m_pHand1(nullptr),
      m_pControl(nullptr),
      m_pSysCallBack(nullptr),
      m_bCreated(false),
      m_bStarted(false),
      m_bLastConnected(false),
      m_bClosing(false)
{
}

CKoRobotMovementApplication::~CKoRobotMovementApplication()
{
    // StopApp is idempotent; a caller that forgot it still ends the thread
    // before the objects it uses go.
    StopApp();
}

bool CKoRobotMovementApplication::StartApp()
{
    try
    {
        for (const SKoRobotMovementErrorInfo& sInfo : g_ErrorInfo)
            m_mapErrorInfo[sInfo.nCode] = &sInfo;
    }
    catch (const std::bad_alloc&)
    {
        // Without the map the codes answer no text; the library still runs.
    }

    {
        std::lock_guard<CKoRobotLock> lock(m_mutexExecutor);
        m_bClosing = false;
    }
    m_bStarted = true;
    KoRobotLogUtils::Init();
    KoRobotLogUtils::SetLogParam(c_nLogLevel, c_nLogOutput);

    KoCreateRobotMemoryBlockPool(&m_pPool);

    if (KoCreateRobotThread(&m_pThread))
    {
        m_pThread->SetWorkJob([this](IKoRobotEvent* pStopEvent) { _OnSystemProc(pStopEvent); });
        m_pThread->Run();
    }
    return true;
}

bool CKoRobotMovementApplication::StopApp()
{
    {
        // First end every request in flight, on any thread: the system
        // thread may be creating devices or re-enabling them through a host
        // callback, host threads may be streaming. Each would otherwise wait
        // out its own time-out before the thread below can end.
        std::lock_guard<CKoRobotLock> lock(m_mutexExecutor);
        m_bClosing = true;
        if (m_pExecutor != nullptr)
            m_pExecutor->Close();
    }
    if (m_pThread != nullptr)
    {
        // Both return once the system procedure has returned, so nothing
        // below races the system thread.
        m_pThread->Stop();
        m_pThread->Exit(2000);
        KoRefRelease(&m_pThread);
    }

    {
        // No callback may be running or start while the devices go.
        std::lock_guard<CKoRobotRecursiveLock> lock(m_mutexCallBack);
        m_pSysCallBack = nullptr;
    }

    {
        std::lock_guard<CKoRobotLock> lock(m_mutexFactory);
        KoRefRelease(&m_pFactory);
    }
    KoRefRelease(&m_pUpdate);
    KoRefRelease(&m_pHead);
    KoRefRelease(&m_pWaist);
    KoRefRelease(&m_pArm2);
    KoRefRelease(&m_pArm1);
    KoRefRelease(&m_pLeg5);
    KoRefRelease(&m_pLeg6);
    KoRefRelease(&m_pHand2);
    KoRefRelease(&m_pHand1);
    KoRefRelease(&m_pControl);
    {
        std::lock_guard<CKoRobotLock> lock(m_mutexExecutor);
        KoRefRelease(&m_pExecutor);
    }
    KoRefRelease(&m_pPool);

    // Destroy balances the Init of StartApp, once.
    if (m_bStarted)
        KoRobotLogUtils::Destroy();
    m_bStarted = false;
    return true;
}

void CKoRobotMovementApplication::RegisterCB(IKoRobotMovementSysCallBack* pCallBack)
{
    std::lock_guard<CKoRobotRecursiveLock> lock(m_mutexCallBack);
    m_pSysCallBack = pCallBack;
    if (pCallBack != nullptr && m_bCreated.load())
        pCallBack->OnDeviceStatusChange(EKoRobotMovementSysStatus_DeviceCreated);
}

bool CKoRobotMovementApplication::QueryFactory(IKoRobotMovementFactory** ppFactory)
{
    if (ppFactory == nullptr)
        return false;
    // The factory is written once by the system thread before the created
    // flag; reading it behind the flag sees it whole.
    std::lock_guard<CKoRobotLock> lock(m_mutexFactory);
    IKoRobotMovementFactory* pFactory = m_bCreated.load() ? m_pFactory : nullptr;
    *ppFactory = pFactory;
    KoRefAdd(pFactory);
    return pFactory != nullptr;
}

bool CKoRobotMovementApplication::QueryErrString(int nCode, char* szText)
{
    if (szText == nullptr)
        return false;
    auto it = m_mapErrorInfo.find(nCode);
    if (it == m_mapErrorInfo.end())
        return false;
    const char* szEntry = it->second->szText;
    const size_t nLength = strnlen(szEntry, KO_ERROR_TEXT_SIZE - 1);
    std::memcpy(szText, szEntry, nLength);
    szText[nLength] = '\0';
    return true;
}

void CKoRobotMovementApplication::_ReportStatus(EKoRobotMovementSysStatus eStatus)
{
    std::lock_guard<CKoRobotRecursiveLock> lock(m_mutexCallBack);
    if (m_pSysCallBack != nullptr)
        m_pSysCallBack->OnDeviceStatusChange(eStatus);
}

void CKoRobotMovementApplication::_OnSystemProc(IKoRobotEvent* pStopEvent)
{
    if (pStopEvent == nullptr || pStopEvent->WaitEvent(c_nSystemPassWaitMs))
        return;

    if (m_pExecutor == nullptr)
    {
        if (_OnCreateMovement(pStopEvent))
        {
            // Setting the flag and reporting under the callback lock: a
            // callback registered meanwhile either hears 2 here or, finding
            // the flag set, from RegisterCB, never both and never neither.
            // The flag goes first: a host that hears 2 asks for the factory
            // at once, and the factory is handed out only behind the flag.
            std::lock_guard<CKoRobotRecursiveLock> lock(m_mutexCallBack);
            m_bCreated.store(true);
            m_bLastConnected = true;
            if (m_pSysCallBack != nullptr)
                m_pSysCallBack->OnDeviceStatusChange(EKoRobotMovementSysStatus_DeviceCreated);
        }
        return;
    }

    const bool bConnected = m_pExecutor->IsConnect();
    if (!bConnected)
        m_pExecutor->ReConnect();

    std::lock_guard<CKoRobotRecursiveLock> lock(m_mutexCallBack);
    if (m_pSysCallBack != nullptr && bConnected != m_bLastConnected)
    {
        m_pSysCallBack->OnDeviceStatusChange(bConnected ? EKoRobotMovementSysStatus_ConnectResumed
                                                        : EKoRobotMovementSysStatus_ConnectLost);
        m_bLastConnected = bConnected;
    }
}

bool CKoRobotMovementApplication::_OnCreateMovement(IKoRobotEvent* pStopEvent)
{
    char szIP[KO_PROFILE_SERVER_IP_SIZE];
    std::memset(szIP, 0, sizeof(szIP));
    unsigned int nPort = 0;
    KoRobotMovementControllerAddress::GetInForce(szIP, nPort);

    CKoRobotMovementTCPExecutor* pExecutor = nullptr;
    if (!CKoRobotMovementTCPExecutor::CreateInstance(m_pPool, szIP, nPort, &pExecutor))
        return false;
    {
        std::lock_guard<CKoRobotLock> lock(m_mutexExecutor);
        m_pExecutor = pExecutor;
        if (m_bClosing)
            m_pExecutor->Close();
    }

    CKoRobotMovementControlDevice::CreateInstance(m_pExecutor, &m_pControl);
    CKoRobotMovementUpdate::CreateInstance(m_pExecutor, &m_pUpdate);
    // The version code picks the joint capabilities the limbs below rely on;
    // without a control device there is none to read.
    if (m_pControl != nullptr)
        KoRobotMovementInnerUtils::ResetJointCapablity(static_cast<unsigned int>(m_pControl->GetVersionCode()));

    auto stopRequested = [pStopEvent]() { return pStopEvent->WaitEvent(0); };

    CKoRobotMovementArm::CreateInstance(EKoRobotMovementLimbsType_Arm2, m_pExecutor, &m_pArm2);
    if (stopRequested())
        return false;
    CKoRobotMovementArm::CreateInstance(EKoRobotMovementLimbsType_Arm1, m_pExecutor, &m_pArm1);
    if (stopRequested())
        return false;
    CKoRobotMovementHead::CreateInstance(m_pExecutor, &m_pHead);
    if (stopRequested())
        return false;
    CKoRobotMovementWaist::CreateInstance(m_pExecutor, &m_pWaist);
    if (stopRequested())
        return false;
    CKoRobotMovementLeg::CreateInstance(EKoRobotMovementLimbsType_Leg5, m_pExecutor, &m_pLeg5);
    if (stopRequested())
        return false;
    CKoRobotMovementLeg::CreateInstance(EKoRobotMovementLimbsType_Leg6, m_pExecutor, &m_pLeg6);
    if (stopRequested())
        return false;
    CKoRobotMovementHandDevice::CreateInstance(EKoRobotMovementHandType_Left, m_pExecutor, &m_pHand2);
    if (stopRequested())
        return false;
    CKoRobotMovementHandDevice::CreateInstance(EKoRobotMovementHandType_Right, m_pExecutor, &m_pHand1);
    if (stopRequested())
        return false;

    IKoRobotMovementLimbs* pLimbs[KO_FACTORY_LIMBS_COUNT] = {nullptr, m_pArm1, m_pArm2, m_pHead,
                                                            m_pWaist,  m_pLeg5, m_pLeg6};
    IKoRobotMovementHandDevice* pHands[KO_FACTORY_HAND_COUNT] = {m_pHand1, m_pHand2};
    CKoRobotMovementFactory::CreateInstance(m_pUpdate, pLimbs, m_pControl, pHands, &m_pFactory);
    return true;
}
