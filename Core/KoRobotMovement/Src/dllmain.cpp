// Exports of the movement library: start and stop, the factory, the host's
// status callback, result-code texts and the request log switch.

#include <atomic>
#include <shared_mutex>

#include "KoRobotMovement.h"
#include "KoRobotLasting.h"
#include "KoRobotLock.h"
#include "KoRobotLogUtils.h"
#include "KoRobotMovementApplication.h"
#include "KoRobotMovementControllerAddress.h"
#include "KoRobotMovementInnerUtils.h"
#include "KoRobotMovementProfile.h"

namespace
{

// The three locks are never destroyed: a host may stop the library from its
// own static destructors, which run after ours. The references are bound
// before any initialiser runs.
CKoRobotLasting<CKoRobotLock> g_lastingStartStop;
CKoRobotLasting<std::shared_mutex> g_lastingAppLife;
CKoRobotLasting<std::shared_mutex> g_lastingRegisterLife;

// Init and Uninit are one step each, never interleaved with each other.
CKoRobotLock& g_mutexStartStop = g_lastingStartStop.Get();
// Exports that use the running application hold it shared, so Uninit on
// another thread (a host stopping while another starts, a start whose
// time-out passed) never deletes the application under them. Taken apart
// from g_mutexStartStop: a status callback may ask for the factory on the
// system thread, which Uninit waits for.
std::shared_mutex& g_mutexAppLife = g_lastingAppLife.Get();
// The same for registering the status callback, which may call the callback
// at once. Apart from g_mutexAppLife: that callback may ask for the factory,
// and a waiting Uninit must never hold the one lock while it waits for the
// other.
std::shared_mutex& g_mutexRegisterLife = g_lastingRegisterLife.Get();

}  // namespace

// The running library; null before KoRobotMovementInit and after
// KoRobotMovementUninit.
std::atomic<CKoRobotMovementApplication*> g_pDllMain{nullptr};

KO_ROBOT_MOVEMENT_API void KoRobotMovementInit()
{
    std::lock_guard<CKoRobotLock> lock(g_mutexStartStop);
    if (g_pDllMain.load() != nullptr)
        return;
    KoRobotMovementProfile::Init();
    // A controller named at run time in a text that is no address starts
    // nothing: no thread, no connection, no guess at what was meant.
    KoRobotMovementControllerAddress::SKoControllerChoice sController;
    if (KoRobotMovementControllerAddress::Choose(sController) != 0)
    {
        KoRobotLogUtils::Init();
        KoRobotLogUtils::SetLogParam(4, 4);
        KoRobotLogUtils::PrintLog(1, "KoRobotMovementInit: not started, the controller's address is refused: %s",
                                  sController.szSource);
        KoRobotLogUtils::Destroy();
        return;
    }
    KoRobotMovementControllerAddress::SetInForce(sController);
    CKoRobotMovementApplication* pApp = KO_NEW CKoRobotMovementApplication();
    if (pApp == nullptr)
        return;
    // Published only once built: the exports read it on other threads
    // without the start-stop lock (the error-text map among the rest).
    pApp->StartApp();
    if (KoRobotMovementInnerUtils::IsDebugMode())
        KoRobotLogUtils::PrintLog(3, "KoRobotMovementInit: controller %s:%u (%s)", sController.szIP,
                                  sController.nPort, sController.szSource);
    g_pDllMain.store(pApp);
}

KO_ROBOT_MOVEMENT_API void KoRobotMovementUninit()
{
    std::lock_guard<CKoRobotLock> lock(g_mutexStartStop);
    CKoRobotMovementApplication* pApp = g_pDllMain.load();
    if (pApp == nullptr)
        return;
    pApp->StopApp();
    {
        std::unique_lock<std::shared_mutex> lockLife(g_mutexAppLife);
        g_pDllMain.store(nullptr);
    }
    {
        // Registrations that found the application before it was taken out.
        std::unique_lock<std::shared_mutex> lockRegister(g_mutexRegisterLife);
    }
    delete pApp;
}

KO_ROBOT_MOVEMENT_API bool KoCreateRobotMovementFactory(IKoRobotMovementFactory** ppFactory)
{
    if (ppFactory == nullptr)
        return false;
    std::shared_lock<std::shared_mutex> lockLife(g_mutexAppLife);
    CKoRobotMovementApplication* pApp = g_pDllMain.load();
    if (pApp == nullptr)
        return false;
    return pApp->QueryFactory(ppFactory);
}

KO_ROBOT_MOVEMENT_API bool KoCreateRobotRegisterSysCB(IKoRobotMovementSysCallBack* pCallBack)
{
    std::shared_lock<std::shared_mutex> lockRegister(g_mutexRegisterLife);
    CKoRobotMovementApplication* pApp = g_pDllMain.load();
    if (pApp == nullptr)
        return false;
    pApp->RegisterCB(pCallBack);
    return true;
}

KO_ROBOT_MOVEMENT_API bool KoQMRobotMovementGetErrorCode(int nCode, char* const szText)
{
    if (szText == nullptr)
        return false;
    std::shared_lock<std::shared_mutex> lockLife(g_mutexAppLife);
    CKoRobotMovementApplication* pApp = g_pDllMain.load();
    if (pApp == nullptr)
        return false;
    return pApp->QueryErrString(nCode, szText);
}

KO_ROBOT_MOVEMENT_API void KoRobotMovementEnableDebugMode(bool bEnable)
{
    KoRobotMovementInnerUtils::SetDebugMode(bEnable);
}
