// Costs of the machine application against the simulated controller, each
// beside the raw register round trip in the same run, all on loopback:
// - RawRegisterWrite: a plain waiting register write through the register
//   executor (its own connection), with 1 and 6 callers: the baseline;
// - PushPVArm: one 7-point frame to arm 1 through the application;
// - PushPVSixLimbs: the six limbs streaming in parallel, one thread each;
// - GetCurPVArm: arm 1's positions and speeds (two reads per joint);
// - StartToReady: Start after Stop, until the devices are set up.
// The summary after the table gives the medians and their ratios to the
// raw write (goal: PushPV of one arm within 1.3x).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "IKoRobotMemoryBlock.h"
#include "KoQMRobotMachine.h"
#include "KoRobotMovementTCPExecutor.h"
#include "KoSimController.h"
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

// Kit/ and Base/ with the same rest of the name are a pair (scripts/bench.sh):
// the raw register write is the baseline of both PushPV figures, and runs
// right before the kit's side so that both see the same machine.
BENCHMARK(RawRegisterWrite)->Name("Base/PushPVArm")->UseRealTime();
BENCHMARK(PushPVArm)->Name("Kit/PushPVArm")->UseRealTime();
BENCHMARK(RawRegisterWrite)->Name("Base/PushPVSixLimbs")->Threads(6)->UseRealTime();
BENCHMARK(PushPVSixLimbs)->Name("Kit/PushPVSixLimbs")->Threads(6)->UseRealTime();
BENCHMARK(GetCurPVArm)->UseRealTime();
BENCHMARK(StartToReady)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    if (g_pApp != nullptr)
        g_pApp->Stop();
    KoRefRelease(&g_pExecutor);
    KoRefRelease(&g_pPool);
    delete g_pSim;
    benchmark::Shutdown();
    return bReady ? 0 : 1;
}
