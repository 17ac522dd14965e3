// The C++ side of the korobot module's benchmark: the same work as
// korobot_bench.py does through the module, done by a host of the
// application, so that the two can be taken in turn against one simulated
// controller and compared. Prints one line of JSON.
//   KoPyBaselineHost pairs N | play N RATE_HZ | play_busy N RATE_HZ | flood SECONDS

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KoQMRobotMachine.h"

namespace
{

using Clock = std::chrono::steady_clock;
const unsigned char c_byArm = 1;

class CCounter : public IKoQMRobotMachineAppCB
{
public:
    void OnOutputJointPos(unsigned char, SKoRobotMovementPV*, unsigned int) override { m_nReports.fetch_add(1); }
    std::atomic<unsigned long long> m_nReports{0};
};

double Micros(Clock::duration t)
{
    return std::chrono::duration<double, std::micro>(t).count();
}

double Percentile(std::vector<double> vec, double dShare)
{
    std::sort(vec.begin(), vec.end());
    return vec[static_cast<size_t>(dShare * static_cast<double>(vec.size() - 1))];
}

int Fail(const char* szCall, int nResult)
{
    std::fprintf(stderr, "%s answered %d\n", szCall, nResult);
    return 1;
}

// push_pv and get_cur_pv of arm 1 back to back.
int Pairs(IKoQMRobotMachineApp* pApp, int nPairs)
{
    unsigned int nJoints = 0;
    int nResult = pApp->GetCurPV(c_byArm, nullptr, nJoints);
    if (nResult != 0)
        return Fail("GetCurPV", nResult);
    std::vector<SKoQMRobotJointTrajectoryPoint> vecPoint(nJoints, SKoQMRobotJointTrajectoryPoint{0.01, 0.0, 0.0, 0.0});
    std::vector<SKoQMRobotJointTrajectoryPoint> vecRead(nJoints);
    std::vector<double> vecUs;
    vecUs.reserve(static_cast<size_t>(nPairs));
    if ((nResult = pApp->BeginPV(c_byArm, nPairs)) != 0)
        return Fail("BeginPV", nResult);
    for (int i = 0; i < nPairs; ++i)
    {
        const Clock::time_point t0 = Clock::now();
        nResult = pApp->PushPV(c_byArm, static_cast<unsigned long long>(i), vecPoint.data(), nJoints, false);
        unsigned int nCount = nJoints;
        if (nResult == 0)
            nResult = pApp->GetCurPV(c_byArm, vecRead.data(), nCount);
        vecUs.push_back(Micros(Clock::now() - t0));
        if (nResult != 0)
            return Fail("PushPV or GetCurPV", nResult);
    }
    if ((nResult = pApp->EndPV(c_byArm, false)) != 0)
        return Fail("EndPV", nResult);
    std::printf("{\"median_us\": %.3f, \"p99_us\": %.3f}\n", Percentile(vecUs, 0.5), Percentile(vecUs, 0.99));
    return 0;
}

// What play does: a point per slot of a clock, its lateness against the slot.
int Play(IKoQMRobotMachineApp* pApp, int nPoints, double dRateHz)
{
    unsigned int nJoints = 0;
    int nResult = pApp->GetCurPV(c_byArm, nullptr, nJoints);
    if (nResult != 0)
        return Fail("GetCurPV", nResult);
    std::vector<SKoQMRobotJointTrajectoryPoint> vecPoints(static_cast<size_t>(nPoints) * nJoints);
    for (int i = 0; i < nPoints; ++i)
        for (unsigned int j = 0; j < nJoints; ++j)
            vecPoints[static_cast<size_t>(i) * nJoints + j] = {0.1 * i / nPoints, 0.0, 0.0, 0.0};
    const Clock::duration tPeriod = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / dRateHz));
    double dWorst = 0.0;
    unsigned long long nLate = 0;
    if ((nResult = pApp->BeginPV(c_byArm, nPoints)) != 0)
        return Fail("BeginPV", nResult);
    const Clock::time_point tStart = Clock::now();
    for (int i = 0; i < nPoints; ++i)
    {
        const Clock::time_point tSlot = tStart + tPeriod * i;
        std::this_thread::sleep_until(tSlot);
        const Clock::duration tLate = Clock::now() - tSlot;
        dWorst = std::max(dWorst, Micros(tLate));
        if (tLate > tPeriod)
            ++nLate;
        nResult = pApp->PushPV(c_byArm, static_cast<unsigned long long>(i), &vecPoints[static_cast<size_t>(i) * nJoints],
                               nJoints, false);
        if (nResult != 0)
        {
            pApp->EndPV(c_byArm, false);
            return Fail("PushPV", nResult);
        }
    }
    if ((nResult = pApp->EndPV(c_byArm, false)) != 0)
        return Fail("EndPV", nResult);
    std::printf("{\"worst_lateness_us\": %.3f, \"late\": %llu}\n", dWorst, nLate);
    return 0;
}

// The limb reports the callback sees per second while the controller floods.
int Flood(CCounter& counter, double dSeconds)
{
    const unsigned long long nBefore = counter.m_nReports.load();
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(dSeconds));
    const double dElapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("{\"reports_per_s\": %.1f}\n", static_cast<double>(counter.m_nReports.load() - nBefore) / dElapsed);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: KoPyBaselineHost pairs N | play N RATE_HZ | play_busy N RATE_HZ | flood SECONDS\n");
        return 2;
    }
    const std::string strMode = argv[1];
    static IKoQMRobotMachineApp* s_pApp = nullptr;
    if (!KoCreateQMRobotMachineApp(&s_pApp))
        return 1;
    CCounter counter;
    s_pApp->RegisterCB(&counter);
    int nResult = s_pApp->Start(30000);
    int nExit = 0;
    if (nResult != 0)
        nExit = Fail("Start", nResult);
    else if (strMode == "pairs")
        nExit = Pairs(s_pApp, std::atoi(argv[2]));
    else if (strMode == "play" && argc > 3)
        nExit = Play(s_pApp, std::atoi(argv[2]), std::atof(argv[3]));
    else if (strMode == "play_busy" && argc > 3)
    {
        // The Python side's busy thread takes a processor as well as the
        // GIL: this one takes the processor only, so that the pair shows
        // what the GIL adds.
        std::atomic<bool> bDone{false};
        std::thread busy([&bDone] {
            volatile unsigned long long nSpins = 0;
            while (!bDone.load(std::memory_order_relaxed))
                nSpins = nSpins + 1;
        });
        nExit = Play(s_pApp, std::atoi(argv[2]), std::atof(argv[3]));
        bDone.store(true);
        busy.join();
    }
    else if (strMode == "flood")
        nExit = Flood(counter, std::atof(argv[2]));
    else
        nExit = 2;
    s_pApp->Stop();
    s_pApp->RegisterCB(nullptr);
    return nExit;
}
