/*
 * Drives the whole movement library against a simulated controller listening on port 8088: start
 * and stop, the status callback and the thread it runs on, the factory and the devices it hands
 * out, reconnection after drops and restarts, the error-code texts, and exports racing a start and
 * stop. SetUp starts the simulator, and TearDown stops the library before the simulator, so a test
 * that fails before its own stop still ends with the library stopped. Where statuses are compared
 * as integers, 2 is the created status, 1 the connection lost and 3 the connection back, as the
 * recorded sequences show.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "IKoRobotMovementControlDevice.h"
#include "IKoRobotMovementHandDevice.h"
#include "IKoRobotMovementLimbs.h"
#include "IKoRobotMovementUpdate.h"
#include "KoRobotMovement.h"
#include "KoRobotMovementInnerUtils.h"
#include "KoSimController.h"
#include "KoSimDeviceModel.h"
#include "KoSimFirmwareUpdate.h"
#include "KoTestWatchdog.h"

// The movement library as a host starts it: the built-in address
// (127.0.0.1 in this build) and port 8088, where the simulated controller
// listens. These tests hold CTest's port-8088 lock.

namespace
{

using namespace std::chrono_literals;

// SetUp fails with a message if the simulator cannot listen on this port.
const uint16_t c_nControllerPort = 8088;

// Every status the host heard, with the thread it heard it on.
class CStatusRecorder : public IKoRobotMovementSysCallBack
{
public:
    // One status as heard, with the id of the thread that delivered it.
    struct SEntry
    {
        EKoRobotMovementSysStatus eStatus;
        std::thread::id idThread;
    };

    // The hook runs first and outside the recorder's lock, so a hook may block the delivering
    // thread, as the unregister test does, while the test still reads the recorder; a call after
    // m_bUnregistered is set is counted before anything else.
    void OnDeviceStatusChange(EKoRobotMovementSysStatus eStatus) override
    {
        if (m_bUnregistered.load())
            m_nCallsAfterUnregister++;
        if (m_fnHook)
            m_fnHook(eStatus);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecEntries.push_back({eStatus, std::this_thread::get_id()});
        // Wakes WaitFor, which checks the count under the same mutex.
        m_cv.notify_all();
    }

    std::vector<SEntry> Entries() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecEntries;
    }
    std::vector<int> Statuses() const
    {
        std::vector<int> vec;
        for (const SEntry& s : Entries())
            vec.push_back(s.eStatus);
        return vec;
    }
    size_t Count(EKoRobotMovementSysStatus eStatus) const
    {
        size_t n = 0;
        for (const SEntry& s : Entries())
            n += (s.eStatus == eStatus) ? 1 : 0;
        return n;
    }
    // Until nCount statuses have arrived.
    bool WaitFor(size_t nCount, std::chrono::milliseconds bound = 30s)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Returns false if fewer than nCount statuses arrived within the bound; counts are totals
        // since construction, so WaitFor(3) after one entry waits for two more.
        return m_cv.wait_for(lock, bound, [&]() { return m_vecEntries.size() >= nCount; });
    }

    // Set before registering; runs on whichever thread delivers the status.
    std::function<void(EKoRobotMovementSysStatus)> m_fnHook;
    // The test sets it right after unregistering has returned; any status after that increments
    // m_nCallsAfterUnregister.
    std::atomic<bool> m_bUnregistered{false};
    std::atomic<int> m_nCallsAfterUnregister{0};

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<SEntry> m_vecEntries;
};

class CApplicationTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // A directory without Profile.ini: every motor may be addressed.
        char szDir[] = "/tmp/koapptestXXXXXX";
        ASSERT_NE(mkdtemp(szDir), nullptr);
        s_szDir = szDir;
        // The process works from this directory for the whole suite; TearDownTestSuite leaves it
        // before removing it.
        ASSERT_EQ(chdir(szDir), 0);
    }
    static void TearDownTestSuite()
    {
        EXPECT_EQ(chdir("/"), 0);
        rmdir(s_szDir.c_str());
    }

    void SetUp() override
    {
        // The model and firmware helpers are built on the simulator before it starts listening,
        // and TearDown drops them only after it has stopped.
        m_pModel.reset(new CKoSimDeviceModel(m_sim));
        m_pFirmware.reset(new CKoSimFirmwareUpdate(m_sim));
        ASSERT_TRUE(m_sim.Start(c_nControllerPort)) << "port 8088 is taken";
    }

    void TearDown() override
    {
        // Runs even when the test stopped the library itself; the export test shows Uninit with
        // nothing running is accepted.
        KoRunGuarded("uninit", []() { KoRobotMovementUninit(); });
        m_sim.Stop();
        m_pFirmware.reset();
        m_pModel.reset();
    }

    static IKoRobotMovementFactory* WaitForFactory()
    {
        IKoRobotMovementFactory* pFactory = nullptr;
        // Polls until the library has created its devices; a factory got this way carries a
        // reference that the caller must release.
        KoWaitUntil([&]() { return KoCreateRobotMovementFactory(&pFactory); });
        return pFactory;
    }

    static uint32_t References(IKoUnknown* pObject)
    {
        // Relies on Release returning the remaining count, so this gives the count before the
        // call: with two references, 2 goes to 3 and back to 2.
        pObject->AddRef();
        return pObject->Release();
    }

    static std::string s_szDir;
    CKoSimController m_sim;
    std::unique_ptr<CKoSimDeviceModel> m_pModel;
    std::unique_ptr<CKoSimFirmwareUpdate> m_pFirmware;
};

std::string CApplicationTest::s_szDir;

// The suite reads as what it tests.
using MovementApplication = CApplicationTest;

}  // namespace

TEST_F(MovementApplication, ReportsCreatedOnceFromTheSystemThreadAndHandsOutEveryDevice)
{
    // The controller holds off until the callback is in place, so that the
    // system thread is the one that reports.
    m_sim.Registers().SetVersion("SIM-CTRL 1.0", 1);
    // Refusing connections until the callback is registered means the created status can only
    // arrive later, on the library's own thread.
    ASSERT_TRUE(m_sim.SetAcceptMode(EKoSimAcceptMode::Refuse));
    KoRobotMovementInit();
    CStatusRecorder recorder;
    ASSERT_TRUE(KoCreateRobotRegisterSysCB(&recorder));
    ASSERT_TRUE(m_sim.SetAcceptMode(EKoSimAcceptMode::Accept));

    ASSERT_TRUE(recorder.WaitFor(1));
    const auto entries = recorder.Entries();
    EXPECT_EQ(entries[0].eStatus, EKoRobotMovementSysStatus_DeviceCreated);
    // Not the test's thread, so the notice came from the system thread.
    EXPECT_NE(entries[0].idThread, std::this_thread::get_id());

    // The control device is created first and reads the version, whose code
    // switches the joint capabilities on before the limbs are built.
    const auto frames = m_sim.Frames(SKoSimMatch::Request(c_nKoSimAny));
    ASSERT_FALSE(frames.empty());
    // The first request the controller saw is the version read, sub-command 1001 of command 2.
    EXPECT_EQ(frames[0].sFrame.nCmd, 2);
    EXPECT_EQ(frames[0].sFrame.nSubCmd, 1001);
    // Version code 1, set above, is what turns the seven-joint capability on in this process.
    EXPECT_TRUE(KoRobotMovementInnerUtils::IsJoint7());

    IKoRobotMovementFactory* pFactory = WaitForFactory();
    ASSERT_NE(pFactory, nullptr);
    EXPECT_EQ(References(pFactory), 2u) << "the application's and ours";
    // Types 1 to 6 are the six limbs; each query adds a reference that KoRefRelease drops.
    for (unsigned char byType = 1; byType <= 6; ++byType)
    {
        IKoRobotMovementLimbs* pLimbs = nullptr;
        ASSERT_TRUE(pFactory->QueryMovementLimbs(byType, &pLimbs)) << int(byType);
        EXPECT_EQ(pLimbs->GetLimbsType(), byType);
        // The application, the factory and us.
        EXPECT_EQ(References(pLimbs), 3u) << int(byType);
        KoRefRelease(&pLimbs);
    }
    for (unsigned char byType = 1; byType <= 2; ++byType)
    {
        IKoRobotMovementHandDevice* pHand = nullptr;
        ASSERT_TRUE(pFactory->QueryHandDevice(byType, &pHand));
        EXPECT_EQ(pHand->GetHandType(), byType);
        KoRefRelease(&pHand);
    }
    IKoRobotMovementControlDevice* pControl = nullptr;
    ASSERT_TRUE(pFactory->QueryControlDevice(&pControl));
    EXPECT_EQ(pControl->GetVersionCode(), 1);
    char szVersion[64] = {0};
    pControl->GetVersion(szVersion);
    EXPECT_STREQ(szVersion, "SIM-CTRL 1.0");
    KoRefRelease(&pControl);
    IKoRobotMovementUpdate* pUpdate = nullptr;
    ASSERT_TRUE(pFactory->QueryMovementUpdate(&pUpdate));
    KoRefRelease(&pUpdate);

    // The factory outlives the library's stop as long as we hold it.
    KoRunGuarded("uninit", []() { KoRobotMovementUninit(); });
    // Only our reference remains once the library has stopped.
    EXPECT_EQ(References(pFactory), 1u);
    KoRefRelease(&pFactory);
    EXPECT_EQ(recorder.Count(EKoRobotMovementSysStatus_DeviceCreated), 1u);
    // The stop reports no further status.
    EXPECT_EQ(recorder.Entries().size(), 1u);
}

TEST_F(MovementApplication, FactoryIsAvailableToWhoeverHearsCreated)
{
    // A host that hears 2 fetches the factory at once (the machine
    // application's Start does so from its own thread): "created" must mean
    // the factory can be had, also inside the notice on the system thread.
    ASSERT_TRUE(m_sim.SetAcceptMode(EKoSimAcceptMode::Refuse));
    KoRobotMovementInit();
    std::atomic<int> nFactoryOnNotice{-1};
    CStatusRecorder recorder;
    // Runs inside the created notice on the system thread, and records 1 only if the factory could
    // be had there.
    recorder.m_fnHook = [&](EKoRobotMovementSysStatus eStatus) {
        if (eStatus != EKoRobotMovementSysStatus_DeviceCreated)
            return;
        IKoRobotMovementFactory* pFactory = nullptr;
        nFactoryOnNotice = KoCreateRobotMovementFactory(&pFactory) && pFactory != nullptr ? 1 : 0;
        KoRefRelease(&pFactory);
    };
    ASSERT_TRUE(KoCreateRobotRegisterSysCB(&recorder));
    ASSERT_TRUE(m_sim.SetAcceptMode(EKoSimAcceptMode::Accept));

    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_NE(recorder.Entries()[0].idThread, std::this_thread::get_id());
    EXPECT_EQ(nFactoryOnNotice.load(), 1);
    KoRunGuarded("uninit", []() { KoRobotMovementUninit(); });
}

TEST_F(MovementApplication, DropReportsLostThenBackAndEveryDeviceWorksAgain)
{
    KoRobotMovementInit();
    IKoRobotMovementFactory* pFactory = WaitForFactory();
    ASSERT_NE(pFactory, nullptr);

    // Registered after creation: 2 at once, on this thread.
    CStatusRecorder recorder;
    ASSERT_TRUE(KoCreateRobotRegisterSysCB(&recorder));
    // A callback registered after creation is told at once, during the registering call.
    ASSERT_EQ(recorder.Entries().size(), 1u);
    EXPECT_EQ(recorder.Entries()[0].eStatus, EKoRobotMovementSysStatus_DeviceCreated);
    EXPECT_EQ(recorder.Entries()[0].idThread, std::this_thread::get_id());

    // A plain drop, then a restart during which the controller refuses.
    ASSERT_EQ(m_sim.DropConnection(true), 1u);
    ASSERT_TRUE(recorder.WaitFor(3));
    ASSERT_TRUE(m_pFirmware->RestartController(300));
    ASSERT_TRUE(recorder.WaitFor(5));
    // Created, lost after the drop, back, lost at the restart, back again.
    const std::vector<int> expected = {2, 1, 3, 1, 3};
    EXPECT_EQ(recorder.Statuses(), expected);
    for (size_t i = 1; i < recorder.Entries().size(); ++i)
        EXPECT_NE(recorder.Entries()[i].idThread, std::this_thread::get_id());
    // The first connection, the one after the drop and the one after the restart.
    EXPECT_EQ(m_sim.AcceptedConnections(), 3u);

    // The devices were not replaced and talk over the new connection.
    m_sim.ClearFrames();
    for (unsigned char byType = 1; byType <= 6; ++byType)
    {
        IKoRobotMovementLimbs* pLimbs = nullptr;
        ASSERT_TRUE(pFactory->QueryMovementLimbs(byType, &pLimbs));
        EXPECT_EQ(pLimbs->Enable(true), 0) << "limb " << int(byType);
        IKoRobotMovementJoint* pJoint = nullptr;
        ASSERT_EQ(pLimbs->GetJoint(1, &pJoint), 0);
        EXPECT_EQ(pJoint->Enable(true), 0) << "limb " << int(byType);
        KoRefRelease(&pJoint);
        KoRefRelease(&pLimbs);
    }
    for (unsigned char byType = 1; byType <= 2; ++byType)
    {
        IKoRobotMovementHandDevice* pHand = nullptr;
        ASSERT_TRUE(pFactory->QueryHandDevice(byType, &pHand));
        EXPECT_EQ(pHand->Enable(true), 0) << "hand " << int(byType);
        KoRefRelease(&pHand);
    }
    IKoRobotMovementControlDevice* pControl = nullptr;
    ASSERT_TRUE(pFactory->QueryControlDevice(&pControl));
    int nResult = 1;
    // nResult starts at 1, so a call that wrote nothing would fail the check.
    pControl->GetCallBackInterval(&nResult);
    EXPECT_EQ(nResult, 0);
    KoRefRelease(&pControl);
    EXPECT_FALSE(m_sim.Frames(SKoSimMatch::Request(1)).empty());
    for (const SKoSimReceived& s : m_sim.Frames())
        EXPECT_EQ(s.nConnection, 3u);

    KoRefRelease(&pFactory);
    KoRunGuarded("uninit", []() { KoRobotMovementUninit(); });
    EXPECT_EQ(recorder.Count(EKoRobotMovementSysStatus_DeviceCreated), 1u);
}

TEST_F(MovementApplication, InitTwiceMakesOneConnection)
{
    KoRobotMovementInit();
    KoRobotMovementInit();
    IKoRobotMovementFactory* pFactory = WaitForFactory();
    ASSERT_NE(pFactory, nullptr);
    // A third Init after the devices exist still opens no connection.
    KoRobotMovementInit();
    EXPECT_EQ(m_sim.AcceptedConnections(), 1u);
    EXPECT_EQ(m_sim.OpenConnections(), 1u);
    IKoRobotMovementFactory* pSame = nullptr;
    ASSERT_TRUE(KoCreateRobotMovementFactory(&pSame));
    EXPECT_EQ(pSame, pFactory);
    KoRefRelease(&pSame);
    KoRefRelease(&pFactory);

    // Stop and start again: a new application with new devices.
    KoRunGuarded("uninit", []() { KoRobotMovementUninit(); });
    ASSERT_TRUE(m_sim.WaitForOpen(0, 10s)) << "the connection closes with the last device";
    // After the stop no factory can be had until the next Init.
    EXPECT_FALSE(KoCreateRobotMovementFactory(&pFactory));
    KoRobotMovementInit();
    pFactory = WaitForFactory();
    ASSERT_NE(pFactory, nullptr);
    // The restart made a second accepted connection.
    EXPECT_EQ(m_sim.AcceptedConnections(), 2u);
    KoRefRelease(&pFactory);
}

TEST_F(MovementApplication, UninitReturnsPromptlyWhileTheControllerNeverAccepts)
{
    // The simulator never completes a connection, so the library stays in its connect attempt.
    ASSERT_TRUE(m_sim.SetAcceptMode(EKoSimAcceptMode::NeverComplete));
    CStatusRecorder recorder;
    KoRobotMovementInit();
    ASSERT_TRUE(KoCreateRobotRegisterSysCB(&recorder));

    // Stop while a connection attempt hangs: the attempt is bounded, then
    // the system thread sees its stop event.
    const auto tStart = std::chrono::steady_clock::now();
    KoRunGuarded("uninit during connect", []() { KoRobotMovementUninit(); }, 10s);
    const auto elapsed = std::chrono::steady_clock::now() - tStart;
    // Well under the 10 s guard given to the stop.
    EXPECT_LT(elapsed, 5s);
    // No status at all, not even lost, since no connection was ever made.
    EXPECT_TRUE(recorder.Entries().empty());
    IKoRobotMovementFactory* pFactory = nullptr;
    EXPECT_FALSE(KoCreateRobotMovementFactory(&pFactory));
    EXPECT_EQ(pFactory, nullptr);
}

TEST_F(MovementApplication, ErrorCodeTableGivesEachTextExactly)
{
    char szText[128];
    std::memset(szText, 'x', sizeof(szText));
    // Without a running library the lookup fails and leaves the buffer as it was.
    EXPECT_FALSE(KoQMRobotMovementGetErrorCode(0, szText)) << "no library running";
    EXPECT_EQ(szText[0], 'x');

    KoRobotMovementInit();
    struct SCase
    {
        int nCode;
        const char* szText;
    };
    // Codes 0 to -21 and -1000, each text compared byte for byte.
    const SCase cases[] = {
        {0, "正常"},
        {-1, "未知错误"},
        {-2, "发送Buffer为空"},
        {-3, "网络错误，准备断开"},
        {-4, "初始化失败"},
        {-5, "网络链接失败"},
        {-6, "接收协议超时"},
        {-7, "TCP断开"},
        {-8, "TCP没有找到对应指令"},
        {-9, "TCP申请内存失败"},
        {-10, "无效的文件参数"},
        {-11, "无效的文件"},
        {-12, "收到的数据长度不匹配"},
        {-13, "等待系统超时"},
        {-14, "升级系统状态错误"},
        {-15, "文件打开失败"},
        {-16, "参数为空指针"},
        {-17, "配置下去的值和获取的值不匹配"},
        {-18, "超出了范围"},
        {-19, "电机在禁用状态"},
        {-20, "不支持"},
        {-21, "不支持的电机"},
        {-1000, "应用超时"},
    };
    for (const SCase& c : cases)
    {
        std::memset(szText, 'x', sizeof(szText));
        ASSERT_TRUE(KoQMRobotMovementGetErrorCode(c.nCode, szText)) << c.nCode;
        EXPECT_STREQ(szText, c.szText) << c.nCode;
    }
    // Just past the last code, a positive code and both neighbours of -1000, all unknown to the
    // table.
    for (int nUnknown : {-22, 1, -999, -1001})
    {
        std::memset(szText, 'x', sizeof(szText));
        EXPECT_FALSE(KoQMRobotMovementGetErrorCode(nUnknown, szText)) << nUnknown;
        EXPECT_EQ(szText[0], 'x') << nUnknown;
    }
    // A null buffer is refused even for a known code.
    EXPECT_FALSE(KoQMRobotMovementGetErrorCode(-7, nullptr));

    KoRunGuarded("uninit", []() { KoRobotMovementUninit(); });
    // Once stopped, the table is unavailable again.
    EXPECT_FALSE(KoQMRobotMovementGetErrorCode(-7, szText));
}

TEST_F(MovementApplication, ExportsAnswerFalseWithoutLibraryOrWithNullArguments)
{
    CStatusRecorder recorder;
    IKoRobotMovementFactory* pFactory = nullptr;
    // Before Init every export that needs the application refuses, whatever its argument.
    EXPECT_FALSE(KoCreateRobotRegisterSysCB(&recorder));
    EXPECT_FALSE(KoCreateRobotMovementFactory(&pFactory));
    EXPECT_FALSE(KoCreateRobotMovementFactory(nullptr));
    KoRobotMovementUninit();  // nothing to stop

    // The debug switch works with and without a running library.
    KoRobotMovementEnableDebugMode(true);
    EXPECT_TRUE(KoRobotMovementInnerUtils::IsDebugMode());
    KoRobotMovementInit();
    EXPECT_TRUE(KoRobotMovementInnerUtils::IsDebugMode());
    pFactory = WaitForFactory();
    ASSERT_NE(pFactory, nullptr);
    EXPECT_FALSE(KoCreateRobotMovementFactory(nullptr));
    // nullptr unregisters, which succeeds while the library runs.
    EXPECT_TRUE(KoCreateRobotRegisterSysCB(nullptr));
    KoRobotMovementEnableDebugMode(false);
    EXPECT_FALSE(KoRobotMovementInnerUtils::IsDebugMode());
    KoRefRelease(&pFactory);
}

TEST_F(MovementApplication, CallbackIsNeverCalledOnceUnregisteringHasReturned)
{
    KoRobotMovementInit();
    IKoRobotMovementFactory* pFactory = WaitForFactory();
    ASSERT_NE(pFactory, nullptr);

    // The callback holds the system thread in its "lost" notice while the
    // host unregisters it from another thread.
    std::mutex mutexGate;
    std::condition_variable cvGate;
    bool bInside = false;
    bool bRelease = false;
    CStatusRecorder recorder;
    recorder.m_fnHook = [&](EKoRobotMovementSysStatus eStatus) {
        if (eStatus != EKoRobotMovementSysStatus_ConnectLost)
            return;
        std::unique_lock<std::mutex> lock(mutexGate);
        bInside = true;
        cvGate.notify_all();
        // Holds the system thread inside the lost notice for up to 30 s until the test releases
        // it.
        cvGate.wait_for(lock, 30s, [&]() { return bRelease; });
    };
    ASSERT_TRUE(KoCreateRobotRegisterSysCB(&recorder));
    ASSERT_EQ(m_sim.DropConnection(), 1u);
    {
        std::unique_lock<std::mutex> lock(mutexGate);
        ASSERT_TRUE(cvGate.wait_for(lock, 30s, [&]() { return bInside; }));
    }

    std::atomic<bool> bReturned{false};
    std::thread unregister([&]() {
        KoCreateRobotRegisterSysCB(nullptr);
        recorder.m_bUnregistered = true;
        bReturned = true;
    });
    // While the callback runs, unregistering waits for it.
    EXPECT_FALSE(KoWaitUntil([&]() { return bReturned.load(); }, 200ms));
    {
        std::lock_guard<std::mutex> lock(mutexGate);
        bRelease = true;
        cvGate.notify_all();
    }
    // After the release the callback returns, and the unregister can finish.
    KoRunGuarded("unregister", [&]() { unregister.join(); });
    EXPECT_TRUE(bReturned.load());

    // The connection comes back and drops again: nobody hears of it.
    ASSERT_TRUE(m_sim.WaitForAccepted(2, 30s));
    ASSERT_TRUE(m_sim.WaitForOpen(1, 30s));
    ASSERT_EQ(m_sim.DropConnection(), 1u);
    ASSERT_TRUE(m_sim.WaitForAccepted(3, 30s));
    KoRefRelease(&pFactory);
    KoRunGuarded("uninit", []() { KoRobotMovementUninit(); });
    // Checked after Uninit, when no more statuses can come.
    EXPECT_EQ(recorder.m_nCallsAfterUnregister.load(), 0);
    // A 3 may still slip in between the callback's return and the
    // unregistering taking the lock; nothing comes after that.
    const std::vector<int> statuses = recorder.Statuses();
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_LE(statuses.size(), 3u);
    // The first two are always created and the held lost notice.
    EXPECT_EQ(std::vector<int>(statuses.begin(), statuses.begin() + 2), (std::vector<int>{2, 1}));
}

TEST_F(MovementApplication, UninitEndsEveryWaitingRequestAndDevicesStillHeldStaySafe)
{
    KoRobotMovementInit();
    IKoRobotMovementFactory* pFactory = WaitForFactory();
    ASSERT_NE(pFactory, nullptr);
    IKoRobotMovementLimbs* pLimbs = nullptr;
    ASSERT_TRUE(pFactory->QueryMovementLimbs(1, &pLimbs));
    ASSERT_NE(pLimbs, nullptr);
    KoRefRelease(&pFactory);

    // The controller takes the points but never answers.
    m_sim.AddRule(SKoSimRule::For(1, 201).NoAnswer());
    const int nSenders = 3;
    std::vector<int> vecResults(nSenders, 1);
    std::vector<std::thread> vecThreads;
    // All three senders share this array and only read it.
    SKoRobotMovementPVA sPoints[7] = {};
    for (int i = 0; i < nSenders; ++i)
        vecThreads.emplace_back([&, i]() { vecResults[i] = pLimbs->SendPVData(i, sPoints, 7); });
    // Waits until all three requests have reached the simulator, so every sender is blocked in its
    // wait when Uninit runs.
    const bool bAllWaiting = m_sim.WaitForFrames(SKoSimMatch::Request(1, 201), nSenders, 30s);

    KoRunGuarded("uninit under waiting senders", []() { KoRobotMovementUninit(); });
    for (std::thread& t : vecThreads)
        t.join();
    // Asserted only after joining: an ASSERT returns from the test, and destroying a joinable
    // std::thread calls std::terminate.
    ASSERT_TRUE(bAllWaiting);
    // Ended by the shutdown, not by their own time-out.
    EXPECT_EQ(vecResults, std::vector<int>(nSenders, -7));

    // The limb the host still holds answers without sending anything.
    m_sim.ClearFrames();
    EXPECT_EQ(pLimbs->SendPVData(9, sPoints, 7), -7);
    EXPECT_EQ(pLimbs->Enable(true), -7);
    KoRefRelease(&pLimbs);
    // Releasing the last limb closes the connection.
    ASSERT_TRUE(m_sim.WaitForOpen(0, 30s)) << "the connection closes with the last device";
    EXPECT_TRUE(m_sim.Frames(SKoSimMatch::Request(1)).empty());
}

TEST_F(MovementApplication, LimbRefusesNonFinitePointsBeforeSending)
{
    KoRobotMovementInit();
    IKoRobotMovementFactory* pFactory = WaitForFactory();
    ASSERT_NE(pFactory, nullptr);
    IKoRobotMovementLimbs* pLimbs = nullptr;
    ASSERT_TRUE(pFactory->QueryMovementLimbs(4, &pLimbs));
    ASSERT_NE(pLimbs, nullptr);
    KoRefRelease(&pFactory);

    const float fNaN = std::numeric_limits<float>::quiet_NaN();
    const float fInf = std::numeric_limits<float>::infinity();
    // Each bad point holds one non-finite value, in a different member each time.
    const SKoRobotMovementPVA sBad[] = {{fNaN, 0, 0}, {0, fInf, 0}, {0, 0, -fInf}};
    m_sim.ClearFrames();
    for (const SKoRobotMovementPVA& sPoint : sBad)
    {
        SKoRobotMovementPVA sPoints[3] = {};
        // The bad point is the last of three, so the check must cover every point, not only the
        // first.
        sPoints[2] = sPoint;
        // Refused with -18 before anything goes out, as the frame check below confirms.
        EXPECT_EQ(pLimbs->SendPVData(0, sPoints, 3), -18);
    }
    EXPECT_TRUE(m_sim.Frames(SKoSimMatch::Request(1, 201)).empty());
    KoRefRelease(&pLimbs);
}

TEST_F(MovementApplication, ExportsUsedWhileAnotherThreadStartsAndStopsNeverTouchAFreedOrHalfBuiltApplication)
{
    // A host registers its callback and asks for error texts on other
    // threads while one thread stops and starts the library. Under the
    // sanitizers, an export that reached the application after its deletion
    // shows as a use after free, one that read it while Init was still
    // building it as a data race.
    CStatusRecorder recorder;
    std::atomic<bool> bDone{false};
    // Registers and unregisters in a tight loop for as long as the start and stop loop runs.
    std::thread registrar([&]() {
        while (!bDone.load())
        {
            KoCreateRobotRegisterSysCB(&recorder);
            KoCreateRobotRegisterSysCB(nullptr);
        }
    });
    std::thread reader([&]() {
        char szText[128];
        while (!bDone.load())
            KoQMRobotMovementGetErrorCode(-7, szText);
    });
    // 200 start and stop cycles give the other two threads many chances to hit each phase.
    for (int i = 0; i < 200; ++i)
    {
        KoRobotMovementInit();
        KoRunGuarded("uninit under registrations", []() { KoRobotMovementUninit(); });
    }
    bDone.store(true);
    registrar.join();
    reader.join();
    // After the last stop, registering is refused again.
    EXPECT_FALSE(KoCreateRobotRegisterSysCB(&recorder));
}
