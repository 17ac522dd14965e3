// Costs of the machine application against the simulated controller, each
// beside the raw register round trip in the same run, all on loopback:
// - RawRegisterWrite: a plain waiting register write through the register
//   executor (its own connection), with 1 and 6 callers: the baseline;
// - PushPVArm: one 7-point frame to arm 1 through the application;
// - PushPVSixLimbs: the six limbs streaming in parallel, one thread each;
// - GetCurPVArm: arm 1's positions and speeds (two reads per joint);
// - StartToReady: Start after Stop, until the devices are set up;
// - PushPVBackToBack / PushPVPaced: PushPV of arm 1 in turn with a raw TCP
//   ping-pong of the same sizes (124-byte request, 28-byte answer), back to
//   back and paced at 1 kHz, with p50, p99, p99.9 and the share over 1 ms;
//   beside them ("sim") the same frame sent raw to the simulated controller,
//   which shows what the controller's own handling adds;
// - GetCurPVPaired: GetCurPV of arm 1 in turn with the same 14 reads sent
//   raw to the simulated controller, pipelined and one after another.
// The summary after the table gives the medians and their ratios to the
// raw write (goal: PushPV of one arm within 1.3x).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "IKoRobotMemoryBlock.h"
#include "KoQMRobotMachine.h"
#include "KoRobotMovementTCPExecutor.h"
#include "KoSimController.h"
#include "KoBenchRawSocket.h"
#include "KoBenchSamples.h"

using namespace KoBench;

namespace
{

CKoSimController* g_pSim = nullptr;
IKoRobotMemoryBlockPool* g_pPool = nullptr;
CKoRobotMovementTCPExecutor* g_pExecutor = nullptr;
IKoQMRobotMachineApp* g_pApp = nullptr;

const int c_nJoints[7] = {0, 7, 7, 2, 3, 4, 4};

// Times each call of fn and keeps the samples under szName.
template <typename F>
void _Measure(benchmark::State& state, const std::string& szName, F fn)
{
    std::vector<double> vecSamples;
    vecSamples.reserve(1 << 16);
    bool bFailed = false;
    for (auto _ : state)
    {
        const Clock::time_point t0 = Clock::now();
        const int nResult = fn();
        vecSamples.push_back(Micros(t0, Clock::now()));
        if (nResult != 0 && !bFailed)
        {
            bFailed = true;
            state.SkipWithError(("call failed: " + std::to_string(nResult)).c_str());
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["median_us"] = MedianCounter(vecSamples);
    AddSamples(szName + (state.threads() > 1 ? "/threads:" + std::to_string(state.threads()) : ""), vecSamples);
}

void RawRegisterWrite(benchmark::State& state)
{
    uint32_t nValue = 20;
    _Measure(state, "RawRegisterWrite", [&] {
        return g_pExecutor->SetRegister(static_cast<EKoRobotMovementProtocolRegister>(1002), 0, 0, &nValue,
                                        sizeof(nValue), true);
    });
}

void PushPVArm(benchmark::State& state)
{
    SKoQMRobotJointTrajectoryPoint sPoints[7] = {};
    unsigned long long nFrame = 0;
    _Measure(state, "PushPVArm", [&] {
        sPoints[0].dPosition = 0.001 * static_cast<double>(nFrame % 1000);
        return g_pApp->PushPV(1, nFrame++, sPoints, 7, false);
    });
}

void PushPVSixLimbs(benchmark::State& state)
{
    const unsigned char byLimb = static_cast<unsigned char>(state.thread_index() % 6 + 1);
    SKoQMRobotJointTrajectoryPoint sPoints[7] = {};
    unsigned long long nFrame = 0;
    _Measure(state, "PushPVSixLimbs", [&] {
        return g_pApp->PushPV(byLimb, nFrame++, sPoints, static_cast<unsigned int>(c_nJoints[byLimb]), false);
    });
}

void GetCurPVArm(benchmark::State& state)
{
    SKoQMRobotJointTrajectoryPoint sPoints[7] = {};
    _Measure(state, "GetCurPVArm", [&] {
        unsigned int nCount = 7;
        return g_pApp->GetCurPV(1, sPoints, nCount);
    });
}

void StartToReady(benchmark::State& state)
{
    std::vector<double> vecSamples;
    for (auto _ : state)
    {
        state.PauseTiming();
        g_pApp->Stop();
        state.ResumeTiming();
        const Clock::time_point t0 = Clock::now();
        const int nResult = g_pApp->Start(20000);
        vecSamples.push_back(Micros(t0, Clock::now()));
        if (nResult != 0)
            state.SkipWithError("Start failed");
    }
    state.counters["median_us"] = MedianCounter(vecSamples);
    AddSamples("StartToReady", vecSamples);
}

// ---- raw sockets ---------------------------------------------------------------

std::vector<unsigned char> _Frame(uint16_t nCmd, uint16_t nSubCmd, uint16_t nOpera, uint8_t nGroup, uint8_t nMotor,
                                  uint32_t nSeqID, size_t nDataSize)
{
    std::vector<unsigned char> by = {'V', 'R', 'C', 'B'};
    const auto fnPut = [&](uint32_t nValue, int nBytes) {
        for (int i = 0; i < nBytes; ++i)
            by.push_back(static_cast<unsigned char>(nValue >> (8 * i)));
    };
    fnPut(nCmd, 2);
    fnPut(nSubCmd, 2);
    fnPut(nOpera, 2);
    fnPut(nGroup, 1);
    fnPut(nMotor, 1);
    fnPut(nSeqID, 4);
    fnPut(static_cast<uint32_t>(nDataSize), 4);
    by.insert(by.end(), nDataSize, 0);
    by.insert(by.end(), {'V', 'R', 'C', 'E'});
    return by;
}

// A bare peer answering every request of PushPV's size with an answer of
// PushPV's size, and the blocking client connected to it.
class CRawPushPeer
{
public:
    // 16 bytes of head and 7 points of 12 bytes; the answer is its code.
    static const size_t c_nRequest = 24 + 16 + 7 * 12;
    static const size_t c_nAnswer = 24 + 4;

    bool Start()
    {
        m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sAddress = {};
        sAddress.sin_family = AF_INET;
        sAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLength = sizeof(sAddress);
        if (bind(m_nListen, reinterpret_cast<sockaddr*>(&sAddress), sizeof(sAddress)) != 0 ||
            listen(m_nListen, 1) != 0 || getsockname(m_nListen, reinterpret_cast<sockaddr*>(&sAddress), &nLength) != 0)
            return false;
        m_server = std::thread([this]() {
            const int nFd = accept(m_nListen, nullptr, nullptr);
            const int nOne = 1;
            setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
            std::vector<unsigned char> byRequest(c_nRequest);
            const std::vector<unsigned char> byAnswer = _Frame(1, 10, 2, 1, 255, 0, 4);
            while (_ReadAll(nFd, byRequest.data(), byRequest.size()) &&
                   _WriteAll(nFd, byAnswer.data(), byAnswer.size()))
            {
            }
            close(nFd);
        });
        m_nClient = _Connect(ntohs(sAddress.sin_port));
        m_byRequest = _Frame(1, 10, 1, 1, 255, 0, c_nRequest - 24);
        return m_nClient >= 0;
    }
    void Stop()
    {
        if (m_nClient >= 0)
        {
            shutdown(m_nClient, SHUT_RDWR);
            close(m_nClient);
        }
        m_nClient = -1;
        if (m_server.joinable())
            m_server.join();
        if (m_nListen >= 0)
            close(m_nListen);
        m_nListen = -1;
    }
    int RoundTrip()
    {
        unsigned char byAnswer[c_nAnswer];
        return _WriteAll(m_nClient, m_byRequest.data(), m_byRequest.size()) &&
                       _ReadAll(m_nClient, byAnswer, sizeof(byAnswer))
                   ? 0
                   : -1;
    }

private:
    int m_nListen = -1;
    int m_nClient = -1;
    std::thread m_server;
    std::vector<unsigned char> m_byRequest;
};

// GetCurPV's 14 reads of arm 1 (position then speed of joints 1 to 7) sent
// raw to the simulated controller on a connection of their own.
class CRawJointReads
{
public:
    static const unsigned int c_nReads = 14;

    bool Start(uint16_t nPort)
    {
        m_nFd = _Connect(nPort);
        return m_nFd >= 0;
    }
    void Stop()
    {
        if (m_nFd >= 0)
            close(m_nFd);
        m_nFd = -1;
    }
    int Pipelined()
    {
        std::vector<unsigned char> byAll;
        for (unsigned int i = 0; i < c_nReads; ++i)
        {
            const std::vector<unsigned char> by = _Request(i);
            byAll.insert(byAll.end(), by.begin(), by.end());
        }
        if (!_WriteAll(m_nFd, byAll.data(), byAll.size()))
            return -1;
        for (unsigned int i = 0; i < c_nReads; ++i)
        {
            if (!_ReadAnswer())
                return -1;
        }
        return 0;
    }
    int Sequential()
    {
        for (unsigned int i = 0; i < c_nReads; ++i)
        {
            const std::vector<unsigned char> by = _Request(i);
            if (!_WriteAll(m_nFd, by.data(), by.size()) || !_ReadAnswer())
                return -1;
        }
        return 0;
    }

    // PushPV's frame for arm 1 sent raw: what the simulated controller
    // itself adds to a PushPV, apart from the library.
    int PushPoints(unsigned long long nValue)
    {
        std::vector<unsigned char> by = _Frame(1, 202, 1, 1, 255, m_nSeqID++, 16 + 7 * 12);
        std::memcpy(by.data() + 24, &nValue, 8);
        by[24 + 12] = 7;
        return _WriteAll(m_nFd, by.data(), by.size()) && _ReadAnswer() ? 0 : -1;
    }

private:
    std::vector<unsigned char> _Request(unsigned int i)
    {
        return _Frame(2, i % 2 == 0 ? 2 : 4, 1, 1, static_cast<uint8_t>(i / 2 + 1), m_nSeqID++, 0);
    }
    // One answer frame, cut by its length field.
    bool _ReadAnswer()
    {
        unsigned char byHead[20];
        if (!_ReadAll(m_nFd, byHead, sizeof(byHead)) || byHead[8] != 2)
            return false;
        uint32_t nLength = 0;
        std::memcpy(&nLength, byHead + 16, 4);
        if (nLength + 4 > m_byRest.size())
            return false;
        return _ReadAll(m_nFd, m_byRest.data(), nLength + 4);
    }

    int m_nFd = -1;
    uint32_t m_nSeqID = 0x80000000u;
    std::vector<unsigned char> m_byRest = std::vector<unsigned char>(4096);
};

CRawPushPeer g_rawPush;
CRawJointReads g_rawReads;

double _Percentile(std::vector<double> vec, double dShare)
{
    if (vec.empty())
        return 0;
    std::sort(vec.begin(), vec.end());
    const size_t nAt = std::min(vec.size() - 1, static_cast<size_t>(dShare * static_cast<double>(vec.size())));
    return vec[nAt];
}

double _ShareOver(const std::vector<double>& vec, double dLimitUs)
{
    if (vec.empty())
        return 0;
    return static_cast<double>(std::count_if(vec.begin(), vec.end(), [&](double d) { return d > dLimitUs; })) /
           static_cast<double>(vec.size());
}

void _TailCounters(benchmark::State& state, const char* szPrefix, const std::vector<double>& vec)
{
    const std::string szName(szPrefix);
    state.counters[szName + "_p50_us"] = _Percentile(vec, 0.5);
    state.counters[szName + "_p99_us"] = _Percentile(vec, 0.99);
    state.counters[szName + "_p999_us"] = _Percentile(vec, 0.999);
    state.counters[szName + "_over_1ms"] = _ShareOver(vec, 1000.0);
}

// PushPV and the raw ping-pong in alternating blocks of calls; with a
// period, every call starts on its own tick, as in a control loop.
void _PushPVPair(benchmark::State& state, const std::string& szName, std::chrono::microseconds tPeriod)
{
    const int c_nBlock = 1000;
    SKoQMRobotJointTrajectoryPoint sPoints[7] = {};
    unsigned long long nFrame = 0;
    std::vector<double> vecKit;
    std::vector<double> vecRaw;
    std::vector<double> vecSim;
    bool bFailed = false;
    for (auto _ : state)
    {
        for (int nSide = 0; nSide < 3 && !bFailed; ++nSide)
        {
            Clock::time_point tNext = Clock::now();
            for (int i = 0; i < c_nBlock; ++i)
            {
                if (tPeriod.count() > 0)
                {
                    tNext += tPeriod;
                    std::this_thread::sleep_until(tNext);
                }
                const Clock::time_point t0 = Clock::now();
                int nResult = 0;
                if (nSide == 0)
                    nResult = g_rawPush.RoundTrip();
                else if (nSide == 1)
                    nResult = g_rawReads.PushPoints(nFrame++);
                else
                {
                    sPoints[0].dPosition = 0.001 * static_cast<double>(nFrame % 1000);
                    nResult = g_pApp->PushPV(1, nFrame++, sPoints, 7, false);
                }
                (nSide == 0 ? vecRaw : (nSide == 1 ? vecSim : vecKit)).push_back(Micros(t0, Clock::now()));
                if (nResult != 0)
                {
                    bFailed = true;
                    state.SkipWithError(("call failed: " + std::to_string(nResult)).c_str());
                    break;
                }
            }
        }
    }
    state.counters["kit"] = Median(vecKit);
    state.counters["base"] = Median(vecRaw);
    _TailCounters(state, "kit", vecKit);
    _TailCounters(state, "base", vecRaw);
    _TailCounters(state, "sim", vecSim);
    AddSamples(szName + "/kit", vecKit);
    AddSamples(szName + "/base", vecRaw);
    AddSamples(szName + "/sim", vecSim);
}

void PushPVBackToBack(benchmark::State& state)
{
    _PushPVPair(state, "PushPVBackToBack", std::chrono::microseconds(0));
}

void PushPVPaced(benchmark::State& state)
{
    _PushPVPair(state, "PushPVPaced", std::chrono::microseconds(1000));
}

// GetCurPV of arm 1, then its 14 reads raw and pipelined, then raw one
// after another, in every iteration.
void GetCurPVPaired(benchmark::State& state)
{
    SKoQMRobotJointTrajectoryPoint sPoints[7] = {};
    std::vector<double> vecKit;
    std::vector<double> vecPipelined;
    std::vector<double> vecSequential;
    for (auto _ : state)
    {
        Clock::time_point t0 = Clock::now();
        unsigned int nCount = 7;
        const int nKit = g_pApp->GetCurPV(1, sPoints, nCount);
        Clock::time_point t1 = Clock::now();
        vecKit.push_back(Micros(t0, t1));
        const int nPipelined = g_rawReads.Pipelined();
        t0 = Clock::now();
        vecPipelined.push_back(Micros(t1, t0));
        const int nSequential = g_rawReads.Sequential();
        vecSequential.push_back(Micros(t0, Clock::now()));
        if (nKit != 0 || nPipelined != 0 || nSequential != 0)
        {
            state.SkipWithError("GetCurPV or a raw read failed");
            break;
        }
    }
    state.counters["kit"] = Median(vecKit);
    state.counters["base"] = Median(vecPipelined);
    state.counters["sequential_us"] = Median(vecSequential);
    _TailCounters(state, "kit", vecKit);
    AddSamples("GetCurPVPaired/kit", vecKit);
    AddSamples("GetCurPVPaired/pipelined", vecPipelined);
    AddSamples("GetCurPVPaired/sequential", vecSequential);
}

// Kit/ and Base/ with the same rest of the name are a pair (scripts/bench.sh):
// the raw register write is the baseline of both PushPV figures, and runs
// right before the kit's side so that both see the same machine.
BENCHMARK(RawRegisterWrite)->Name("Base/PushPVArm")->UseRealTime();
BENCHMARK(PushPVArm)->Name("Kit/PushPVArm")->UseRealTime();
BENCHMARK(RawRegisterWrite)->Name("Base/PushPVSixLimbs")->Threads(6)->UseRealTime();
BENCHMARK(PushPVSixLimbs)->Name("Kit/PushPVSixLimbs")->Threads(6)->UseRealTime();
BENCHMARK(GetCurPVArm)->UseRealTime();
BENCHMARK(StartToReady)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
// These measure both sides in turn and report them as "kit" and "base".
BENCHMARK(GetCurPVPaired)->Iterations(5000)->UseRealTime();
BENCHMARK(PushPVBackToBack)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PushPVPaced)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

bool _SetUp()
{
    g_pSim = new CKoSimController();
    g_pSim->SetRecording(false);
    if (!g_pSim->Start(CKoSimController::c_nDefaultPort))
    {
        std::fprintf(stderr, "MachineBench: port 8088 is taken\n");
        return false;
    }
    if (!KoCreateRobotMemoryBlockPool(&g_pPool) ||
        !CKoRobotMovementTCPExecutor::CreateInstance(g_pPool, "127.0.0.1", g_pSim->Port(), &g_pExecutor))
    {
        std::fprintf(stderr, "MachineBench: no executor connection\n");
        return false;
    }
    if (!KoCreateQMRobotMachineApp(&g_pApp) || g_pApp->Start(20000) != 0)
    {
        std::fprintf(stderr, "MachineBench: the application did not start\n");
        return false;
    }
    if (!g_rawPush.Start() || !g_rawReads.Start(g_pSim->Port()))
    {
        std::fprintf(stderr, "MachineBench: raw connections failed\n");
        return false;
    }
    return true;
}

void _Summary()
{
    std::lock_guard<std::mutex> lock(g_mutexSamples);
    const double dRaw = Median(g_mapSamples["RawRegisterWrite"]);
    const double dRaw6 = Median(g_mapSamples["RawRegisterWrite/threads:6"]);
    std::printf("\nMedians (microseconds per call) and ratios to the raw register write:\n");
    std::printf("  %-28s %10.2f us\n", "RawRegisterWrite", dRaw);
    std::printf("  %-28s %10.2f us\n", "RawRegisterWrite/threads:6", dRaw6);
    const double dArm = Median(g_mapSamples["PushPVArm"]);
    std::printf("  %-28s %10.2f us  %.2fx raw (goal <= 1.3x)\n", "PushPVArm", dArm, dRaw > 0 ? dArm / dRaw : 0);
    const double dSix = Median(g_mapSamples["PushPVSixLimbs/threads:6"]);
    std::printf("  %-28s %10.2f us  %.2fx raw with 6 callers\n", "PushPVSixLimbs/threads:6", dSix,
                dRaw6 > 0 ? dSix / dRaw6 : 0);
    const double dCur = Median(g_mapSamples["GetCurPVArm"]);
    std::printf("  %-28s %10.2f us  %.2fx raw (14 reads)\n", "GetCurPVArm", dCur, dRaw > 0 ? dCur / dRaw : 0);
    const double dStart = Median(g_mapSamples["StartToReady"]);
    std::printf("  %-28s %10.2f us  %.0fx raw\n", "StartToReady", dStart, dRaw > 0 ? dStart / dRaw : 0);

    const std::vector<double>& vecCur = g_mapSamples["GetCurPVPaired/kit"];
    const double dPipelined = Median(g_mapSamples["GetCurPVPaired/pipelined"]);
    const double dSequential = Median(g_mapSamples["GetCurPVPaired/sequential"]);
    std::printf("\nGetCurPV of arm 1 in turn with its 14 reads sent raw (median us; goal <= 1.5x pipelined, "
                "p99 < 1000 us)\n");
    std::printf("  %-28s %10.2f us\n", "raw, pipelined", dPipelined);
    std::printf("  %-28s %10.2f us\n", "raw, one after another", dSequential);
    std::printf("  %-28s %10.2f us  %.2fx pipelined, %.2fx sequential, p99 %.0f us, %.2f%% over 1 ms\n", "GetCurPV",
                Median(vecCur), dPipelined > 0 ? Median(vecCur) / dPipelined : 0,
                dSequential > 0 ? Median(vecCur) / dSequential : 0, _Percentile(vecCur, 0.99),
                100.0 * _ShareOver(vecCur, 1000.0));

    std::printf("\nPushPV of arm 1 in turn with a raw ping-pong of the same sizes (us; goal paced: p50 <= 1.5x raw, "
                "p99.9 < 1000 us)\n");
    std::printf("  %-22s %9s %9s %9s %9s %9s\n", "", "p50", "p99", "p99.9", ">1ms %", "p50 ratio");
    for (const char* szRun : {"PushPVBackToBack", "PushPVPaced"})
    {
        const std::vector<double>& vecBase = g_mapSamples[std::string(szRun) + "/base"];
        for (const char* szSide : {"base", "sim", "kit"})
        {
            const std::vector<double>& vec = g_mapSamples[std::string(szRun) + "/" + szSide];
            const double dBase = _Percentile(vecBase, 0.5);
            std::printf("  %-22s %9.1f %9.1f %9.1f %9.3f %9.2f\n", (std::string(szRun) + " " + szSide).c_str(),
                        _Percentile(vec, 0.5), _Percentile(vec, 0.99), _Percentile(vec, 0.999),
                        100.0 * _ShareOver(vec, 1000.0), dBase > 0 ? _Percentile(vec, 0.5) / dBase : 0);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const bool bReady = _SetUp();
    if (bReady)
    {
        benchmark::RunSpecifiedBenchmarks();
        _Summary();
    }
    g_rawPush.Stop();
    g_rawReads.Stop();
    if (g_pApp != nullptr)
        g_pApp->Stop();
    KoRefRelease(&g_pExecutor);
    KoRefRelease(&g_pPool);
    delete g_pSim;
    benchmark::Shutdown();
    return bReady ? 0 : 1;
}
