// The control device and its CAN debug channel against the simulated controller.

#include <algorithm>
#include <mutex>

#include "KoDeviceTestSupport.h"
#include "KoRobotMovementControlDevice.h"

namespace
{
// One callback call as recorded, tagged with the id of the callback object that got it. cKind says
// which of byData ('C') or vecValues ('V') is filled.
struct SDebugCall
{
    int nId;
    char cKind;  // 'C' CAN data, 'V' debug values
    unsigned char byGroup;
    unsigned char byMotor;
    KoBytes byData;
    std::vector<int32_t> vecValues;
};

// All callbacks of a test append to one log, so the order between them shows.
class CDebugLog
{
public:
    void Add(const SDebugCall& s)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vec.push_back(s);
    }
    // Swaps the log out under the lock. Each call returns only the entries added since the
    // previous Take and leaves the log empty, so one test can check its calls in batches.
    std::vector<SDebugCall> Take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<SDebugCall> vec;
        vec.swap(m_vec);
        return vec;
    }
    // Takes the same mutex because tests poll it while callbacks append from another thread.
    size_t Size()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vec.size();
    }

private:
    std::mutex m_mutex;
    std::vector<SDebugCall> m_vec;
};

class CDebugCallBack : public IKoRobotMovementControlDebugCallBack
{
public:
    CDebugCallBack(int nId, CDebugLog& log) : m_nId(nId), m_log(log) {}

    // Copies the memory block's bytes into the record. A null block or null memory leaves byData
    // empty instead of failing, so the entry is still logged.
    void OnCanDebugData(unsigned char byGroup, unsigned char byMotor, IKoRobotMemoryBlock* pData) override
    {
        SDebugCall s{m_nId, 'C', byGroup, byMotor, {}, {}};
        unsigned int nSize = 0;
        unsigned char* p = pData != nullptr ? pData->QueryMemory(nSize) : nullptr;
        if (p != nullptr)
            s.byData.assign(p, p + nSize);
        m_log.Add(s);
    }
    void OnDebugValues(int* pValues) override
    {
        SDebugCall s{m_nId, 'V', 0, 0, {}, {}};
        int32_t nCount = 0;
        // The value count is read from the four bytes just before pValues. This callback therefore
        // needs the values array to sit right after its int32 count in one buffer, and nCount sets
        // how many ints are copied.
        memcpy(&nCount, reinterpret_cast<unsigned char*>(pValues) - 4, 4);
        s.vecValues.assign(pValues, pValues + nCount);
        m_log.Add(s);
    }

private:
    int m_nId;
    CDebugLog& m_log;
};

class ControlDevice : public CKoDeviceTest
{
protected:
    // Creates the device over the base fixture's executor and queries the debug interface once.
    // Both references are released in TearDown before the base fixture drops the executor.
    void SetUp() override
    {
        CKoDeviceTest::SetUp();
        ASSERT_TRUE(CKoRobotMovementControlDevice::CreateInstance(m_pExecutor, &m_pControl));
        ASSERT_TRUE(m_pControl->QueryDebugInterface(&m_pDebug));
    }

    // Releases the interfaces before the base TearDown, which then releases the executor and pool
    // and stops the simulator.
    void TearDown() override
    {
        KoRefRelease(&m_pDebug);
        KoRefRelease(&m_pControl);
        CKoDeviceTest::TearDown();
    }

    // A CAN frame pushed by the controller marks the end of what came before it.
    void Settle(CDebugLog& log, size_t nExpected)
    {
        // Callbacks arrive on another thread, so this polls the log for up to ten seconds and
        // fails the test if fewer than nExpected entries came.
        ASSERT_TRUE(KoWaitUntil([&] { return log.Size() >= nExpected; }, std::chrono::seconds(10)));
    }

    IKoRobotMovementControlDevice* m_pControl = nullptr;
    IKoRobotMovementControlDebugInterface* m_pDebug = nullptr;
};

// Builds an answer of nSize bytes: the text at the front, cut to nSize, zero padding, and the
// int32 code at byte 64 only when nSize is at least 68. For example ("ctl-2.0", 68, 64) gives 7
// text bytes, 57 zeros, then 64 in bytes 64..67.
KoBytes VersionAnswer(const std::string& szText, size_t nSize, int32_t nCode)
{
    KoBytes by(nSize, 0);
    memcpy(by.data(), szText.data(), std::min(szText.size(), nSize));
    if (nSize >= 68)
        memcpy(by.data() + 64, &nCode, 4);
    return by;
}
}  // namespace

TEST_F(ControlDevice, VersionAnswerOfEachLengthUpdatesWhatItCarries)
{
    char sz[64];
    // UpdateDevInfo reads register 1001 of group 0 motor 0, as RegistersOfGroupZero shows. The
    // full 68-byte answer sets both the text and the code.
    m_sim.SetRegister(0, 0, 1001, VersionAnswer("ctl-2.0", 68, 64));
    m_pControl->UpdateDevInfo();
    m_pControl->GetVersion(sz);
    EXPECT_STREQ("ctl-2.0", sz);
    EXPECT_EQ(64, m_pControl->GetVersionCode());

    // 64 bytes: the text without a code; the code keeps its value.
    m_sim.SetRegister(0, 0, 1001, VersionAnswer("ctl-2.1", 64, 0));
    m_pControl->UpdateDevInfo();
    m_pControl->GetVersion(sz);
    EXPECT_STREQ("ctl-2.1", sz);
    EXPECT_EQ(64, m_pControl->GetVersionCode());

    // 63 bytes: too short for the text, nothing changes.
    m_sim.SetRegister(0, 0, 1001, VersionAnswer("ctl-9", 63, 0));
    m_pControl->UpdateDevInfo();
    m_pControl->GetVersion(sz);
    EXPECT_STREQ("ctl-2.1", sz);
    EXPECT_EQ(64, m_pControl->GetVersionCode());

    // A text filling all 64 bytes still reaches the host terminated.
    m_sim.SetRegister(0, 0, 1001, KoCat({KoBytes(64, 'z'), KoLE<int32_t>(3)}));
    m_pControl->UpdateDevInfo();
    // Filling sz with 'x' first makes a missing terminator show up as extra characters. Of the 64
    // 'z' bytes only 63 reach the host, the last place going to the terminator.
    memset(sz, 'x', sizeof(sz));
    m_pControl->GetVersion(sz);
    EXPECT_EQ(std::string(63, 'z'), std::string(sz));
    EXPECT_EQ(3, m_pControl->GetVersionCode());

    // A failed read changes nothing; GetVersion and GetVersionCode send nothing.
    m_sim.AddRule(SKoSimRule::For(2, 1001).Result(-19).Once());
    // The rule makes this read of 1001 fail once with -19, so version and code keep the previous
    // values. After ClearFrames no request is recorded, so both getters answer from what the
    // device already holds. GetVersion(nullptr) only has to return.
    m_pControl->UpdateDevInfo();
    m_sim.ClearFrames();
    m_pControl->GetVersion(sz);
    m_pControl->GetVersion(nullptr);
    EXPECT_EQ(3, m_pControl->GetVersionCode());
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(1, m_pControl->GetDeviceType());
}

TEST_F(ControlDevice, CreationReadsTheVersionCode)
{
    // The version code is taken at creation. Each instance reflects the registers the simulator
    // holds when CreateInstance runs: 0 for the first, 2 for the second.
    m_sim.Registers().SetVersion("boot", 0, false);
    IKoRobotMovementControlDevice* pOther = nullptr;
    ASSERT_TRUE(CKoRobotMovementControlDevice::CreateInstance(m_pExecutor, &pOther));
    EXPECT_EQ(0, pOther->GetVersionCode());
    KoRefRelease(&pOther);
    m_sim.Registers().SetVersion("robot", 2, true);
    ASSERT_TRUE(CKoRobotMovementControlDevice::CreateInstance(m_pExecutor, &pOther));
    EXPECT_EQ(2, pOther->GetVersionCode());
    char sz[64];
    pOther->GetVersion(sz);
    EXPECT_STREQ("robot", sz);
    KoRefRelease(&pOther);
    // With a null executor creation fails and still sets the out pointer to null.
    EXPECT_FALSE(CKoRobotMovementControlDevice::CreateInstance(nullptr, &pOther));
    EXPECT_EQ(nullptr, pOther);
}

TEST_F(ControlDevice, RegistersOfGroupZero)
{
    IKoRobotMovementControlDevice* c = m_pControl;
    // Writes go out as command 1 with the 32-bit value's bytes as payload. The GetCallBackInterval
    // after them reads the same register with command 2 and gets back the 250 that the simulator
    // stored from the write.
    EXPECT_TRUE(SendsExactly([c] { EXPECT_EQ(0, c->SetCallBackInterval(250)); }, {1, 1002, 0, 0, KoLE<uint32_t>(250)}));
    EXPECT_TRUE(SendsExactly([c] { EXPECT_EQ(0, c->SetDebugCode(0xABCD)); }, {1, 0, 0, 0, KoLE<uint32_t>(0xABCD)}));
    EXPECT_TRUE(SendsExactly([c] { EXPECT_EQ(250, c->GetCallBackInterval(nullptr)); }, {2, 1002, 0, 0, KoBytes()}));
    m_sim.SetRegisterValue<int32_t>(0, 0, 1003, 17);
    EXPECT_TRUE(SendsExactly([c] { EXPECT_EQ(17, c->GetStatus(nullptr)); }, {2, 1003, 0, 0, KoBytes()}));
    EXPECT_TRUE(SendsExactly([c] { c->UpdateDevInfo(); }, {2, 1001, 0, 0, KoBytes()}));

    // After the break, reads return their defaults (-1 for status, 0 for the interval) and report
    // -7 through the code pointer, while writes return -7 directly. SendCanDebugData with null
    // data and length 0 also gets -7, unlike the -16 for null data with length 4 below.
    ASSERT_NO_FATAL_FAILURE(BreakConnection());
    int nCode = 0;
    EXPECT_EQ(-1, c->GetStatus(&nCode));
    EXPECT_EQ(-7, nCode);
    nCode = 0;
    EXPECT_EQ(0, c->GetCallBackInterval(&nCode));
    EXPECT_EQ(-7, nCode);
    EXPECT_EQ(-7, c->SetDebugCode(1));
    EXPECT_EQ(-7, m_pDebug->SendCanDebugData(1, 1, nullptr, 0));
}

TEST_F(ControlDevice, DebugInterfaceIsOneObjectWithOneReferencePerQuery)
{
    IKoRobotMovementControlDebugInterface* pAgain = nullptr;
    // Each query gives back the same object with one more reference, which the test releases
    // itself. A null out pointer gives false.
    ASSERT_TRUE(m_pControl->QueryDebugInterface(&pAgain));
    EXPECT_EQ(m_pDebug, pAgain);
    KoRefRelease(&pAgain);
    EXPECT_FALSE(m_pControl->QueryDebugInterface(nullptr));
}

TEST_F(ControlDevice, CanDebugDataLoopsBackToCallbacksInAddressOrder)
{
    CDebugLog log;
    // cb[1] is registered twice and a null is registered too, yet only two entries remain, as the
    // two log entries below show.
    CDebugCallBack cb[2] = {CDebugCallBack(0, log), CDebugCallBack(1, log)};
    m_pDebug->RegisterCanDebugCB(&cb[1]);
    m_pDebug->RegisterCanDebugCB(&cb[0]);
    m_pDebug->RegisterCanDebugCB(&cb[1]);  // once only
    m_pDebug->RegisterCanDebugCB(nullptr);

    unsigned char byData[3] = {0xCA, 0xFE, 0x01};
    m_sim.ClearFrames();
    // Group 0x1FF and motor 0x103 keep only their low byte in the frame (0xFF, 0x03). The frame
    // goes out with nOpera 3 and sub-command 0.
    EXPECT_EQ(0, m_pDebug->SendCanDebugData(0x1FF, 0x103, byData, 3));
    SKoSimReceived sSent;
    ASSERT_TRUE(m_sim.WaitForFrame(SKoSimMatch::Any(255), std::chrono::seconds(10), &sSent));
    EXPECT_EQ(3, sSent.sFrame.nOpera);
    EXPECT_EQ(0, sSent.sFrame.nSubCmd);
    EXPECT_EQ(0xFF, sSent.sFrame.nGroup);
    EXPECT_EQ(0x03, sSent.sFrame.nMotor);
    EXPECT_EQ((KoBytes{0xCA, 0xFE, 0x01}), sSent.sFrame.vecPayload);

    // The controller loops the frame back, and each registered callback gets it once.
    Settle(log, 2);
    std::vector<SDebugCall> vec = log.Take();
    ASSERT_EQ(2u, vec.size());
    // cb[0] lies below cb[1] in the array, so address order puts id 0 first although cb[1] was
    // registered first.
    const int nFirst = (&cb[0] < &cb[1]) ? 0 : 1;
    EXPECT_EQ(nFirst, vec[0].nId);
    EXPECT_EQ(1 - nFirst, vec[1].nId);
    for (const SDebugCall& s : vec)
    {
        EXPECT_EQ('C', s.cKind);
        EXPECT_EQ(0xFF, s.byGroup);
        EXPECT_EQ(0x03, s.byMotor);
        EXPECT_EQ((KoBytes{0xCA, 0xFE, 0x01}), s.byData);
    }
    // Null data with a nonzero length is refused with -16.
    EXPECT_EQ(-16, m_pDebug->SendCanDebugData(1, 1, nullptr, 4));

    m_pDebug->UnRegisterCanDebugCB(&cb[0]);
    m_pDebug->UnRegisterCanDebugCB(&cb[0]);  // not registered: nothing
    // cb[0] was unregistered (the second call has no effect), so this pushed frame reaches cb[1]
    // only.
    ASSERT_TRUE(m_sim.Push(255, 0, 4, 5, KoBytes{9}));
    Settle(log, 1);
    vec = log.Take();
    ASSERT_EQ(1u, vec.size());
    EXPECT_EQ(1, vec[0].nId);
    m_pDebug->UnRegisterCanDebugCB(&cb[1]);
}

TEST_F(ControlDevice, DebugValuesReachCallbacksOnlyWhenTheCountFits)
{
    CDebugLog log;
    CDebugCallBack cb(7, log);
    m_pDebug->RegisterCanDebugCB(&cb);
    // None of these reaches the callback: count 0, payload shorter than the
    // count, a count claiming more values than follow, other sub-commands.
    ASSERT_TRUE(m_sim.Push(4, 1000, 0, 0, CKoSimDeviceModel::DebugValues(0, {1, 2})));
    ASSERT_TRUE(m_sim.Push(4, 1000, 0, 0, KoBytes{1, 0}));
    ASSERT_TRUE(m_sim.Push(4, 1000, 0, 0, CKoSimDeviceModel::DebugValues(5, {1, 2})));
    ASSERT_TRUE(m_sim.Push(4, 3, 0, 0, CKoSimDeviceModel::DebugValues(1, {1})));
    ASSERT_TRUE(m_sim.Push(4, 1000, 0, 0, CKoSimDeviceModel::DebugValues(3, {10, -20, 30})));
    // Waits for the one well-formed values record, count 3 with three values.
    Settle(log, 1);
    // Frames are handled in order. Once the marker's 'C' entry arrives, every push before it has
    // been handled, and a total of two proves that no malformed push reached the callback.
    ASSERT_TRUE(m_sim.Push(255, 0, 0, 0, KoBytes{}));  // marker
    Settle(log, 2);
    std::vector<SDebugCall> vec = log.Take();
    ASSERT_EQ(2u, vec.size());
    EXPECT_EQ('V', vec[0].cKind);
    EXPECT_EQ((std::vector<int32_t>{10, -20, 30}), vec[0].vecValues);
    EXPECT_EQ('C', vec[1].cKind);
    m_pDebug->UnRegisterCanDebugCB(&cb);
}

TEST_F(ControlDevice, ReleasingTheDeviceReleasesItsDebugInterface)
{
    CDebugLog log;
    CDebugCallBack cb(1, log);
    m_pDebug->RegisterCanDebugCB(&cb);
    // Releasing the device does not free its debug interface. The host reference keeps it
    // registered and still holding the executor, as the one holder left.
    KoRefRelease(&m_pControl);
    // The host's reference keeps the debug interface working.
    EXPECT_EQ(1u, ExecutorHolders());
    ASSERT_TRUE(m_sim.Push(255, 0, 1, 2, KoBytes{3}));
    Settle(log, 1);
    KoRefRelease(&m_pDebug);
    EXPECT_EQ(0u, ExecutorHolders());
    // Nothing is registered any more: a push reaches no freed object.
    ASSERT_TRUE(m_sim.Push(255, 0, 1, 2, KoBytes{3}));
    // These pushes come after the last release, so any callback call they caused would reach the
    // freed interface or add to the log.
    ASSERT_TRUE(m_sim.Push(4, 1000, 0, 0, CKoSimDeviceModel::DebugValues(1, {1})));
    // A fresh device's GetStatus is a full round trip on the same connection, so when it returns
    // the two pushes before it have been handled. nCode 0 shows the read succeeded, and a log size
    // still at 1 shows neither push reached cb.
    EXPECT_EQ(0, [this] {
        int nCode = 0;
        IKoRobotMovementControlDevice* p = nullptr;
        EXPECT_TRUE(CKoRobotMovementControlDevice::CreateInstance(m_pExecutor, &p));
        p->GetStatus(&nCode);  // a round trip after the pushes
        KoRefRelease(&p);
        return nCode;
    }());
    EXPECT_EQ(1u, log.Size());
}
