/*
 * Drives CKoRobotMovementUpdate through firmware updates against CKoSimController. A
 * CKoSimFirmwareUpdate handler on the simulator records what arrived per group and motor, and can
 * be told to fail a step, report a status or skip the restart. Each test gets a temporary folder,
 * the running simulator, a memory block pool, a TCP executor on the simulator's port and one
 * updater. A test attaches a device, writes a file, runs Update under KoRunGuarded, and then
 * compares the handler's log, the frames the simulator saw and the notices a CRecorder heard.
 * TearDown releases the updater, executor and pool, in that order, before stopping the simulator
 * and removing the folder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "IKoRobotMemoryBlock.h"
#include "IKoRobotMovementControlDevice.h"
#include "IKoRobotMovementHandDevice.h"
#include "IKoRobotMovementLimbs.h"
#include "IKoRobotMovementUpdate.h"
#include "KoRobotMovementControlDevice.h"
#include "KoRobotMovementHandDevice.h"
#include "KoRobotMovementJoint.h"
#include "KoRobotMovementLeg.h"
#include "KoRobotMovementTCPExecutor.h"
#include "KoRobotMovementUpdate.h"
#include "KoSimController.h"
#include "KoSimFirmwareUpdate.h"
#include "KoTestWatchdog.h"

// The updater against the simulated controller's firmware exchange. The
// simulator restarts within milliseconds, so the reboot waits stay short;
// only the two time-out tests sit out the full 20-second limits.

namespace
{

using namespace std::chrono_literals;

// One notice as the listener heard it.
struct SNotice
{
    // Which of the three listener callbacks produced the notice. Only Progress notices carry a
    // value and text, and only Result notices carry a code.
    enum EKind
    {
        Begin,
        Progress,
        Result,
    } eKind;
    float fProgress;
    std::string szText;
    int nResult;
};

class CRecorder : public IKoRobotMovementUpdateMsgNotify
{
public:
    void OnUpdateBegin() override { m_vecNotices.push_back({SNotice::Begin, 0.0f, "", 0}); }
    void OnUpdateProgress(float fProgress, const char* szText) override
    {
        // A null text is stored as "(null)", so it stays distinct from the empty texts the chunk
        // notices carry. The hook, by contrast, gets "" for null.
        m_vecNotices.push_back({SNotice::Progress, fProgress, szText != nullptr ? szText : "(null)", 0});
        if (m_fnOnProgress)
            m_fnOnProgress(szText != nullptr ? szText : "");
    }
    void OnUpdateResult(int* pnResult) override
    {
        // The code is copied before the recorder overwrites the caller's value, so the recorded
        // result is what the updater reported.
        m_vecNotices.push_back({SNotice::Result, 0.0f, "", pnResult != nullptr ? *pnResult : 12345});
        // The copy is ours to spoil; the updater must not believe it.
        if (pnResult != nullptr)
            *pnResult = 0;
    }

    // Texts of the progress notices, in order.
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> vec;
        for (const SNotice& s : m_vecNotices)
            if (s.eKind == SNotice::Progress)
                vec.push_back(s.szText);
        return vec;
    }
    // Returns the first progress notice with this exact text, or nullptr. The pointer is into
    // m_vecNotices and stays valid only until another notice is pushed.
    const SNotice* Find(const std::string& szText) const
    {
        for (const SNotice& s : m_vecNotices)
            if (s.eKind == SNotice::Progress && s.szText == szText)
                return &s;
        return nullptr;
    }
    std::vector<int> Results() const
    {
        std::vector<int> vec;
        for (const SNotice& s : m_vecNotices)
            if (s.eKind == SNotice::Result)
                vec.push_back(s.nResult);
        return vec;
    }

    std::vector<SNotice> m_vecNotices;
    // Called on the updater's calling thread right after each progress notice is recorded. This
    // lets a test change the world at a chosen step, as the shrinking-file test does.
    std::function<void(const std::string&)> m_fnOnProgress;
};

// A fixed seed gives the same bytes on every run, so files and digests are reproducible. Each byte
// is the low 8 bits of one mt19937 output.
std::vector<uint8_t> RandomBytes(size_t nLength, unsigned int nSeed)
{
    std::mt19937 generator(nSeed);
    std::vector<uint8_t> bytes(nLength);
    for (auto& by : bytes)
        by = static_cast<uint8_t>(generator());
    return bytes;
}

// The system's md5sum of a file: the digest the device must receive.
std::string SystemDigest(const std::string& szPath)
{
    std::string szResult;
    if (FILE* pPipe = popen(("md5sum '" + szPath + "'").c_str(), "r"))
    {
        char szLine[512] = {0};
        if (std::fgets(szLine, sizeof(szLine), pPipe) != nullptr)
            szResult.assign(szLine, strnlen(szLine, 32));
        pclose(pPipe);
    }
    return szResult;
}

class CUpdateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char szDir[] = "/tmp/koupdatetestXXXXXX";
        ASSERT_NE(mkdtemp(szDir), nullptr);
        m_szDir = szDir;

        // The handler is bound to m_sim before Start, and TearDown resets it only after Stop. So
        // it exists for the simulator's whole running life.
        m_pFirmware.reset(new CKoSimFirmwareUpdate(m_sim));
        ASSERT_TRUE(m_sim.Start());
        ASSERT_TRUE(KoCreateRobotMemoryBlockPool(&m_pPool));
        ASSERT_TRUE(CKoRobotMovementTCPExecutor::CreateInstance(m_pPool, "127.0.0.1", m_sim.Port(), &m_pExecutor));
        ASSERT_TRUE(CKoRobotMovementUpdate::CreateInstance(m_pExecutor, &m_pUpdate));
    }

    void TearDown() override
    {
        KoRefRelease(&m_pUpdate);
        KoRefRelease(&m_pExecutor);
        KoRefRelease(&m_pPool);
        m_sim.Stop();
        m_pFirmware.reset();
        std::string szCommand = "rm -rf '" + m_szDir + "'";
        EXPECT_EQ(std::system(szCommand.c_str()), 0);
    }

    std::string WriteFile(const std::string& szName, const std::vector<uint8_t>& byData)
    {
        const std::string szPath = m_szDir + "/" + szName;
        std::ofstream file(szPath, std::ios::binary);
        file.write(reinterpret_cast<const char*>(byData.data()), static_cast<std::streamsize>(byData.size()));
        return szPath;
    }

    int RunUpdate(unsigned int nMode, const std::string& szPath, IKoRobotMovementUpdateMsgNotify* pNotify)
    {
        int nResult = 1;
        // nResult starts at 1, a value no test expects, so a run that never stores a result cannot
        // pass as 0. The limit given to KoRunGuarded is 90 s, room for the two 20-second waits.
        KoRunGuarded("firmware update", [&]() { nResult = m_pUpdate->Update(nMode, szPath.c_str(), pNotify); },
                     std::chrono::seconds(90));
        return nResult;
    }

    size_t UpdateFrames(int nSubCmd)
    {
        // Counts the frames the simulator saw for the update command with this sub-command. The
        // failure cases read 1 as file information, 2 as chunks and 3 as the digest.
        return m_sim.Frames(SKoSimMatch::Request(CKoSimFirmwareUpdate::c_nUpdateCmd, nSubCmd)).size();
    }

    std::string m_szDir;
    CKoSimController m_sim;
    std::unique_ptr<CKoSimFirmwareUpdate> m_pFirmware;
    IKoRobotMemoryBlockPool* m_pPool = nullptr;
    CKoRobotMovementTCPExecutor* m_pExecutor = nullptr;
    IKoRobotMovementUpdate* m_pUpdate = nullptr;
};

// The suite reads as what it tests.
using MovementUpdate = CUpdateTest;

}  // namespace

TEST_F(MovementUpdate, BootLoaderModeTransfersTheFileAndComesBackWithTheNewVersion)
{
    IKoRobotMovementControlDevice* pControl = nullptr;
    ASSERT_TRUE(CKoRobotMovementControlDevice::CreateInstance(m_pExecutor, &pControl));
    ASSERT_EQ(m_pUpdate->AttachDeivce(pControl), 0);
    // The version text and code the device reports after its final restart. They are read back
    // through pControl at the end.
    m_pFirmware->SetNewVersion("CTRL 7.1", 3);

    // 70 bytes with 32-byte chunks gives 32 + 32 + 6, which is the chunk list checked below.
    const auto byFile = RandomBytes(70, 1);
    const std::string szPath = WriteFile("controller_fw.bin", byFile);
    CRecorder recorder;
    EXPECT_EQ(RunUpdate(EKoRobotMovementUpdateMode_BootLoader, szPath, &recorder), 0);

    // What the device received: 32, 32 and 6 bytes one after the other, the
    // name in a zero-filled field, and the digest md5sum gives.
    const SKoSimFirmwareLog sLog = m_pFirmware->Log(0, 0);
    // The device received a mode message once. The mode value differs from the application-mode
    // test's, which logs 1.
    EXPECT_EQ(sLog.vecModes, std::vector<uint32_t>{2});
    EXPECT_EQ(sLog.nAnnouncedSize, 70u);
    std::vector<uint8_t> byName(32, 0);
    std::memcpy(byName.data(), "controller_fw.bin", 17);
    EXPECT_EQ(sLog.byNameField, byName);
    const std::vector<std::pair<uint32_t, uint32_t>> chunks = {{0, 32}, {32, 32}, {64, 6}};
    EXPECT_EQ(sLog.vecChunks, chunks);
    EXPECT_EQ(sLog.byReceived, byFile);
    EXPECT_EQ(sLog.szDigest, SystemDigest(szPath));
    EXPECT_TRUE(sLog.bDigestMatched);
    EXPECT_EQ(sLog.nViolations, 0u);
    // Boot-loader mode restarts the device twice, once into the boot loader and once back out. The
    // application-mode run below sees only the final restart.
    EXPECT_EQ(sLog.nRestarts, 2u);

    // The notices, in order, with their progress values.
    const std::vector<std::string> texts = {
        "开始进入升级模式", "设备正在进入BootLoader", "设备重启成功", "设备已进入BootLoader", "开始升级", "", "", "",
        "完成升级 [0]\r\n", "[0]升级文件传输完成\r\n", "设备正在进入BootLoader", "设备重启成功", "设备已进入应用"};
    EXPECT_EQ(recorder.Texts(), texts);
    ASSERT_FALSE(recorder.m_vecNotices.empty());
    EXPECT_EQ(recorder.m_vecNotices.front().eKind, SNotice::Begin);
    std::vector<float> progress;
    for (const SNotice& s : recorder.m_vecNotices)
        if (s.eKind == SNotice::Progress)
            progress.push_back(s.fProgress);
    // Progress during the transfer is bytes sent over file size: 32/70 after the first chunk,
    // 64/70 after the second, and 70/70 = 1 after the last. The two completion texts carry 100,
    // and the restart notices that follow carry 1.
    const std::vector<float> expected = {0, 0, 0, 0, 0, 32.0f / 70, 64.0f / 70, 1, 100, 100, 1, 1, 1};
    ASSERT_EQ(progress.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_FLOAT_EQ(progress[i], expected[i]) << "notice " << i << " " << texts[i];
    // Exactly one OnUpdateResult, reporting 0. The recorder's overwrite of the pointed-to value
    // did not cause a second call.
    EXPECT_EQ(recorder.Results(), std::vector<int>{0});

    // The device's new version was read back.
    char szVersion[64] = {0};
    // The version is read from the attached device object itself. So the update left it holding
    // the device's new information.
    pControl->GetVersion(szVersion);
    EXPECT_STREQ(szVersion, "CTRL 7.1");
    EXPECT_EQ(pControl->GetVersionCode(), 3);

    EXPECT_EQ(m_pUpdate->DetachDevice(), 0);
    KoRefRelease(&pControl);
}

TEST_F(MovementUpdate, ApplicationModeUpdatesAJointWithoutLeavingTheApplication)
{
    IKoRobotMovementLeg* pLeg = nullptr;
    ASSERT_TRUE(CKoRobotMovementLeg::CreateInstance(6, m_pExecutor, &pLeg));
    IKoRobotMovementJoint* pJoint = nullptr;
    ASSERT_EQ(pLeg->GetJoint(3, &pJoint), 0);
    ASSERT_EQ(m_pUpdate->AttachDeivce(pJoint), 0);
    m_pFirmware->SetNewVersion("KNEE 1.2", 0);

    const auto byFile = RandomBytes(64, 2);
    const std::string szPath = WriteFile("knee.bin", byFile);
    CRecorder recorder;
    EXPECT_EQ(RunUpdate(EKoRobotMovementUpdateMode_Application, szPath, &recorder), 0);

    // Every update message went to group 6 (the leg) and motor 3 (the joint).
    const auto frames = m_sim.Frames(SKoSimMatch::Request(CKoSimFirmwareUpdate::c_nUpdateCmd));
    ASSERT_FALSE(frames.empty());
    for (const SKoSimReceived& s : frames)
    {
        EXPECT_EQ(s.sFrame.nGroup, 6);
        EXPECT_EQ(s.sFrame.nMotor, 3);
    }
    const SKoSimFirmwareLog sLog = m_pFirmware->Log(6, 3);
    EXPECT_EQ(sLog.vecModes, std::vector<uint32_t>{1});
    EXPECT_EQ(sLog.byReceived, byFile);
    EXPECT_TRUE(sLog.bDigestMatched);
    EXPECT_EQ(sLog.nRestarts, 1u) << "only the final restart";

    // The first wait finds the application at once: no boot-loader notices.
    const std::vector<std::string> texts = {
        "开始进入升级模式", "设备已进入应用", "开始升级", "", "", "完成升级 [0]\r\n", "[0]升级文件传输完成\r\n",
        "设备正在进入BootLoader", "设备重启成功", "设备已进入应用"};
    EXPECT_EQ(recorder.Texts(), texts);

    char szVersion[64] = {0};
    pJoint->GetVersion(szVersion);
    EXPECT_STREQ(szVersion, "KNEE 1.2");

    m_pUpdate->DetachDevice();
    KoRefRelease(&pJoint);
    KoRefRelease(&pLeg);
}

TEST_F(MovementUpdate, RunsWithoutListenerAndSendsAnEmptyBareNamedFileAsSizeZeroAndTheEmptyDigest)
{
    IKoRobotMovementHandDevice* pHand = nullptr;
    ASSERT_TRUE(CKoRobotMovementHandDevice::CreateInstance(2, m_pExecutor, &pHand));
    ASSERT_EQ(m_pUpdate->AttachDeivce(pHand), 0);
    m_pFirmware->SetRestartAfterDigest(false);

    // A bare file name (no folder in the path) is sent as it stands.
    WriteFile("empty.bin", {});
    // The working folder is switched so the bare name resolves relative to it, then switched back
    // so later tests run where they started.
    char szOldDir[4096] = {0};
    ASSERT_NE(getcwd(szOldDir, sizeof(szOldDir)), nullptr);
    ASSERT_EQ(chdir(m_szDir.c_str()), 0);
    EXPECT_EQ(RunUpdate(EKoRobotMovementUpdateMode_Application, "empty.bin", nullptr), 0);
    ASSERT_EQ(chdir(szOldDir), 0);

    // Hand 2's messages are logged under group 2 and motor 8, the address the updater worked out
    // for that hand.
    const SKoSimFirmwareLog sLog = m_pFirmware->Log(2, 8);
    EXPECT_TRUE(sLog.bFileInfo);
    EXPECT_EQ(sLog.nAnnouncedSize, 0u);
    std::vector<uint8_t> byName(32, 0);
    std::memcpy(byName.data(), "empty.bin", 9);
    EXPECT_EQ(sLog.byNameField, byName);
    // Zero bytes means no chunk message at all, yet the file information and the digest still go
    // out.
    EXPECT_TRUE(sLog.vecChunks.empty());
    // A fixed constant rather than SystemDigest, so the expected value for an empty file does not
    // depend on md5sum running.
    EXPECT_EQ(sLog.szDigest, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_TRUE(sLog.bDigestMatched);

    m_pUpdate->DetachDevice();
    KoRefRelease(&pHand);
}

TEST_F(MovementUpdate, FailingStepsEndWithTheirCodeAndSendNothingAfterwards)
{
    IKoRobotMovementControlDevice* pControl = nullptr;
    ASSERT_TRUE(CKoRobotMovementControlDevice::CreateInstance(m_pExecutor, &pControl));
    ASSERT_EQ(m_pUpdate->AttachDeivce(pControl), 0);
    const std::string szPath = WriteFile("fw.bin", RandomBytes(70, 3));

    // One fault: what to break in the simulator, the code Update must return, how many messages of
    // each kind went out before it stopped, and how the notices end.
    struct SCase
    {
        const char* szWhat;
        unsigned int nMode;
        std::function<void(CKoSimFirmwareUpdate&)> fnFault;
        int nExpected;
        size_t nFileInfos;   // file-information messages sent
        size_t nChunks;      // chunk messages sent
        size_t nDigests;     // digest messages sent
        std::vector<std::string> vecEndTexts;  // the last notices
        std::vector<int> vecResults;          // OnUpdateResult calls
    };
    // A device's code is not always what Update returns: a refused enter (-19) and a wrong status
    // after entering both end as -14, while a refused file information, chunk or digest passes its
    // own code through. FailStep's third argument picks the chunk from 0, so 1 fails the second
    // chunk after two went out. OnUpdateResult is called only once chunks were sent. The last case
    // reports 0 there, since the transfer went through, yet still returns -14.
    const std::vector<SCase> cases = {
        {"enter refused: the device stays in its application, not in its update state", 1,
         [](CKoSimFirmwareUpdate& f) { f.FailStep(EKoSimUpdateStep::Enter, -19); }, -14, 0, 0, 0,
         {"设备已进入应用"}, {}},
        {"device in the boot loader but with the wrong update status", 2,
         [](CKoSimFirmwareUpdate& f) { f.SetStatusAfterEnter(4); }, -14, 0, 0, 0, {"设备已进入BootLoader"}, {}},
        {"file information refused", 2,
         [](CKoSimFirmwareUpdate& f) { f.FailStep(EKoSimUpdateStep::FileInfo, -20); }, -20, 1, 0, 0, {"开始升级"}, {}},
        {"second chunk times out", 2,
         [](CKoSimFirmwareUpdate& f) { f.FailStep(EKoSimUpdateStep::Chunk, -6, 1); }, -6, 1, 2, 0,
         {"", "Pos 32 Trans [32] [-6]\r\n", "[-6]传输升级文件失败\r\n"}, {-6}},
        {"last chunk refused", 1,
         [](CKoSimFirmwareUpdate& f) { f.FailStep(EKoSimUpdateStep::Chunk, -12, 2); }, -12, 1, 3, 0,
         {"", "", "Pos 64 Trans [6] [-12]\r\n", "[-12]传输升级文件失败\r\n"}, {-12}},
        {"digest refused", 2, [](CKoSimFirmwareUpdate& f) { f.FailStep(EKoSimUpdateStep::Digest, -11); }, -11, 1, 3,
         1, {"完成升级 [-11]\r\n", "[-11]传输升级文件失败\r\n"}, {-11}},
        {"device comes back with a non-zero status", 1, [](CKoSimFirmwareUpdate& f) { f.SetFinalState(2, 5); }, -14,
         1, 3, 1, {"设备已进入应用"}, {0}},
    };

    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szWhat);
        CKoSimFirmwareUpdate firmware(m_sim);  // replaces the fixture's handlers for this case
        firmware.ResetDevice(0, 0);            // whatever the last case left
        c.fnFault(firmware);
        // Clearing before each run makes the frame counts below belong to this case alone.
        m_sim.ClearFrames();
        CRecorder recorder;
        EXPECT_EQ(RunUpdate(c.nMode, szPath, &recorder), c.nExpected);
        EXPECT_EQ(UpdateFrames(1), c.nFileInfos);
        EXPECT_EQ(UpdateFrames(2), c.nChunks);
        EXPECT_EQ(UpdateFrames(3), c.nDigests);
        const std::vector<std::string> texts = recorder.Texts();
        ASSERT_GE(texts.size(), c.vecEndTexts.size());
        // Only the tail of the notices is compared, because the cases share their opening notices
        // and differ in how they end.
        EXPECT_EQ(std::vector<std::string>(texts.end() - c.vecEndTexts.size(), texts.end()), c.vecEndTexts);
        EXPECT_EQ(recorder.Results(), c.vecResults);
        // Only the second-chunk timeout produces this text. Its notice carries the progress of the
        // 32 bytes already sent, 32/70, not of the failed chunk.
        if (const SNotice* pFailed = recorder.Find("Pos 32 Trans [32] [-6]\r\n"))
        {
            EXPECT_FLOAT_EQ(pFailed->fProgress, 32.0f / 70);
        }
    }
    m_pUpdate->DetachDevice();
    KoRefRelease(&pControl);
}

TEST_F(MovementUpdate, RefusesBadArgumentsBeforeSendingAnything)
{
    // Nothing is attached yet, so this call must be refused with -16 before the file is looked at.
    const std::string szFile = WriteFile("fw.bin", RandomBytes(10, 4));
    // No device attached.
    EXPECT_EQ(RunUpdate(1, szFile, nullptr), -16);

    IKoRobotMovementControlDevice* pControl = nullptr;
    ASSERT_TRUE(CKoRobotMovementControlDevice::CreateInstance(m_pExecutor, &pControl));
    ASSERT_EQ(m_pUpdate->AttachDeivce(pControl), 0);

    // A file just beyond what the 32-bit size field can say (sparse, so it
    // takes no disk space).
    const std::string szHuge = m_szDir + "/huge.bin";
    {
        FILE* pFile = std::fopen(szHuge.c_str(), "wb");
        ASSERT_NE(pFile, nullptr);
        // 0x100000000 bytes is 2^32, one more than the largest value a 32-bit size can hold
        // (0xFFFFFFFF).
        ASSERT_EQ(ftruncate(fileno(pFile), 0x100000000LL), 0);
        std::fclose(pFile);
    }

    struct SCase
    {
        const char* szWhat;
        const char* szPath;
        int nExpected;
    };
    // Path checks come in this order: null or empty gives -10, unreadable or not a regular file
    // gives -11, and too large gives -18.
    const SCase cases[] = {
        {"null path", nullptr, -10},
        {"empty path", "", -10},
        {"missing file", "/nonexistent/dir/fw.bin", -11},
        {"directory", m_szDir.c_str(), -11},
        {"4 GiB file", szHuge.c_str(), -18},
    };
    for (const SCase& c : cases)
    {
        CRecorder recorder;
        int nResult = 1;
        // Update is called directly because RunUpdate takes a std::string, which cannot be built
        // from the null path in the first case.
        KoRunGuarded(c.szWhat, [&]() { nResult = m_pUpdate->Update(1, c.szPath, &recorder); });
        EXPECT_EQ(nResult, c.nExpected) << c.szWhat;
        // Not even the begin notice, so every refusal happens before OnUpdateBegin.
        EXPECT_TRUE(recorder.m_vecNotices.empty()) << c.szWhat;
    }
    // Any update frame at all, across every case, would fail this check.
    EXPECT_EQ(m_sim.Frames(SKoSimMatch::Any(CKoSimFirmwareUpdate::c_nUpdateCmd)).size(), 0u);
    m_pUpdate->DetachDevice();
    KoRefRelease(&pControl);
}

TEST_F(MovementUpdate, AttachTakesControllerJointsAndHandsButNotFingers)
{
    IKoRobotMovementHandDevice* pHand = nullptr;
    ASSERT_TRUE(CKoRobotMovementHandDevice::CreateInstance(1, m_pExecutor, &pHand));
    IKoRobotMovementHandFinger* pFinger = nullptr;
    // GetFinger answers 1 on success here, and the finger it gives cannot be attached.
    ASSERT_EQ(pHand->GetFinger(0, &pFinger), 1);
    IKoRobotMovementJoint* pOrphan = nullptr;
    // A joint made with nullptr as its second argument. The updater addresses it as group 255,
    // motor 4, as the cases below expect.
    ASSERT_TRUE(CKoRobotMovementJoint::CreateInstance(4, nullptr, m_pExecutor, &pOrphan));
    // AddRef followed by Release yields the current count without changing it. Comparing it after
    // the attach shows that AttachDeivce takes no reference.
    const uint32_t nHandCount = (pHand->AddRef(), pHand->Release());

    EXPECT_EQ(m_pUpdate->AttachDeivce(nullptr), -1);
    EXPECT_EQ(m_pUpdate->AttachDeivce(pFinger), -1);
    EXPECT_EQ(m_pUpdate->AttachDeivce(pHand), 0);
    EXPECT_EQ((pHand->AddRef(), pHand->Release()), nHandCount) << "the attached device is not counted";
    EXPECT_EQ(m_pUpdate->AttachDeivce(pHand), -1) << "already attached";
    EXPECT_EQ(m_pUpdate->DetachDevice(), 0);

    // Where the messages go tells the address the updater worked out: the
    // enter message is refused, so each attempt sends it and stops after
    // one read of the running system and one of the status.
    m_pFirmware->FailStep(EKoSimUpdateStep::Enter, -19);
    const std::string szPath = WriteFile("fw.bin", RandomBytes(8, 5));
    struct SCase
    {
        IKoRobotMovementDevice* pDevice;
        uint8_t nGroup;
        uint8_t nMotor;
    };
    // The hand is expected at group 1, motor 8, and the joint made with nullptr at group 255,
    // motor 4.
    const SCase cases[] = {{pHand, 1, 8}, {pOrphan, 255, 4}};
    for (const SCase& c : cases)
    {
        ASSERT_EQ(m_pUpdate->AttachDeivce(c.pDevice), 0);
        m_sim.ClearFrames();
        RunUpdate(1, szPath, nullptr);
        SKoSimReceived sEnter;
        // Waits up to 5 s for sub-command 4. Its payload is the requested mode 1 as four
        // little-endian bytes.
        ASSERT_TRUE(m_sim.WaitForFrame(SKoSimMatch::Request(CKoSimFirmwareUpdate::c_nUpdateCmd, 4), 5s, &sEnter));
        EXPECT_EQ(sEnter.sFrame.nGroup, c.nGroup);
        EXPECT_EQ(sEnter.sFrame.nMotor, c.nMotor);
        EXPECT_EQ(sEnter.sFrame.vecPayload, (std::vector<uint8_t>{1, 0, 0, 0}));
        m_pUpdate->DetachDevice();
    }

    KoRefRelease(&pOrphan);
    KoRefRelease(&pFinger);
    KoRefRelease(&pHand);
}

TEST_F(MovementUpdate, FileThatShrinksDuringTheUpdateEndsWithAnErrorNotSuccess)
{
    IKoRobotMovementControlDevice* pControl = nullptr;
    ASSERT_TRUE(CKoRobotMovementControlDevice::CreateInstance(m_pExecutor, &pControl));
    ASSERT_EQ(m_pUpdate->AttachDeivce(pControl), 0);
    const auto byFile = RandomBytes(70, 6);
    const std::string szPath = WriteFile("shrinking.bin", byFile);

    // Once the size has gone out the file loses its tail.
    CRecorder recorder;
    // The hook fires on the progress text that, in the boot-loader run above, comes just before
    // the chunks. Cutting the file to 40 bytes then leaves the first 32-byte chunk whole and only
    // 8 bytes for the second, against the 70 already announced.
    recorder.m_fnOnProgress = [&](const std::string& szText) {
        if (szText == "开始升级")
        {
            ASSERT_EQ(truncate(szPath.c_str(), 40), 0);
        }
    };
    // The short read ends the update with -11 instead of sending a padded or partial file as
    // success.
    EXPECT_EQ(RunUpdate(EKoRobotMovementUpdateMode_BootLoader, szPath, &recorder), -11);

    const SKoSimFirmwareLog sLog = m_pFirmware->Log(0, 0);
    EXPECT_EQ(sLog.nAnnouncedSize, 70u);
    // Exactly the 40 bytes that were still there arrived: 32 in the first chunk and 8 in the
    // second.
    EXPECT_EQ(sLog.byReceived, std::vector<uint8_t>(byFile.begin(), byFile.begin() + 40));
    EXPECT_EQ(UpdateFrames(3), 0u) << "no digest for a file that was not sent whole";
    ASSERT_FALSE(recorder.Texts().empty());
    EXPECT_EQ(recorder.Texts().back(), "[-11]传输升级文件失败\r\n");
    EXPECT_EQ(recorder.Results(), std::vector<int>{-11});

    m_pUpdate->DetachDevice();
    KoRefRelease(&pControl);
}

TEST_F(MovementUpdate, TwoUpdatesAtOnceEachSendTheirOwnDigest)
{
    // Two hands on one connection, each with its own updater; no restarts,
    // so that neither disturbs the other's connection.
    m_pFirmware->SetRestartAfterDigest(false);
    IKoRobotMovementHandDevice* pHands[2] = {};
    IKoRobotMovementUpdate* pUpdates[2] = {};
    std::string szPaths[2];
    std::vector<uint8_t> byFiles[2];
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_TRUE(CKoRobotMovementHandDevice::CreateInstance(static_cast<unsigned char>(i + 1), m_pExecutor, &pHands[i]));
        ASSERT_TRUE(CKoRobotMovementUpdate::CreateInstance(m_pExecutor, &pUpdates[i]));
        ASSERT_EQ(pUpdates[i]->AttachDeivce(pHands[i]), 0);
        // Sizes 3000 and 3077 with seeds 10 and 11, so the two files differ in both length and
        // content. In 32-byte chunks, 3000 is 93 full chunks plus 24 bytes, and 3077 is 96 plus 5.
        byFiles[i] = RandomBytes(3000 + 77 * i, 10 + i);
        szPaths[i] = WriteFile("hand" + std::to_string(i + 1) + ".bin", byFiles[i]);
    }

    int nResults[2] = {1, 1};
    KoRunGuarded("two updates", [&]() {
        // The second update runs on its own thread while the first runs on this one, so both
        // exchanges share the executor at once. The join sits inside the guard, so a hang in
        // either one is caught.
        std::thread other([&]() { nResults[1] = pUpdates[1]->Update(1, szPaths[1].c_str(), nullptr); });
        nResults[0] = pUpdates[0]->Update(1, szPaths[0].c_str(), nullptr);
        other.join();
    });

    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(nResults[i], 0) << "hand " << i + 1;
        // Each hand's log is kept under its own group, so crossed chunks or digests would show up
        // as a mismatch here.
        const SKoSimFirmwareLog sLog = m_pFirmware->Log(static_cast<uint8_t>(i + 1), 8);
        EXPECT_EQ(sLog.byReceived, byFiles[i]);
        EXPECT_EQ(sLog.szDigest, SystemDigest(szPaths[i]));
        EXPECT_TRUE(sLog.bDigestMatched);
        pUpdates[i]->DetachDevice();
        KoRefRelease(&pUpdates[i]);
        KoRefRelease(&pHands[i]);
    }
}

// The two slow paths: each sits out a full 20-second limit.
TEST_F(MovementUpdate, GivesUpWhenTheDeviceStaysInItsUpdateState)
{
    IKoRobotMovementControlDevice* pControl = nullptr;
    ASSERT_TRUE(CKoRobotMovementControlDevice::CreateInstance(m_pExecutor, &pControl));
    ASSERT_EQ(m_pUpdate->AttachDeivce(pControl), 0);
    // The device never leaves its update state, so the updater's wait must run out and return -13.
    m_pFirmware->StayInUpdateState(true);
    const std::string szPath = WriteFile("fw.bin", RandomBytes(40, 7));

    m_sim.ClearFrames();
    EXPECT_EQ(RunUpdate(EKoRobotMovementUpdateMode_Application, szPath, nullptr), -13);
    // The wait paced itself: a few thousand reads at most, not a spin.
    const size_t nReads = m_sim.Frames(SKoSimMatch::Request(2, 1003, 0, 0)).size();
    EXPECT_GT(nReads, 10u);
    EXPECT_LT(nReads, 4000u);
    m_pUpdate->DetachDevice();
    KoRefRelease(&pControl);
}

TEST_F(MovementUpdate, GivesUpWhenTheDeviceDoesNotComeBackIntoItsApplication)
{
    IKoRobotMovementControlDevice* pControl = nullptr;
    ASSERT_TRUE(CKoRobotMovementControlDevice::CreateInstance(m_pExecutor, &pControl));
    ASSERT_EQ(m_pUpdate->AttachDeivce(pControl), 0);
    m_pFirmware->SetFinalState(1, 0);  // restarts into the boot loader again
    const std::string szPath = WriteFile("fw.bin", RandomBytes(40, 8));

    CRecorder recorder;
    EXPECT_EQ(RunUpdate(EKoRobotMovementUpdateMode_BootLoader, szPath, &recorder), -13);
    EXPECT_EQ(recorder.Results(), std::vector<int>{0}) << "the transfer itself went through";
    // The notices end on the restart text, without the one that followed it in the successful
    // boot-loader run.
    EXPECT_EQ(recorder.Texts().back(), "设备重启成功");
    m_pUpdate->DetachDevice();
    KoRefRelease(&pControl);
}
