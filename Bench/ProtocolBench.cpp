// Protocol costs measured against raw sockets in the same run, all on
// loopback:
// - RawPingPong: a blocking TCP ping-pong with the frame sizes of a register
//   read (24-byte request, 28-byte answer), the baseline of a round trip;
// - GetRegister / SetRegisterWait: the same round trip through the register
//   executor against the simulated controller, with 1, 2, 4 and 8 callers;
// - PairedRoundTrip: raw, hand-off, GetRegister and SetRegister round trips
//   taken in turn, so that load on the machine hits all of them alike; the
//   hand-off baseline is the raw ping-pong whose answer a receive thread of
//   the client reads and hands to the waiting caller (a condition variable),
//   the design the library's synchronous calls follow;
// - FloodPair: a flood of pushed reports from one pre-built buffer, cut by a
//   bare reader and then delivered to an executor callback, in turn, twelve
//   times; both count each frame the same way, and the summary gives the
//   median of the per-alternation ratios with their range;
// - WorkFloodPair: a flood of joint-position reports of six limbs, cut by a
//   working raw reader that converts each limb's joints and calls six
//   callbacks, and delivered through an executor to six callbacks doing the
//   same conversion, in turn;
// - Syscalls/...: fixed numbers of calls for scripts/bench.sh to count
//   system calls under strace, one benchmark per process (see there).
// The summary after the table gives the ratios: round-trip medians over the
// raw median, and the delivered report rate over the raw frame rate.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "IKoRobotMovementLimbs.h"
#include "KoRobotMovementProtocolDefine.h"
#include "KoRobotMovementTCPExecutor.h"
#include "KoSimController.h"
#include "KoBenchRawSocket.h"
#include "KoBenchSamples.h"

using namespace KoBench;

namespace
{

// ---- samples and summary ---------------------------------------------------

std::map<std::string, double> g_mapRates;                // frames per second

// ---- raw sockets -------------------------------------------------------------

int _Listen(uint16_t& nPort)
{
    const int nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sAddress = {};
    sAddress.sin_family = AF_INET;
    sAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int nOne = 1;
    setsockopt(nFd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof(nOne));
    if (bind(nFd, reinterpret_cast<sockaddr*>(&sAddress), sizeof(sAddress)) != 0 || listen(nFd, 4) != 0)
    {
        close(nFd);
        return -1;
    }
    socklen_t nLength = sizeof(sAddress);
    getsockname(nFd, reinterpret_cast<sockaddr*>(&sAddress), &nLength);
    nPort = ntohs(sAddress.sin_port);
    return nFd;
}

std::vector<unsigned char> _Frame(uint16_t nCmd, uint16_t nSubCmd, uint16_t nOpera, uint32_t nSeqID,
                                  const std::vector<unsigned char>& byData)
{
    std::vector<unsigned char> by = {'V', 'R', 'C', 'B'};
    const auto fnPut = [&](uint32_t nValue, int nBytes) {
        for (int i = 0; i < nBytes; ++i)
            by.push_back(static_cast<unsigned char>(nValue >> (8 * i)));
    };
    fnPut(nCmd, 2);
    fnPut(nSubCmd, 2);
    fnPut(nOpera, 2);
    fnPut(0, 1);
    fnPut(0, 1);
    fnPut(nSeqID, 4);
    fnPut(static_cast<uint32_t>(byData.size()), 4);
    by.insert(by.end(), byData.begin(), byData.end());
    by.insert(by.end(), {'V', 'R', 'C', 'E'});
    return by;
}

// ---- raw ping-pong -------------------------------------------------------------

// A raw peer that answers every 24-byte request with a 28-byte frame, and
// the blocking client connected to it; both live for the whole run so that
// raw and library round trips can alternate.
class CRawPingPong
{
public:
    bool Start()
    {
        uint16_t nPort = 0;
        m_nListen = _Listen(nPort);
        if (m_nListen < 0)
            return false;
        m_server = std::thread([this]() {
            const int nFd = accept(m_nListen, nullptr, nullptr);
            const int nOne = 1;
            setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
            unsigned char byRequest[24];
            const std::vector<unsigned char> byAnswer = _Frame(2, 7, 2, 0, {0, 0, 0, 0});
            while (_ReadAll(nFd, byRequest, sizeof(byRequest)) && _WriteAll(nFd, byAnswer.data(), byAnswer.size()))
            {
            }
            close(nFd);
        });
        m_nClient = _Connect(nPort);
        m_byRequest = _Frame(2, 7, 1, 0, {});
        return m_nClient >= 0;
    }
    void Stop()
    {
        if (m_nClient >= 0)
        {
            shutdown(m_nClient, SHUT_RDWR);
            close(m_nClient);
            m_nClient = -1;
        }
        if (m_server.joinable())
            m_server.join();
        if (m_nListen >= 0)
            close(m_nListen);
        m_nListen = -1;
    }
    bool RoundTrip()
    {
        unsigned char byAnswer[28];
        return Send() && _ReadAll(m_nClient, byAnswer, sizeof(byAnswer));
    }
    bool Send() { return _WriteAll(m_nClient, m_byRequest.data(), m_byRequest.size()); }
    int Client() const { return m_nClient; }

private:
    int m_nListen = -1;
    int m_nClient = -1;
    std::thread m_server;
    std::vector<unsigned char> m_byRequest;
};

CRawPingPong g_rawPingPong;

// The raw ping-pong of the same sizes with a receive thread on the client:
// it reads each answer and hands it to the caller waiting on a condition
// variable. What a synchronous call that does not read its own answer pays
// at the least.
class CRawHandOff
{
public:
    bool Start()
    {
        if (!m_peer.Start())
            return false;
        m_reader = std::thread([this]() {
            unsigned char byAnswer[28];
            while (_ReadAll(m_peer.Client(), byAnswer, sizeof(byAnswer)))
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_nAnswers;
                m_cv.notify_one();
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bEnded = true;
            m_cv.notify_one();
        });
        return true;
    }
    void Stop()
    {
        m_peer.Stop();
        if (m_reader.joinable())
            m_reader.join();
    }
    bool RoundTrip()
    {
        unsigned long long nWant = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            nWant = m_nAnswers + 1;
        }
        if (!m_peer.Send())
            return false;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&]() { return m_nAnswers >= nWant || m_bEnded; });
        return m_nAnswers >= nWant;
    }

private:
    CRawPingPong m_peer;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    unsigned long long m_nAnswers = 0;
    bool m_bEnded = false;
};

CRawHandOff g_rawHandOff;

void RawPingPong(benchmark::State& state)
{
    std::vector<double> vecSamples;
    vecSamples.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state)
    {
        const Clock::time_point tStart = Clock::now();
        if (!g_rawPingPong.RoundTrip())
        {
            state.SkipWithError("raw round trip failed");
            break;
        }
        vecSamples.push_back(Micros(tStart, Clock::now()));
    }
    state.counters["median_us"] = MedianCounter(vecSamples);
    AddSamples("RawPingPong", vecSamples);
}

// ---- register round trips through the executor ------------------------------------

CKoSimController* g_pSim = nullptr;
IKoRobotMemoryBlockPool* g_pPool = nullptr;
CKoRobotMovementTCPExecutor* g_pExecutor = nullptr;

bool _StartController()
{
    g_pSim = new CKoSimController();
    if (!g_pSim->Start())
        return false;
    g_pSim->SetRecording(false);
    g_pSim->SetRegisterValue<int32_t>(1, 3, 7, 42);
    return g_rawPingPong.Start() && g_rawHandOff.Start() && KoCreateRobotMemoryBlockPool(&g_pPool) &&
           CKoRobotMovementTCPExecutor::CreateInstance(g_pPool, "127.0.0.1", g_pSim->Port(), &g_pExecutor);
}

void _StopController()
{
    g_rawPingPong.Stop();
    g_rawHandOff.Stop();
    KoRefRelease(&g_pExecutor);
    KoRefRelease(&g_pPool);
    delete g_pSim;
    g_pSim = nullptr;
}

// The same raw client against the simulated controller: what the
// controller's own handling adds to a round trip, apart from the library.
void RawSimulatorPingPong(benchmark::State& state)
{
    const int nFd = _Connect(g_pSim->Port());
    if (nFd < 0 || !g_pSim->WaitForOpen(2, std::chrono::seconds(10)))
    {
        state.SkipWithError("connect to the simulated controller failed");
        return;
    }
    std::vector<double> vecSamples;
    vecSamples.reserve(static_cast<size_t>(state.max_iterations));
    std::vector<unsigned char> byAnswer(32); // result code and the int32 value
    uint32_t nSeqID = 0x80000000u;
    for (auto _ : state)
    {
        std::vector<unsigned char> byRequest = _Frame(2, 7, 1, nSeqID++, {});
        byRequest[10] = 1;
        byRequest[11] = 3;
        const Clock::time_point tStart = Clock::now();
        if (!_WriteAll(nFd, byRequest.data(), byRequest.size()) || !_ReadAll(nFd, byAnswer.data(), byAnswer.size()) ||
            byAnswer[16] != 8 || byAnswer[8] != 2)
        {
            state.SkipWithError("round trip to the simulated controller failed");
            break;
        }
        vecSamples.push_back(Micros(tStart, Clock::now()));
    }
    close(nFd);
    g_pSim->WaitForOpen(1, std::chrono::seconds(10));
    state.counters["median_us"] = MedianCounter(vecSamples);
    AddSamples("RawSimulatorPingPong", vecSamples);
}

void GetRegister(benchmark::State& state)
{
    std::vector<double> vecSamples;
    vecSamples.reserve(static_cast<size_t>(state.max_iterations));
    int32_t nValue = 0;
    for (auto _ : state)
    {
        const Clock::time_point tStart = Clock::now();
        const int nResult =
            g_pExecutor->GetRegister(static_cast<EKoRobotMovementProtocolRegister>(7), 1, 3, &nValue, sizeof(nValue));
        vecSamples.push_back(Micros(tStart, Clock::now()));
        if (nResult != 0 || nValue != 42)
        {
            state.SkipWithError("GetRegister failed");
            break;
        }
    }
    state.counters["median_us"] = MedianCounter(vecSamples);
    AddSamples("GetRegister/threads:" + std::to_string(state.threads()), vecSamples);
}

void SetRegisterWait(benchmark::State& state)
{
    std::vector<double> vecSamples;
    vecSamples.reserve(static_cast<size_t>(state.max_iterations));
    const int32_t nValue = state.thread_index();
    for (auto _ : state)
    {
        const Clock::time_point tStart = Clock::now();
        const int nResult = g_pExecutor->SetRegister(static_cast<EKoRobotMovementProtocolRegister>(8), 1,
                                                     static_cast<unsigned char>(4 + state.thread_index()), &nValue,
                                                     sizeof(nValue), true);
        vecSamples.push_back(Micros(tStart, Clock::now()));
        if (nResult != 0)
        {
            state.SkipWithError("SetRegister failed");
            break;
        }
    }
    state.counters["median_us"] = MedianCounter(vecSamples);
    AddSamples("SetRegisterWait/threads:" + std::to_string(state.threads()), vecSamples);
}

// Raw and library round trips one after the other, so that both see the
// same machine: the summary's ratio comes from these pairs.
void PairedRoundTrip(benchmark::State& state)
{
    std::vector<double> vecRaw;
    std::vector<double> vecHandOff;
    std::vector<double> vecGet;
    std::vector<double> vecSet;
    int32_t nValue = 0;
    for (auto _ : state)
    {
        Clock::time_point tStart = Clock::now();
        const bool bRaw = g_rawPingPong.RoundTrip();
        Clock::time_point tEnd = Clock::now();
        vecRaw.push_back(Micros(tStart, tEnd));
        tStart = tEnd;
        const bool bHandOff = g_rawHandOff.RoundTrip();
        tEnd = Clock::now();
        vecHandOff.push_back(Micros(tStart, tEnd));
        tStart = tEnd;
        const int nGet =
            g_pExecutor->GetRegister(static_cast<EKoRobotMovementProtocolRegister>(7), 1, 3, &nValue, sizeof(nValue));
        tEnd = Clock::now();
        vecGet.push_back(Micros(tStart, tEnd));
        tStart = tEnd;
        const int nSet =
            g_pExecutor->SetRegister(static_cast<EKoRobotMovementProtocolRegister>(8), 1, 4, &nValue, 4, true);
        vecSet.push_back(Micros(tStart, Clock::now()));
        if (!bRaw || !bHandOff || nGet != 0 || nSet != 0)
        {
            state.SkipWithError("paired round trip failed");
            break;
        }
    }
    // The pair measured in turn: the register read against the raw round trip.
    state.counters["kit"] = Median(vecGet);
    state.counters["base"] = Median(vecRaw);
    state.counters["set_median_us"] = Median(vecSet);
    state.counters["handoff_median_us"] = Median(vecHandOff);
    AddSamples("Paired/RawPingPong", vecRaw);
    AddSamples("Paired/RawHandOff", vecHandOff);
    AddSamples("Paired/GetRegister", vecGet);
    AddSamples("Paired/SetRegisterWait", vecSet);
}

// ---- floods of pushed reports ----------------------------------------------------

const unsigned int c_nFloodFrames = 500000;
// A joint-position report: 4 leading bytes and 8-byte records.
const size_t c_nFloodPayload = 4 + 8 * 8;

// The pre-built flood, written whole to one connection at a time.
std::vector<unsigned char> _MakeFlood()
{
    std::vector<unsigned char> byFlood;
    const std::vector<unsigned char> byPayload(c_nFloodPayload, 0x11);
    for (unsigned int i = 0; i < c_nFloodFrames; ++i)
    {
        const std::vector<unsigned char> byFrame = _Frame(4, 3, 3, i, byPayload);
        byFlood.insert(byFlood.end(), byFrame.begin(), byFrame.end());
    }
    return byFlood;
}

// Counts frames and wakes a waiter when the count reaches a goal. Each side
// has its own counter and a single thread that counts, one frame at a time,
// with the same plain store: the bare reader and the executor callback pay
// exactly the same for counting.
class CFrameCounter
{
public:
    void CountOne()
    {
        const unsigned long long nCount = m_nCount.load(std::memory_order_relaxed) + 1;
        m_nCount.store(nCount, std::memory_order_release);
        if (nCount == m_nGoal.load(std::memory_order_relaxed))
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cv.notify_all();
        }
    }
    void SetGoal(unsigned long long nGoal) { m_nGoal.store(nGoal); }
    bool WaitGoal()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(60), [&]() { return m_nCount.load() >= m_nGoal.load(); });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::atomic<unsigned long long> m_nCount{0};
    std::atomic<unsigned long long> m_nGoal{~0ull};
};

// Rates of the floods so far, paired round by round: medians, the median
// ratio and its spread. For the round summary the kit's figure is over the
// baseline's, higher is better.
void _ReportFloodRates(benchmark::State& state, const std::vector<double>& vecRaw, const std::vector<double>& vecKit)
{
    std::vector<double> vecRatios;
    for (size_t i = 0; i < vecRaw.size() && i < vecKit.size(); ++i)
        vecRatios.push_back(vecKit[i] / vecRaw[i]);
    if (vecRatios.empty())
        return;
    state.counters["base_frames_per_s"] = Median(vecRaw);
    state.counters["kit_frames_per_s"] = Median(vecKit);
    state.counters["ratio"] = Median(vecRatios);
    state.counters["ratio_min"] = *std::min_element(vecRatios.begin(), vecRatios.end());
    state.counters["ratio_max"] = *std::max_element(vecRatios.begin(), vecRatios.end());
    state.counters["kit"] = Median(vecKit);
    state.counters["base"] = Median(vecRaw);
}

// A bare pipelined reader: large reads, frames found by their length field,
// nothing allocated or handed on; each frame whose payload has the flood's
// size is counted, as the callback counts.
void _RawReader(int nFd, CFrameCounter& counter)
{
    std::vector<unsigned char> byBuffer(64 * 1024);
    size_t nHave = 0;
    for (;;)
    {
        const ssize_t nRead = recv(nFd, byBuffer.data() + nHave, byBuffer.size() - nHave, 0);
        if (nRead <= 0)
            return;
        nHave += static_cast<size_t>(nRead);
        size_t nAt = 0;
        while (nHave - nAt >= 20)
        {
            uint32_t nLength = 0;
            std::memcpy(&nLength, byBuffer.data() + nAt + 16, 4);
            if (nHave - nAt < 24 + static_cast<size_t>(nLength))
                break;
            nAt += 24 + nLength;
            if (nLength == c_nFloodPayload)
                counter.CountOne();
        }
        std::memmove(byBuffer.data(), byBuffer.data() + nAt, nHave - nAt);
        nHave -= nAt;
    }
}

class CCountingCallBack final : public IKoRobotMovementTCPTransferCallBack
{
public:
    explicit CCountingCallBack(CFrameCounter& counter) : m_counter(counter) {}
    int OnTransData(const SKoRobotMovementEthernetProtocolData&, IKoRobotMemoryBlock* pData) override
    {
        unsigned int nSize = 0;
        if (pData->QueryMemory(nSize) != nullptr && nSize == c_nFloodPayload)
            m_counter.CountOne();
        return 0;
    }
    void OnNotifyDeviceWorkStatus(EKoNotifySocketFailed) override {}

private:
    CFrameCounter& m_counter;
};

// Frames per second of every alternation, bare reader and executor.
std::vector<double> g_vecRawFloodRates;
std::vector<double> g_vecExecutorFloodRates;

// The same flood to a bare reader and to an executor callback, one after
// the other in every iteration. Argument 0 floods both; for counting system
// calls, 1 only the bare reader, 2 only the executor, 3 neither (set-up).
void FloodPair(benchmark::State& state)
{
    const bool bRawSide = state.range(0) == 0 || state.range(0) == 1;
    const bool bKitSide = state.range(0) == 0 || state.range(0) == 2;
    const std::vector<unsigned char> byFlood = _MakeFlood();
    uint16_t nPort = 0;
    const int nListen = _Listen(nPort);
    if (nListen < 0)
    {
        state.SkipWithError("listen failed");
        return;
    }

    int nRawClient = -1;
    std::thread connector([&]() { nRawClient = _Connect(nPort); });
    const int nRawPeer = accept(nListen, nullptr, nullptr);
    connector.join();
    CFrameCounter rawCounter;
    std::thread reader([&]() { _RawReader(nRawClient, rawCounter); });

    CFrameCounter executorCounter;
    CCountingCallBack callBack(executorCounter);
    CKoRobotMovementTCPExecutor* pExecutor = nullptr;
    connector = std::thread(
        [&]() { CKoRobotMovementTCPExecutor::CreateInstance(g_pPool, "127.0.0.1", nPort, &pExecutor); });
    const int nExecutorPeer = accept(nListen, nullptr, nullptr);
    connector.join();
    if (pExecutor != nullptr)
        pExecutor->RegisterCB(&callBack);

    unsigned long long nGoal = 0;
    for (auto _ : state)
    {
        if (pExecutor == nullptr)
        {
            state.SkipWithError("executor did not connect");
            break;
        }
        nGoal += c_nFloodFrames;
        rawCounter.SetGoal(nGoal);
        executorCounter.SetGoal(nGoal);
        Clock::time_point tStart = Clock::now();
        const bool bRaw =
            !bRawSide || (_WriteAll(nRawPeer, byFlood.data(), byFlood.size()) && rawCounter.WaitGoal());
        Clock::time_point tEnd = Clock::now();
        const double dRawSeconds = std::chrono::duration<double>(tEnd - tStart).count();
        tStart = tEnd;
        const bool bExecutor = !bKitSide || (_WriteAll(nExecutorPeer, byFlood.data(), byFlood.size()) &&
                                             executorCounter.WaitGoal());
        const double dExecutorSeconds = std::chrono::duration<double>(Clock::now() - tStart).count();
        if (!bRaw || !bExecutor)
        {
            state.SkipWithError("flood failed");
            break;
        }
        if (!bRawSide || !bKitSide)
            continue;
        g_vecRawFloodRates.push_back(c_nFloodFrames / dRawSeconds);
        g_vecExecutorFloodRates.push_back(c_nFloodFrames / dExecutorSeconds);
    }
    _ReportFloodRates(state, g_vecRawFloodRates, g_vecExecutorFloodRates);

    if (pExecutor != nullptr)
        pExecutor->UnRegisterCB(&callBack);
    close(nExecutorPeer);
    KoRefRelease(&pExecutor);
    close(nRawPeer);
    reader.join();
    close(nRawClient);
    close(nListen);
}

// ---- floods of six-limb reports, with a host's work per report ----------------

// Each limb's joints in a joint-position report (first record, count).
struct SLimbSlice
{
    unsigned int nOffset;
    unsigned int nCount;
};
const SLimbSlice c_sLimbs[6] = {{0, 7}, {7, 7}, {14, 2}, {16, 3}, {19, 4}, {23, 4}};
const unsigned int c_nLimbRecords = 27;
const unsigned int c_nReportLead = 4;
const size_t c_nWorkPayload = c_nReportLead + sizeof(SKoRobotMovementPV) * c_nLimbRecords;

std::vector<unsigned char> _MakeWorkFlood()
{
    std::vector<unsigned char> byFlood;
    std::vector<unsigned char> byPayload(c_nWorkPayload, 0);
    for (unsigned int i = 0; i < c_nLimbRecords; ++i)
    {
        const SKoRobotMovementPV sPV = {0.01f * static_cast<float>(i), 0.5f};
        std::memcpy(byPayload.data() + c_nReportLead + i * sizeof(sPV), &sPV, sizeof(sPV));
    }
    for (unsigned int i = 0; i < c_nFloodFrames; ++i)
    {
        const std::vector<unsigned char> byFrame = _Frame(4, 3, 3, i, byPayload);
        byFlood.insert(byFlood.end(), byFrame.begin(), byFrame.end());
    }
    return byFlood;
}

// What a host does with one limb's joints: converts them from radians to
// degrees into its own array. Both sides call it through the same virtual
// call, six times per report.
class CLimbWork
{
public:
    virtual ~CLimbWork() = default;
    virtual void OnJoints(const unsigned char* pRecords, unsigned int nCount)
    {
        for (unsigned int i = 0; i < nCount && i < 8; ++i)
        {
            SKoRobotMovementPV sPV;
            std::memcpy(&sPV, pRecords + i * sizeof(sPV), sizeof(sPV));
            m_fDegrees[i] = sPV.fPosition * 57.29578f;
            m_fSpeed[i] = sPV.fVelocity * 57.29578f;
        }
        benchmark::DoNotOptimize(m_fDegrees);
        benchmark::DoNotOptimize(m_fSpeed);
    }

private:
    float m_fDegrees[8] = {};
    float m_fSpeed[8] = {};
};

// The working raw reader: large reads, frames found by their length field,
// and per report the six limbs' joints converted and handed to six callbacks.
void _RawWorkReader(int nFd, CFrameCounter& counter)
{
    CLimbWork work[6];
    CLimbWork* pWork[6] = {&work[0], &work[1], &work[2], &work[3], &work[4], &work[5]};
    std::vector<unsigned char> byBuffer(64 * 1024);
    size_t nHave = 0;
    for (;;)
    {
        const ssize_t nRead = recv(nFd, byBuffer.data() + nHave, byBuffer.size() - nHave, 0);
        if (nRead <= 0)
            return;
        nHave += static_cast<size_t>(nRead);
        size_t nAt = 0;
        while (nHave - nAt >= 20)
        {
            uint32_t nLength = 0;
            std::memcpy(&nLength, byBuffer.data() + nAt + 16, 4);
            if (nHave - nAt < 24 + static_cast<size_t>(nLength))
                break;
            if (nLength == c_nWorkPayload)
            {
                const unsigned char* pRecords = byBuffer.data() + nAt + 20 + c_nReportLead;
                for (unsigned int nLimb = 0; nLimb < 6; ++nLimb)
                    pWork[nLimb]->OnJoints(pRecords + c_sLimbs[nLimb].nOffset * sizeof(SKoRobotMovementPV),
                                           c_sLimbs[nLimb].nCount);
                counter.CountOne();
            }
            nAt += 24 + nLength;
        }
        std::memmove(byBuffer.data(), byBuffer.data() + nAt, nHave - nAt);
        nHave -= nAt;
    }
}

// One limb's report callback on the executor: its slice of the report,
// converted the same way; the last limb counts the frame.
class CLimbCallBack final : public IKoRobotMovementTCPTransferCallBack
{
public:
    CLimbCallBack(unsigned int nLimb, CFrameCounter* pCounter) : m_nLimb(nLimb), m_pCounter(pCounter) {}
    int OnTransData(const SKoRobotMovementEthernetProtocolData& sHeader, IKoRobotMemoryBlock*) override
    {
        if (sHeader.nDataLength != c_nWorkPayload || sHeader.pData == nullptr)
            return 0;
        m_pWork->OnJoints(sHeader.pData + c_nReportLead + c_sLimbs[m_nLimb].nOffset * sizeof(SKoRobotMovementPV),
                          c_sLimbs[m_nLimb].nCount);
        if (m_pCounter != nullptr)
            m_pCounter->CountOne();
        return 0;
    }
    void OnNotifyDeviceWorkStatus(EKoNotifySocketFailed) override {}

private:
    unsigned int m_nLimb;
    CFrameCounter* m_pCounter;
    CLimbWork m_work;
    CLimbWork* m_pWork = &m_work;
};

std::vector<double> g_vecRawWorkRates;
std::vector<double> g_vecExecutorWorkRates;

// The six-limb flood to the working raw reader and to an executor with six
// limb callbacks, one after the other in every iteration.
void WorkFloodPair(benchmark::State& state)
{
    const std::vector<unsigned char> byFlood = _MakeWorkFlood();
    uint16_t nPort = 0;
    const int nListen = _Listen(nPort);
    if (nListen < 0)
    {
        state.SkipWithError("listen failed");
        return;
    }

    int nRawClient = -1;
    std::thread connector([&]() { nRawClient = _Connect(nPort); });
    const int nRawPeer = accept(nListen, nullptr, nullptr);
    connector.join();
    CFrameCounter rawCounter;
    std::thread reader([&]() { _RawWorkReader(nRawClient, rawCounter); });

    CFrameCounter executorCounter;
    std::vector<CLimbCallBack> vecLimbs;
    vecLimbs.reserve(6);
    for (unsigned int nLimb = 0; nLimb < 6; ++nLimb)
        vecLimbs.emplace_back(nLimb, nLimb == 5 ? &executorCounter : nullptr);
    CKoRobotMovementTCPExecutor* pExecutor = nullptr;
    connector = std::thread(
        [&]() { CKoRobotMovementTCPExecutor::CreateInstance(g_pPool, "127.0.0.1", nPort, &pExecutor); });
    const int nExecutorPeer = accept(nListen, nullptr, nullptr);
    connector.join();
    if (pExecutor != nullptr)
        for (CLimbCallBack& limb : vecLimbs)
            pExecutor->RegisterCB(&limb);

    unsigned long long nGoal = 0;
    for (auto _ : state)
    {
        if (pExecutor == nullptr)
        {
            state.SkipWithError("executor did not connect");
            break;
        }
        nGoal += c_nFloodFrames;
        rawCounter.SetGoal(nGoal);
        executorCounter.SetGoal(nGoal);
        Clock::time_point tStart = Clock::now();
        const bool bRaw = _WriteAll(nRawPeer, byFlood.data(), byFlood.size()) && rawCounter.WaitGoal();
        Clock::time_point tEnd = Clock::now();
        const double dRawSeconds = std::chrono::duration<double>(tEnd - tStart).count();
        tStart = tEnd;
        const bool bExecutor = _WriteAll(nExecutorPeer, byFlood.data(), byFlood.size()) && executorCounter.WaitGoal();
        const double dExecutorSeconds = std::chrono::duration<double>(Clock::now() - tStart).count();
        if (!bRaw || !bExecutor)
        {
            state.SkipWithError("flood failed");
            break;
        }
        g_vecRawWorkRates.push_back(c_nFloodFrames / dRawSeconds);
        g_vecExecutorWorkRates.push_back(c_nFloodFrames / dExecutorSeconds);
    }
    _ReportFloodRates(state, g_vecRawWorkRates, g_vecExecutorWorkRates);

    if (pExecutor != nullptr)
        for (CLimbCallBack& limb : vecLimbs)
            pExecutor->UnRegisterCB(&limb);
    close(nExecutorPeer);
    KoRefRelease(&pExecutor);
    close(nRawPeer);
    reader.join();
    close(nRawClient);
    close(nListen);
}

// Nothing per call: what the process's set-up and shutdown cost in system
// calls, taken off the counts of the others.
void Idle(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(state.iterations());
}

void RawHandOff(benchmark::State& state)
{
    for (auto _ : state)
    {
        if (!g_rawHandOff.RoundTrip())
        {
            state.SkipWithError("hand-off round trip failed");
            break;
        }
    }
}

void _PrintSummary()
{
    const double dPairRaw = Median(g_mapSamples["Paired/RawPingPong"]);
    const double dPairGet = Median(g_mapSamples["Paired/GetRegister"]);
    const double dPairSet = Median(g_mapSamples["Paired/SetRegisterWait"]);
    const double dPairHandOff = Median(g_mapSamples["Paired/RawHandOff"]);
    std::printf("\nRound trips, alternating with the raw ping-pong (median us; goal: ratio <= 1.3)\n");
    std::printf("  %-28s %9.2f\n", "RawPingPong", dPairRaw);
    std::printf("  %-28s %9.2f  x%.2f\n", "RawHandOff", dPairHandOff, dPairRaw > 0 ? dPairHandOff / dPairRaw : 0.0);
    std::printf("  %-28s %9.2f  x%.2f\n", "GetRegister", dPairGet, dPairRaw > 0 ? dPairGet / dPairRaw : 0.0);
    std::printf("  %-28s %9.2f  x%.2f\n", "SetRegisterWait", dPairSet, dPairRaw > 0 ? dPairSet / dPairRaw : 0.0);

    const double dRaw = Median(g_mapSamples["RawPingPong"]);
    std::printf("\nRound trips by caller threads (median us, ratio to the RawPingPong run's median)\n");
    std::printf("  %-28s %9.2f\n", "RawPingPong", dRaw);
    const double dRawSim = Median(g_mapSamples["RawSimulatorPingPong"]);
    std::printf("  %-28s %9.2f  x%.2f\n", "RawSimulatorPingPong", dRawSim, dRaw > 0 ? dRawSim / dRaw : 0.0);
    for (const char* szName : {"GetRegister", "SetRegisterWait"})
        for (int nThreads : {1, 2, 4, 8})
        {
            const std::string szKey = std::string(szName) + "/threads:" + std::to_string(nThreads);
            const double dMedian = Median(g_mapSamples[szKey]);
            std::printf("  %-28s %9.2f  x%.2f\n", szKey.c_str(), dMedian, dRaw > 0 ? dMedian / dRaw : 0.0);
        }

    std::printf("\nPushed reports, %zu floods alternating (frames/s, medians; goal: executor >= 0.5 x raw)\n",
                g_vecRawFloodRates.size());
    std::vector<double> vecRatios;
    for (size_t i = 0; i < g_vecRawFloodRates.size(); ++i)
        vecRatios.push_back(g_vecExecutorFloodRates[i] / g_vecRawFloodRates[i]);
    std::printf("  %-28s %12.0f\n", "RawFlood", Median(g_vecRawFloodRates));
    if (!vecRatios.empty())
        std::printf("  %-28s %12.0f  x%.2f (alternations x%.2f-x%.2f)\n", "ExecutorFlood",
                    Median(g_vecExecutorFloodRates), Median(vecRatios),
                    *std::min_element(vecRatios.begin(), vecRatios.end()),
                    *std::max_element(vecRatios.begin(), vecRatios.end()));

    std::printf("\nSix-limb reports, %zu floods alternating (frames/s, medians; goal: executor >= 0.7 x working raw)\n",
                g_vecRawWorkRates.size());
    std::vector<double> vecWorkRatios;
    for (size_t i = 0; i < g_vecRawWorkRates.size(); ++i)
        vecWorkRatios.push_back(g_vecExecutorWorkRates[i] / g_vecRawWorkRates[i]);
    std::printf("  %-28s %12.0f\n", "RawWorkFlood", Median(g_vecRawWorkRates));
    if (!vecWorkRatios.empty())
        std::printf("  %-28s %12.0f  x%.2f (alternations x%.2f-x%.2f)\n", "ExecutorWorkFlood",
                    Median(g_vecExecutorWorkRates), Median(vecWorkRatios),
                    *std::min_element(vecWorkRatios.begin(), vecWorkRatios.end()),
                    *std::max_element(vecWorkRatios.begin(), vecWorkRatios.end()));
}

} // namespace

// Kit/ and Base/ with the same rest of the name are a pair (scripts/bench.sh):
// one caller's register read and waiting write against the raw ping-pong.
// PairedRoundTrip and FloodPair measure both sides in turn themselves and
// report them as the counters "kit" and "base".
BENCHMARK(RawPingPong)->Name("Base/RegisterRead")->Iterations(20000)->UseRealTime();
BENCHMARK(GetRegister)->Name("Kit/RegisterRead")->Iterations(20000)->UseRealTime();
BENCHMARK(RawPingPong)->Name("Base/RegisterWrite")->Iterations(20000)->UseRealTime();
BENCHMARK(SetRegisterWait)->Name("Kit/RegisterWrite")->Iterations(20000)->UseRealTime();
BENCHMARK(RawSimulatorPingPong)->Iterations(20000)->UseRealTime();
BENCHMARK(GetRegister)->Iterations(20000)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(SetRegisterWait)->Iterations(20000)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(PairedRoundTrip)->Iterations(20000)->UseRealTime();
BENCHMARK(FloodPair)->Arg(0)->Iterations(12)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(WorkFloodPair)->Iterations(12)->UseRealTime()->Unit(benchmark::kMillisecond);

// Fixed numbers of calls, one benchmark per process under strace (see
// scripts/bench.sh); registered only when asked for, so that the timed runs
// do not pay for them.
const int c_nSyscallCalls = 20000;

void _RegisterSyscallCounts()
{
    benchmark::RegisterBenchmark("Syscalls/Idle", Idle)->Iterations(c_nSyscallCalls);
    benchmark::RegisterBenchmark("Syscalls/RawPingPong", RawPingPong)->Iterations(c_nSyscallCalls);
    benchmark::RegisterBenchmark("Syscalls/RawHandOff", RawHandOff)->Iterations(c_nSyscallCalls);
    benchmark::RegisterBenchmark("Syscalls/RawSimulator", RawSimulatorPingPong)->Iterations(c_nSyscallCalls);
    benchmark::RegisterBenchmark("Syscalls/GetRegister", GetRegister)->Iterations(c_nSyscallCalls);
    benchmark::RegisterBenchmark("Syscalls/SetRegisterWait", SetRegisterWait)->Iterations(c_nSyscallCalls);
    benchmark::RegisterBenchmark("Syscalls/FloodIdle", FloodPair)->Arg(3)->Iterations(1);
    benchmark::RegisterBenchmark("Syscalls/RawFlood", FloodPair)->Arg(1)->Iterations(1);
    benchmark::RegisterBenchmark("Syscalls/ExecutorFlood", FloodPair)->Arg(2)->Iterations(1);
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (std::getenv("KOROBOT_BENCH_SYSCALLS") != nullptr)
        _RegisterSyscallCounts();
    if (!_StartController())
    {
        std::fprintf(stderr, "the simulated controller or the executor did not start\n");
        _StopController();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    _StopController();
    _PrintSummary();
    benchmark::Shutdown();
    return 0;
}
