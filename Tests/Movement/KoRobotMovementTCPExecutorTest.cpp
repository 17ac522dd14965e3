// Register reads and writes and the callback hub of the register executor,
// against the simulated controller on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "KoRobotMovementProfile.h"
#include "KoRobotMovementProtocolDefine.h"
#include "KoRobotMovementTCPExecutor.h"
#include "KoSimController.h"
#include "KoTestWatchdog.h"

namespace
{

// Upper bound for the simulator's waits for a connection or a frame, so a frame that never comes
// fails the test instead of hanging it.
const std::chrono::seconds c_tBound(10);

// Casts a raw register number to the enum the executor takes, so tests can pass any number, such
// as 7 or 2006, without naming an enumerator.
EKoRobotMovementProtocolRegister Reg(unsigned short n)
{
    return static_cast<EKoRobotMovementProtocolRegister>(n);
}

// Records every call in one journal shared by several callbacks, so that
// the order across callbacks shows.
class CJournal
{
public:
    // Callbacks may run on the executor's threads while the test thread reads the journal, so
    // every access goes through this one mutex.
    void Add(const void* pWho, int nWhat)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vec.emplace_back(pWho, nWhat);
    }
    // Returns a copy taken under the lock, so the test can index or compare it while callbacks
    // keep appending.
    std::vector<std::pair<const void*, int>> Entries()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vec;
    }
    // Counts entries by callback address only, whatever code they carry.
    size_t Count(const void* pWho)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<size_t>(std::count_if(m_vec.begin(), m_vec.end(), [&](const auto& e) { return e.first == pWho; }));
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<const void*, int>> m_vec;
};

// Logs each push as (this, SubCmd) and each connection notice as (this, negated status), so pushes
// and notices keep their relative order in one journal; it keeps the raw block pointers to compare
// them across callbacks, and runs an optional hook inside the delivery so a test can block or act
// during a fan-out.
class CJournalCallBack final : public IKoRobotMovementTCPTransferCallBack
{
public:
    explicit CJournalCallBack(CJournal& journal) : m_journal(journal) {}
    // Journals first, then records the block and runs the hook with m_mutex held, so a hook must
    // not take this object's m_mutex again.
    int OnTransData(const SKoRobotMovementEthernetProtocolData& sHeader, IKoRobotMemoryBlock* pData) override
    {
        m_journal.Add(this, sHeader.SubCmd);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecBlocks.push_back(pData);
        if (m_fnOnPush)
            m_fnOnPush(sHeader);
        return 0;
    }
    // Negating the status keeps notices apart from SubCmd values; the tests expect -3 here after a
    // dropped connection.
    void OnNotifyDeviceWorkStatus(EKoNotifySocketFailed eStatus) override
    {
        m_journal.Add(this, -static_cast<int>(eStatus));
    }

    CJournal& m_journal;
    std::mutex m_mutex;
    std::vector<const void*> m_vecBlocks;
    std::function<void(const SKoRobotMovementEthernetProtocolData&)> m_fnOnPush;
};

// TearDown releases the executor before the pool it was built on, then stops the simulator and
// resets the profile globals that one test changes, so later tests do not inherit its motor
// filter.
class Executor : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sim.Start());
        ASSERT_TRUE(KoCreateRobotMemoryBlockPool(&m_pPool));
        KoRunGuarded("create", [&]() {
            ASSERT_TRUE(CKoRobotMovementTCPExecutor::CreateInstance(m_pPool, "127.0.0.1", m_sim.Port(), &m_pExecutor));
        });
        // An ASSERT inside the guarded lambda only returns from the lambda, so the result is
        // checked again on the fixture's own frame.
        ASSERT_NE(m_pExecutor, nullptr);
        // Until the simulator has taken the connection a drop closes nothing.
        ASSERT_TRUE(m_sim.WaitForOpen(1, c_tBound));
    }
    void TearDown() override
    {
        KoRunGuarded("release", [&]() { KoRefRelease(&m_pExecutor); });
        KoRefRelease(&m_pPool);
        m_sim.Stop();
        KoRobotMovementProfile::g_bEnableMotorInfo = false;
        KoRobotMovementProfile::g_vetCanUseMotor.clear();
    }

    // Under ASSERT_NO_FATAL_FAILURE: a break that did not happen stops the test.
    void BreakConnection()
    {
        // Exactly one connection must be closed, then the executor itself must see the loss, so
        // the next call meets a closed link instead of racing the drop.
        ASSERT_EQ(m_sim.DropConnection(false), 1u);
        ASSERT_TRUE(KoWaitUntil([&]() { return !m_pExecutor->IsConnect(); }));
    }

    CKoSimController m_sim;
    IKoRobotMemoryBlockPool* m_pPool = nullptr;
    CKoRobotMovementTCPExecutor* m_pExecutor = nullptr;
};

} // namespace

TEST_F(Executor, CreateFailsWithoutAController)
{
    CKoSimController refusing;
    ASSERT_TRUE(refusing.Start());
    ASSERT_TRUE(refusing.SetAcceptMode(EKoSimAcceptMode::Refuse));
    // Non-null sentinel: the test then sees that a failed CreateInstance resets the out pointer to
    // nullptr.
    CKoRobotMovementTCPExecutor* pExecutor = reinterpret_cast<CKoRobotMovementTCPExecutor*>(1);
    KoRunGuarded("create refused", [&]() {
        EXPECT_FALSE(CKoRobotMovementTCPExecutor::CreateInstance(m_pPool, "127.0.0.1", refusing.Port(), &pExecutor));
    });
    EXPECT_EQ(pExecutor, nullptr);
    EXPECT_FALSE(CKoRobotMovementTCPExecutor::CreateInstance(m_pPool, "not an address", refusing.Port(), &pExecutor));
}

TEST_F(Executor, GetRegisterCopiesWhatTheAnswerHolds)
{
    struct SCase
    {
        const char* szName;
        std::vector<uint8_t> byPayload; // answer payload after the code
        int32_t nCode;
        unsigned int nAsk;
        int nExpected;
        std::vector<uint8_t> byDst; // destination afterwards, from 8 bytes of 0xEE
    };
    const std::vector<uint8_t> byUntouched(8, 0xEE);
    // Traced: an 8-byte payload with an ask of 2 copies bytes 1 and 2 and leaves six 0xEE; a
    // 2-byte payload with an ask of 4 gives -12 and writes nothing; code -19 is passed through and
    // nothing is written.
    const std::vector<SCase> vecCases = {
        {"exact size", {1, 2, 3, 4}, 0, 4, 0, {1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"longer payload is cut", {1, 2, 3, 4, 5, 6, 7, 8}, 0, 2, 0, {1, 2, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"shorter payload", {1, 2}, 0, 4, -12, byUntouched},
        {"failure code", {1, 2, 3, 4}, -19, 4, -19, byUntouched},
    };
    for (const SCase& sCase : vecCases)
    {
        SCOPED_TRACE(sCase.szName);
        // Each case adds a rule for the read below, with that case's code and payload.
        m_sim.AddRule(SKoSimRule::For(2, 7, 1, 3).Result(sCase.nCode).Payload(sCase.byPayload).Once());
        std::vector<uint8_t> byDst = byUntouched;
        // Preset to 1, which no case expects, so a call that never ran shows.
        int nResult = 1;
        KoRunGuarded("get", [&]() { nResult = m_pExecutor->GetRegister(Reg(7), 1, 3, byDst.data(), sCase.nAsk); });
        EXPECT_EQ(nResult, sCase.nExpected);
        EXPECT_EQ(byDst, sCase.byDst);
    }

    // A null destination is refused instead of written through.
    EXPECT_EQ(m_pExecutor->GetRegister(Reg(7), 1, 3, nullptr, 4), -16);

    // A value written through the executor reads back through it.
    const double dValue = 12.5;
    // The read-back only matches if the simulator stores the written bytes, and the recorded
    // request carries exactly the 8 bytes of the double.
    EXPECT_EQ(m_pExecutor->SetRegister(Reg(2), 1, 3, &dValue, sizeof(dValue), true), 0);
    double dRead = 0;
    EXPECT_EQ(m_pExecutor->GetRegister(Reg(2), 1, 3, &dRead, sizeof(dRead)), 0);
    EXPECT_EQ(dRead, dValue);
    SKoSimReceived sReceived;
    ASSERT_TRUE(m_sim.WaitForFrame(SKoSimMatch::Request(1, 2, 1, 3), c_tBound, &sReceived));
    EXPECT_EQ(sReceived.sFrame.vecPayload.size(), sizeof(double));

    // A finger's request carries its one-byte prefix before the data.
    unsigned char byFinger = 3;
    // 500 is 0x01F4, so after the prefix byte 3 the payload reads F4 01 00 00, least significant
    // byte first.
    const int32_t nPosition = 500;
    EXPECT_EQ(m_pExecutor->SetRegister(Reg(2006), 1, 8, &nPosition, 4, true, &byFinger, 1), 0);
    ASSERT_TRUE(m_sim.WaitForFrame(SKoSimMatch::Request(1, 2006, 1, 8), c_tBound, &sReceived));
    EXPECT_EQ(sReceived.sFrame.vecPayload, std::vector<uint8_t>({3, 0xF4, 0x01, 0, 0}));
}

TEST_F(Executor, SetRegisterReturnsTheAnswersCodeOrRefusal)
{
    const int32_t nOne = 1;
    // The executor returns the answer's code, here -19, as its own result.
    m_sim.AddRule(SKoSimRule::For(1, 1, 2, 4).Result(-19).Once());
    EXPECT_EQ(m_pExecutor->SetRegister(Reg(1), 2, 4, &nOne, 4, true), -19);

    // With motor info enabled and only the pair {2, 255} listed, calls for motor 4 on 2 are
    // refused with -20, waiting or not, reads included, while motor 255 passes.
    KoRobotMovementProfile::g_bEnableMotorInfo = true;
    KoRobotMovementProfile::g_vetCanUseMotor = {{2, 255}};
    EXPECT_EQ(m_pExecutor->SetRegister(Reg(1), 2, 4, &nOne, 4, true), -20);
    EXPECT_EQ(m_pExecutor->SetRegister(Reg(1), 2, 4, &nOne, 4, false), -20);
    int32_t nValue = 0;
    EXPECT_EQ(m_pExecutor->GetRegister(Reg(1), 2, 4, &nValue, 4), -20);
    EXPECT_EQ(m_pExecutor->SetRegister(Reg(201), 2, 255, &nOne, 4, true), 0);
    // Only the first, unfiltered write for (2, 4) reached the simulator; the refused calls sent
    // nothing.
    EXPECT_EQ(m_sim.Frames(SKoSimMatch::Any(c_nKoSimAny, c_nKoSimAny, 2, 4)).size(), 1u);
}

TEST_F(Executor, WriteWithoutWaitReturnsAtOnceAndDropsTheLateAnswer)
{
    const int32_t nOne = 1;
    // Delay(50) makes the -19 answer arrive after the no-wait write has already returned 0.
    m_sim.AddRule(SKoSimRule::For(1, 3, 1, 1).Result(-19).Delay(50).Once());
    int nResult = 1;
    KoRunGuarded("no-wait write", [&]() { nResult = m_pExecutor->SetRegister(Reg(3), 1, 1, &nOne, 4, false); });
    EXPECT_EQ(nResult, 0);
    ASSERT_TRUE(m_sim.WaitForFrame(SKoSimMatch::Request(1, 3, 1, 1), c_tBound));

    // The late answer (-19) belongs to nobody: the next requests get theirs.
    int32_t nValue = 0;
    // Each read gets 0, so the late -19 was handed to none of them.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(m_pExecutor->GetRegister(Reg(3), 1, 1, &nValue, 4), 0);

    ASSERT_NO_FATAL_FAILURE(BreakConnection());
    // Once the link is down, even a write that does not wait returns -7 instead of 0.
    EXPECT_EQ(m_pExecutor->SetRegister(Reg(3), 1, 1, &nOne, 4, false), -7);
}

TEST_F(Executor, WaitingCallTimesOutAfterItsFixedBound)
{
    // The one test that runs into the 5000 ms time-out.
    m_sim.AddRule(SKoSimRule::For(2, 9).NoAnswer().Once());
    // Preset to 77 to show that a timed-out read leaves the destination untouched.
    int32_t nValue = 77;
    int nResult = 1;
    // The guard gets 30 s, well above the 5000 ms wait, so only the executor's time-out can end
    // the call.
    KoRunGuarded("time-out", [&]() { nResult = m_pExecutor->GetRegister(Reg(9), 1, 1, &nValue, 4); },
                 std::chrono::seconds(30));
    EXPECT_EQ(nResult, -6);
    EXPECT_EQ(nValue, 77);
    EXPECT_EQ(m_pExecutor->GetRegister(Reg(9), 1, 1, &nValue, 4), 0);
}

TEST_F(Executor, BrokenConnectionFailsEveryWaiterAndReconnectRestoresService)
{
    // This rule is not marked Once, so each of the four reads of register 10 stays unanswered
    // until the drop.
    m_sim.AddRule(SKoSimRule::For(2, 10).NoAnswer());
    CJournal journal;
    CJournalCallBack callBack(journal);
    m_pExecutor->RegisterCB(&callBack);

    const int nSenders = 4;
    std::vector<int> vecResults(nSenders, 1);
    std::vector<int32_t> vecValues(nSenders, 55);
    KoRunGuarded("waiters", [&]() {
        std::vector<std::thread> vecThreads;
        for (int i = 0; i < nSenders; ++i)
            vecThreads.emplace_back(
                [&, i]() { vecResults[i] = m_pExecutor->GetRegister(Reg(10), 1, 1, &vecValues[i], 4); });
        // The drop waits until all four requests reached the simulator, so each thread is really
        // waiting when the link goes.
        ASSERT_TRUE(m_sim.WaitForFrames(SKoSimMatch::Request(2, 10), nSenders, c_tBound));
        m_sim.DropConnection(true);
        for (std::thread& t : vecThreads)
            t.join();
    }, std::chrono::seconds(4)); // well inside the 5000 ms time-out: they end at once
    // Each waiter ends with -7 and its destination keeps 55.
    EXPECT_EQ(vecResults, std::vector<int>(nSenders, -7));
    EXPECT_EQ(vecValues, std::vector<int32_t>(nSenders, 55));
    EXPECT_FALSE(m_pExecutor->IsConnect());
    // The waiters are failed before the loss is told to the callbacks, so
    // the notice may still be on its way.
    ASSERT_TRUE(KoWaitUntil([&]() { return journal.Count(&callBack) >= 1; })) << "the loss reaches the callback";
    // The first journal entry is the loss notice, -3 after negation.
    EXPECT_EQ(journal.Entries().front().second, -3);

    unsigned char byCan[2] = {1, 2};
    // While disconnected, the CAN debug send is refused with -7.
    EXPECT_EQ(m_pExecutor->SendDebugCanData(0, 0, byCan, 2), -7);
    // Removes the no-answer rule so the read after reconnecting gets its answer.
    m_sim.ClearRules();
    int nReConnect = 1;
    KoRunGuarded("reconnect", [&]() { nReConnect = m_pExecutor->ReConnect(); });
    EXPECT_EQ(nReConnect, 0);
    EXPECT_TRUE(m_pExecutor->IsConnect());
    int32_t nValue = 0;
    EXPECT_EQ(m_pExecutor->GetRegister(Reg(10), 1, 1, &nValue, 4), 0);
    EXPECT_EQ(m_pExecutor->SendDebugCanData(0, 0, byCan, 2), 0);
    SKoSimReceived sReceived;
    // The CAN frame arrives with nOpera 3 and the two bytes as sent.
    ASSERT_TRUE(m_sim.WaitForFrame(SKoSimMatch::Any(255, 0), c_tBound, &sReceived));
    EXPECT_EQ(sReceived.sFrame.nOpera, 3);
    EXPECT_EQ(sReceived.sFrame.vecPayload, std::vector<uint8_t>({1, 2}));
    // Unregistered before the stack callback goes out of scope.
    m_pExecutor->UnRegisterCB(&callBack);
}

TEST_F(Executor, FansPushesOutOnceToEachCallbackInAddressOrder)
{
    CJournal journal;
    std::vector<CJournalCallBack*> vecCallBacks;
    // Heap objects with distinct addresses; the expected delivery order is derived from these
    // addresses.
    for (int i = 0; i < 4; ++i)
        vecCallBacks.push_back(new CJournalCallBack(journal));
    // Registered in reverse; one twice. Null and unknown pointers change nothing.
    for (auto it = vecCallBacks.rbegin(); it != vecCallBacks.rend(); ++it)
        m_pExecutor->RegisterCB(*it);
    // A second registration of the same callback must not add a second delivery.
    m_pExecutor->RegisterCB(vecCallBacks[1]);
    m_pExecutor->RegisterCB(nullptr);
    CJournalCallBack stranger(journal);
    m_pExecutor->UnRegisterCB(&stranger);
    m_pExecutor->UnRegisterCB(nullptr);

    ASSERT_TRUE(m_sim.Push(4, 1, 0, 0, {1, 0, 0, 0}));
    ASSERT_TRUE(m_sim.Push(4, 3, 0, 0, {2, 0, 0, 0}));
    // Four callbacks times two pushes gives 8 entries; a duplicate delivery would exceed it.
    ASSERT_TRUE(KoWaitUntil([&]() { return journal.Entries().size() == 8; }));

    std::vector<CJournalCallBack*> vecSorted = vecCallBacks;
    // Sorting by pointer value gives the expected order within each push.
    std::sort(vecSorted.begin(), vecSorted.end());
    std::vector<std::pair<const void*, int>> vecExpected;
    for (int nSubCmd : {1, 3})
        for (CJournalCallBack* p : vecSorted)
            vecExpected.emplace_back(p, nSubCmd);
    EXPECT_EQ(journal.Entries(), vecExpected);
    // Every callback saw the same block for the same push.
    const auto fnBlocks = [](CJournalCallBack* p) {
        std::lock_guard<std::mutex> lock(p->m_mutex);
        return p->m_vecBlocks;
    };
    for (CJournalCallBack* p : vecCallBacks)
        EXPECT_EQ(fnBlocks(p), fnBlocks(vecCallBacks[0]));

    // Each callback is unregistered before it is deleted.
    for (CJournalCallBack* p : vecCallBacks)
    {
        m_pExecutor->UnRegisterCB(p);
        delete p;
    }
}

TEST_F(Executor, UnRegisterWaitsForARunningFanOutAndIsFinal)
{
    CJournal journal;
    CJournalCallBack first(journal);
    CJournalCallBack second(journal);
    // Delivery runs in address order, so pLow is reached first and can hold the fan-out before
    // pHigh is called.
    CJournalCallBack* pLow = std::min(&first, &second);
    CJournalCallBack* pHigh = std::max(&first, &second);

    // The lower callback holds the fan-out open until the test lets go.
    std::mutex mutexGate;
    std::condition_variable cvGate;
    bool bInside = false;
    bool bOpen = false;
    // The hook signals bInside, then blocks until the test sets bOpen, keeping the fan-out
    // running.
    pLow->m_fnOnPush = [&](const SKoRobotMovementEthernetProtocolData&) {
        std::unique_lock<std::mutex> lock(mutexGate);
        bInside = true;
        cvGate.notify_all();
        cvGate.wait(lock, [&]() { return bOpen; });
    };
    m_pExecutor->RegisterCB(pLow);
    m_pExecutor->RegisterCB(pHigh);

    std::atomic<bool> bUnregistered(false);
    std::thread unregister;
    KoRunGuarded("removal during fan-out", [&]() {
        ASSERT_TRUE(m_sim.Push(4, 1, 0, 0, {}));
        {
            std::unique_lock<std::mutex> lock(mutexGate);
            // The removal starts only once pLow is known to be inside the fan-out.
            cvGate.wait(lock, [&]() { return bInside; });
        }
        unregister = std::thread([&]() {
            m_pExecutor->UnRegisterCB(pHigh);
            bUnregistered.store(true);
        });
        // Whatever the removal does meanwhile, it cannot finish while the
        // fan-out is running.
        std::this_thread::yield();
        // The removal thread has had a chance to run but must still be blocked behind the fan-out.
        EXPECT_FALSE(bUnregistered.load());
        {
            std::lock_guard<std::mutex> lock(mutexGate);
            // bOpen is set under the gate mutex so the waiting hook cannot miss the change.
            bOpen = true;
        }
        cvGate.notify_all();
        unregister.join();
    });
    EXPECT_TRUE(bUnregistered.load());
    // The running fan-out finished with both; later pushes skip the removed one.
    EXPECT_EQ(journal.Count(pHigh), 1u);
    // Cleared so the next push is not held at the gate.
    pLow->m_fnOnPush = nullptr;
    ASSERT_TRUE(m_sim.Push(4, 3, 0, 0, {}));
    // pLow reaches 2 with both pushes, while pHigh stays at 1 after its removal.
    ASSERT_TRUE(KoWaitUntil([&]() { return journal.Count(pLow) == 2; }));
    EXPECT_EQ(journal.Count(pHigh), 1u);
    m_pExecutor->UnRegisterCB(pLow);
}

TEST_F(Executor, SendFailingInsideAFanOutDoesNotDeadlock)
{
    // A callback that writes while the controller has just reset the
    // connection: the failed send reports the loss on this very thread,
    // inside the fan-out that holds the hub lock. The notice reaches the
    // callbacks once the running fan-out is over.
    CJournal journal;
    CJournalCallBack callBack(journal);
    std::vector<int> vecResults;
    callBack.m_fnOnPush = [&](const SKoRobotMovementEthernetProtocolData&) {
        // Reset from inside the callback, on the delivering thread.
        m_sim.DropConnection(true);
        const int32_t nOne = 1;
        // Writes may still return 0 until the executor notices the reset, so it retries up to 200
        // times, 1 ms apart, until -7.
        for (int i = 0; i < 200; ++i)
        {
            const int nResult = m_pExecutor->SetRegister(Reg(1), 1, 1, &nOne, 4, false);
            vecResults.push_back(nResult);
            if (nResult == -7)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    m_pExecutor->RegisterCB(&callBack);
    KoRunGuarded("fan-out with failing send", [&]() {
        ASSERT_TRUE(m_sim.Push(4, 1, 0, 0, {}));
        // Two entries are awaited: the push, then the loss notice that can only come after the
        // fan-out ends.
        ASSERT_TRUE(KoWaitUntil([&]() { return journal.Count(&callBack) >= 2; }));
    });
    m_pExecutor->UnRegisterCB(&callBack);
    ASSERT_FALSE(vecResults.empty());
    EXPECT_EQ(vecResults.back(), -7);
    const auto vecEntries = journal.Entries();
    // The notice ranks second because it waits for the running fan-out to finish.
    EXPECT_EQ(vecEntries[0].second, 1);  // the push
    EXPECT_EQ(vecEntries[1].second, -3); // then the loss, after the fan-out
    EXPECT_FALSE(m_pExecutor->IsConnect());
}
