// Several host threads make waiting calls through one register executor
// while the controller floods it with reports and the connection is dropped
// and restored again and again, against the simulated controller on
// loopback. What must hold whatever the interleaving: every call ends with
// its own answer (the value of the register it asked for) or with -7, never
// with a time-out or another caller's answer; reports keep reaching the
// callback on one thread; every drop is told; after the last reconnect the
// service is whole.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "KoRobotMovementProtocolDefine.h"
#include "KoRobotMovementTCPExecutor.h"
#include "KoSimController.h"
#include "KoTestWatchdog.h"

namespace
{

const std::chrono::seconds c_tBound(20);
const int c_nCallers = 4;
const int c_nCallsPerCaller = 400;
const int c_nDrops = 8;
const uint16_t c_nReportSubCmd = 77;
const size_t c_nReportSize = 68;
const uint32_t c_nBurst = 200;

// Set on the callers' threads: a report delivered there is counted apart.
thread_local bool t_bCaller = false;

EKoRobotMovementProtocolRegister Reg(unsigned short n)
{
    return static_cast<EKoRobotMovementProtocolRegister>(n);
}

// Counts reports and connection notices, and the reports delivered on a
// caller's thread: reports belong to the receive thread, never to a caller.
class CStressCallBack final : public IKoRobotMovementTCPTransferCallBack
{
public:
    int OnTransData(const SKoRobotMovementEthernetProtocolData& sHeader, IKoRobotMemoryBlock* pData) override
    {
        unsigned int nSize = 0;
        if (sHeader.SubCmd != c_nReportSubCmd || pData == nullptr || pData->QueryMemory(nSize) == nullptr ||
            nSize != c_nReportSize)
        {
            m_nMalformed.fetch_add(1);
            return 0;
        }
        m_nReports.fetch_add(1);
        if (t_bCaller)
            m_nOnCaller.fetch_add(1);
        return 0;
    }
    void OnNotifyDeviceWorkStatus(EKoNotifySocketFailed) override { m_nLost.fetch_add(1); }

    std::atomic<unsigned long long> m_nReports{0};
    std::atomic<unsigned int> m_nMalformed{0};
    std::atomic<unsigned int> m_nLost{0};
    std::atomic<unsigned long long> m_nOnCaller{0};
};

} // namespace

TEST(TransferStress, CallsReportsAndReconnectsTogetherKeepEveryAnswerWithItsCaller)
{
    CKoSimController sim;
    ASSERT_TRUE(sim.Start());
    sim.SetRecording(false);
    // Each caller reads its own motor's register: a value that came back to
    // the wrong caller shows.
    for (int i = 0; i < c_nCallers; ++i)
        ASSERT_TRUE(sim.SetRegisterValue<int32_t>(1, static_cast<uint8_t>(1 + i), 7, 1000 + i));

    IKoRobotMemoryBlockPool* pPool = nullptr;
    ASSERT_TRUE(KoCreateRobotMemoryBlockPool(&pPool));
    CKoRobotMovementTCPExecutor* pExecutor = nullptr;
    ASSERT_TRUE(CKoRobotMovementTCPExecutor::CreateInstance(pPool, "127.0.0.1", sim.Port(), &pExecutor));
    ASSERT_TRUE(sim.WaitForOpen(1, c_tBound));
    CStressCallBack callBack;
    pExecutor->RegisterCB(&callBack);

    std::atomic<int> nCallersDone{0};
    std::atomic<unsigned long long> nAnswered{0};
    std::vector<std::map<int, int>> vecCodes(c_nCallers);
    std::vector<int> vecWrongValues(c_nCallers, 0);
    std::atomic<int> nDropsDone{0};
    std::atomic<int> nReconnectFailures{0};
    std::atomic<bool> bDropperDone{false};

    KoRunGuarded("stress", [&]() {
        std::vector<std::thread> vecThreads;
        for (int i = 0; i < c_nCallers; ++i)
        {
            vecThreads.emplace_back([&, i]() {
                t_bCaller = true;
                for (int n = 0; n < c_nCallsPerCaller; ++n)
                {
                    int32_t nValue = -1;
                    int nResult = 0;
                    if (n % 4 == 3)
                    {
                        const int32_t nWrite = n;
                        nResult = pExecutor->SetRegister(Reg(8), 1, static_cast<unsigned char>(1 + i), &nWrite,
                                                         sizeof(nWrite), true);
                    }
                    else
                    {
                        nResult = pExecutor->GetRegister(Reg(7), 1, static_cast<unsigned char>(1 + i), &nValue,
                                                         sizeof(nValue));
                        if (nResult == 0 && nValue != 1000 + i)
                            ++vecWrongValues[i];
                    }
                    ++vecCodes[i][nResult];
                    if (nResult == 0)
                        nAnswered.fetch_add(1);
                    else
                    {
                        // Calls fail at once while the connection is down:
                        // go on once it is back, so that the calls spread
                        // over every connection.
                        KoWaitUntil([&]() { return pExecutor->IsConnect() || bDropperDone.load(); }, c_tBound);
                    }
                }
                nCallersDone.fetch_add(1);
            });
        }

        // Reports in bursts while the callers run, to whichever connection
        // is open at the moment.
        vecThreads.emplace_back([&]() {
            const std::vector<uint8_t> byReport(c_nReportSize, 0x5A);
            while (nCallersDone.load() < c_nCallers)
            {
                sim.PushRepeated(4, c_nReportSubCmd, 0, 0, byReport, c_nBurst);
                // Paced by the callers' progress, not by time: at most one
                // burst per answered call.
                const unsigned long long nSeen = nAnswered.load();
                KoWaitUntil([&]() { return nAnswered.load() > nSeen || nCallersDone.load() == c_nCallers; },
                            c_tBound);
            }
        });

        // Drops and reconnects, each once the callers made progress on the
        // connection before it.
        vecThreads.emplace_back([&]() {
            for (int nDrop = 0; nDrop < c_nDrops && nCallersDone.load() < c_nCallers; ++nDrop)
            {
                const unsigned long long nSeen = nAnswered.load();
                KoWaitUntil([&]() { return nAnswered.load() >= nSeen + 20 || nCallersDone.load() == c_nCallers; },
                            c_tBound);
                if (sim.DropConnection(nDrop % 2 == 1) == 0)
                    continue;
                if (!KoWaitUntil([&]() { return !pExecutor->IsConnect(); }, c_tBound))
                {
                    nReconnectFailures.fetch_add(1);
                    continue;
                }
                nDropsDone.fetch_add(1);
                int nReConnect = -1;
                for (int nTry = 0; nTry < 100 && nReConnect != 0; ++nTry)
                    nReConnect = pExecutor->ReConnect();
                if (nReConnect != 0)
                    nReconnectFailures.fetch_add(1);
            }
            bDropperDone.store(true);
        });
        for (std::thread& t : vecThreads)
            t.join();
    }, std::chrono::seconds(240));

    for (int i = 0; i < c_nCallers; ++i)
    {
        EXPECT_EQ(vecWrongValues[i], 0) << "caller " << i << " got another register's value";
        for (const auto& entry : vecCodes[i])
            EXPECT_TRUE(entry.first == 0 || entry.first == -7)
                << "caller " << i << " got " << entry.first << " " << entry.second << " times";
        EXPECT_GT(vecCodes[i][0], 0) << "caller " << i << " never got an answer";
    }
    EXPECT_EQ(nReconnectFailures.load(), 0);
    EXPECT_GT(nDropsDone.load(), 0);
    // A loss may be told by the receive thread and by a failing send alike.
    EXPECT_GE(callBack.m_nLost.load(), static_cast<unsigned int>(nDropsDone.load()));
    EXPECT_EQ(callBack.m_nMalformed.load(), 0u);

    // Whole again after the last reconnect: calls answer, and a burst of
    // reports arrives complete.
    if (!pExecutor->IsConnect())
    {
        ASSERT_EQ(pExecutor->ReConnect(), 0);
    }
    ASSERT_TRUE(sim.WaitForOpen(1, c_tBound));
    int32_t nValue = 0;
    EXPECT_EQ(pExecutor->GetRegister(Reg(7), 1, 1, &nValue, sizeof(nValue)), 0);
    EXPECT_EQ(nValue, 1000);
    const unsigned long long nBefore = callBack.m_nReports.load();
    ASSERT_TRUE(sim.PushRepeated(4, c_nReportSubCmd, 0, 0, std::vector<uint8_t>(c_nReportSize, 1), c_nBurst));
    EXPECT_TRUE(KoWaitUntil([&]() { return callBack.m_nReports.load() >= nBefore + c_nBurst; }, c_tBound));

    EXPECT_EQ(callBack.m_nOnCaller.load(), 0u) << "reports ran on a caller's thread";
    RecordProperty("drops", nDropsDone.load());
    RecordProperty("reports", std::to_string(callBack.m_nReports.load()));

    pExecutor->UnRegisterCB(&callBack);
    KoRefRelease(&pExecutor);
    KoRefRelease(&pPool);
    sim.Stop();
}

namespace
{

// Checks that reports come one after another in the controller's order
// (each push carries the next sequence id) and never on a caller's thread.
class COrderCallBack final : public IKoRobotMovementTCPTransferCallBack
{
public:
    int OnTransData(const SKoRobotMovementEthernetProtocolData& sHeader, IKoRobotMemoryBlock*) override
    {
        if (sHeader.SubCmd != c_nReportSubCmd)
            return 0;
        if (m_nCount.load() > 0 && sHeader.SeqID != m_nLastSeqID + 1)
            m_nOutOfOrder.fetch_add(1);
        m_nLastSeqID = sHeader.SeqID;
        if (t_bCaller)
            m_nOnCaller.fetch_add(1);
        m_nCount.fetch_add(1);
        return 0;
    }
    void OnNotifyDeviceWorkStatus(EKoNotifySocketFailed) override {}

    uint32_t m_nLastSeqID = 0; // the delivering thread's only
    std::atomic<unsigned long long> m_nCount{0};
    std::atomic<unsigned int> m_nOutOfOrder{0};
    std::atomic<unsigned int> m_nOnCaller{0};
};

} // namespace

TEST(TransferStress, ReportsAroundACallersAnswersKeepTheirOrderAndTheReceiveThread)
{
    // One caller alone, in a burst of calls; the reports that arrive around
    // its answers must reach the callback on the receive thread, none lost,
    // none reordered.
    CKoSimController sim;
    ASSERT_TRUE(sim.Start());
    sim.SetRecording(false);
    ASSERT_TRUE(sim.SetRegisterValue<int32_t>(1, 1, 7, 77));
    IKoRobotMemoryBlockPool* pPool = nullptr;
    ASSERT_TRUE(KoCreateRobotMemoryBlockPool(&pPool));
    CKoRobotMovementTCPExecutor* pExecutor = nullptr;
    ASSERT_TRUE(CKoRobotMovementTCPExecutor::CreateInstance(pPool, "127.0.0.1", sim.Port(), &pExecutor));
    ASSERT_TRUE(sim.WaitForOpen(1, c_tBound));
    COrderCallBack callBack;
    pExecutor->RegisterCB(&callBack);

    const int c_nCalls = 600;
    const uint32_t c_nPerBurst = 20;
    std::atomic<int> nCalls{0};
    std::atomic<bool> bCallerDone{false};
    std::atomic<unsigned long long> nPushed{0};
    int nFailed = 0;
    KoRunGuarded("caller and reports", [&]() {
        std::thread pusher([&]() {
            const std::vector<uint8_t> byReport(c_nReportSize, 3);
            while (!bCallerDone.load())
            {
                if (sim.PushRepeated(4, c_nReportSubCmd, 0, 0, byReport, c_nPerBurst))
                    nPushed.fetch_add(c_nPerBurst);
                const int nSeen = nCalls.load();
                KoWaitUntil([&]() { return nCalls.load() > nSeen || bCallerDone.load(); }, c_tBound);
            }
        });
        t_bCaller = true;
        for (int n = 0; n < c_nCalls; ++n)
        {
            int32_t nValue = 0;
            if (pExecutor->GetRegister(Reg(7), 1, 1, &nValue, sizeof(nValue)) != 0 || nValue != 77)
                ++nFailed;
            nCalls.fetch_add(1);
        }
        t_bCaller = false;
        bCallerDone.store(true);
        pusher.join();
    }, std::chrono::seconds(120));

    EXPECT_EQ(nFailed, 0);
    EXPECT_GT(nPushed.load(), 0u);
    EXPECT_TRUE(KoWaitUntil([&]() { return callBack.m_nCount.load() >= nPushed.load(); }, c_tBound))
        << callBack.m_nCount.load() << " of " << nPushed.load() << " reports";
    EXPECT_EQ(callBack.m_nCount.load(), nPushed.load());
    EXPECT_EQ(callBack.m_nOutOfOrder.load(), 0u);
    EXPECT_EQ(callBack.m_nOnCaller.load(), 0u);

    pExecutor->UnRegisterCB(&callBack);
    KoRefRelease(&pExecutor);
    KoRefRelease(&pPool);
    sim.Stop();
}
