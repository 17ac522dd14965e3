// Tries the kit end to end through libKoQMRobotMachine.so: starts the
// application, listens to joint positions, streams a sine trajectory to both
// arms, reads the arms back, opens and closes both hands and stops.
//
//   KoRobotDemo [--timeout MS] [--seconds S] [--rate HZ] [--amplitude RAD]
//
// --timeout    how long Start waits for the controller (default 10000 ms)
// --seconds    length of the trajectory (default 3 s)
// --rate       trajectory points per second and arm (default 100)
// --amplitude  sine amplitude of every arm joint (default 0.5 rad)
//
// The controller's address is built into the movement library (127.0.0.1
// unless the build says otherwise), port 8088.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "KoQMRobotMachine.h"

namespace
{

using CKoClock = std::chrono::steady_clock;

const unsigned char c_byArms[2] = {1, 2};
const unsigned int c_nArmJoints = 7;
const double c_dTwoPi = 6.283185307179586;

struct SKoDemoOptions
{
    unsigned int nTimeOutMs = 10000;
    double dSeconds = 3.0;
    unsigned int nRate = 100;
    double dAmplitude = 0.5;
};

double MsSince(CKoClock::time_point tStart)
{
    return std::chrono::duration<double, std::milli>(CKoClock::now() - tStart).count();
}

// Joint positions arrive on the library's receive thread, one callback per
// limb for every report of the whole robot. The callback only keeps the
// arms' latest positions and counts the reports; it never calls back into
// the application (that would wait on the thread it runs on).
class CKoDemoCallBack : public IKoQMRobotMachineAppCB
{
public:
    void OnOutputJointPos(unsigned char byLimbsType, SKoRobotMovementPV* pData, unsigned int nCount) override
    {
        if (byLimbsType != 1 && byLimbsType != 2)
            return;
        // Every report reaches arm 1 once: count the reports there.
        if (byLimbsType == 1)
            m_nReports.fetch_add(1);
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<float>& vecLatest = m_vecLatest[byLimbsType - 1];
        vecLatest.clear();
        for (unsigned int i = 0; i < nCount && i < c_nArmJoints; ++i)
            vecLatest.push_back(pData[i].fPosition);
    }

    unsigned long long Reports() const { return m_nReports.load(); }

    // The arm's positions of the last report, empty before the first.
    std::vector<float> Latest(unsigned char byArm)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecLatest[byArm - 1];
    }

private:
    std::atomic<unsigned long long> m_nReports{0};
    std::mutex m_mutex;
    std::vector<float> m_vecLatest[2];
};

struct SKoRoundTrips
{
    std::vector<double> vetMs;

    void Add(double dMs) { vetMs.push_back(dMs); }
    double Percentile(double dFraction)
    {
        if (vetMs.empty())
            return 0.0;
        std::sort(vetMs.begin(), vetMs.end());
        const size_t nIndex = static_cast<size_t>(dFraction * (vetMs.size() - 1) + 0.5);
        return vetMs[std::min(nIndex, vetMs.size() - 1)];
    }
};

bool ParseOptions(int argc, char** argv, SKoDemoOptions& sOptions)
{
    // Options come in name and value pairs.
    for (int i = 1; i < argc; i += 2)
    {
        const char* szName = argv[i];
        const char* szValue = i + 1 < argc ? argv[i + 1] : nullptr;
        if (szValue == nullptr)
            return false;
        char* pEnd = nullptr;
        const double dValue = std::strtod(szValue, &pEnd);
        if (pEnd == szValue || *pEnd != '\0' || !std::isfinite(dValue) || dValue <= 0)
            return false;
        if (std::strcmp(szName, "--timeout") == 0 && dValue <= 3600000)
            sOptions.nTimeOutMs = static_cast<unsigned int>(dValue);
        else if (std::strcmp(szName, "--seconds") == 0 && dValue <= 3600)
            sOptions.dSeconds = dValue;
        else if (std::strcmp(szName, "--rate") == 0 && dValue <= 1000)
            sOptions.nRate = static_cast<unsigned int>(dValue);
        else if (std::strcmp(szName, "--amplitude") == 0 && dValue <= 3.2)
            sOptions.dAmplitude = dValue;
        else
            return false;
    }
    return sOptions.nRate > 0;
}

// One point per arm joint at time t: each joint its own phase, so the arm
// sweeps smoothly; velocity and acceleration are the sine's derivatives.
void ArmPoints(const SKoDemoOptions& sOptions, double dTime, SKoQMRobotJointTrajectoryPoint* pPoints)
{
    const double dOmega = c_dTwoPi * 0.5;  // one sweep every two seconds
    for (unsigned int j = 0; j < c_nArmJoints; ++j)
    {
        const double dPhase = dOmega * dTime + j * (c_dTwoPi / c_nArmJoints);
        pPoints[j].dPosition = sOptions.dAmplitude * std::sin(dPhase);
        pPoints[j].dVelocity = sOptions.dAmplitude * dOmega * std::cos(dPhase);
        pPoints[j].dAcceleration = -sOptions.dAmplitude * dOmega * dOmega * std::sin(dPhase);
        pPoints[j].dReserved = 0.0;
    }
}

void PrintFingers(const char* szWhat, IKoQMRobotMachineApp* pApp)
{
    for (bool bLeft : {false, true})
    {
        double dValues[7] = {0, 0, 0, 0, 0, 0, 0};
        const int nResult = pApp->GetFingerPos(bLeft, dValues);
        if (nResult != 0)
        {
            std::printf("   %s hand %s: read failed (%d)\n", bLeft ? "left " : "right", szWhat, nResult);
            continue;
        }
        std::printf("   %s hand %s:", bLeft ? "left " : "right", szWhat);
        for (double dValue : dValues)
            std::printf(" %6.1f", dValue);
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    SKoDemoOptions sOptions;
    if (!ParseOptions(argc, argv, sOptions))
    {
        std::fprintf(stderr, "usage: KoRobotDemo [--timeout MS] [--seconds S] [--rate HZ] [--amplitude RAD]\n");
        return 2;
    }

    // The application is not counted and lives until the process ends.
    static IKoQMRobotMachineApp* s_pApp = nullptr;
    if (!KoCreateQMRobotMachineApp(&s_pApp))
    {
        std::fprintf(stderr, "KoRobotDemo: cannot create the machine application\n");
        return 1;
    }
    IKoQMRobotMachineApp* pApp = s_pApp;

    const CKoClock::time_point tBegin = CKoClock::now();
    std::printf("== start: waiting up to %u ms for the controller\n", sOptions.nTimeOutMs);
    const int nStart = pApp->Start(sOptions.nTimeOutMs);
    const double dStartMs = MsSince(tBegin);
    if (nStart != 0)
    {
        std::fprintf(stderr, "KoRobotDemo: Start failed (%d)%s\n", nStart,
                     nStart == -1000 ? ": no controller answered on port 8088 (is the simulator running?)" : "");
        pApp->Stop();
        return 1;
    }
    std::printf("   ready after %.1f ms\n", dStartMs);

    static CKoDemoCallBack s_callBack;
    pApp->RegisterCB(&s_callBack);

    const unsigned int nFrames = std::max(1u, static_cast<unsigned int>(sOptions.dSeconds * sOptions.nRate));
    std::printf("== stream: %u frames of %u joints to both arms at %u Hz (sine, amplitude %.2f rad)\n", nFrames,
                c_nArmJoints, sOptions.nRate, sOptions.dAmplitude);
    int nFailures = 0;
    for (unsigned char byArm : c_byArms)
    {
        const int nResult = pApp->BeginPV(byArm, static_cast<int>(nFrames));
        if (nResult != 0)
        {
            std::fprintf(stderr, "   BeginPV(arm %u) failed (%d)\n", byArm, nResult);
            ++nFailures;
        }
    }

    SKoRoundTrips sPushTrips;
    unsigned long long nPointsSent = 0;
    SKoQMRobotJointTrajectoryPoint sPoints[c_nArmJoints];
    const CKoClock::time_point tStream = CKoClock::now();
    const std::chrono::duration<double> tStep(1.0 / sOptions.nRate);
    unsigned int nLastTenth = 0;
    for (unsigned int nFrame = 0; nFrame < nFrames; ++nFrame)
    {
        ArmPoints(sOptions, nFrame / static_cast<double>(sOptions.nRate), sPoints);
        for (unsigned char byArm : c_byArms)
        {
            const CKoClock::time_point tSend = CKoClock::now();
            const int nResult = pApp->PushPV(byArm, nFrame, sPoints, c_nArmJoints, false);
            sPushTrips.Add(MsSince(tSend));
            if (nResult == 0)
                nPointsSent += c_nArmJoints;
            else if (++nFailures <= 5)
                std::fprintf(stderr, "   PushPV(arm %u, frame %u) failed (%d)\n", byArm, nFrame, nResult);
        }
        const unsigned int nTenth = (nFrame + 1) * 10 / nFrames;
        if (nTenth != nLastTenth)
        {
            nLastTenth = nTenth;
            std::printf("   [%-10.*s] %3u%%  %4.1f s  arm 1 reported (rad):", static_cast<int>(nTenth),
                        "##########", nTenth * 10, MsSince(tStream) / 1000.0);
            const std::vector<float> vecHeard = s_callBack.Latest(1);
            if (vecHeard.empty())
                std::printf(" (nothing yet)");
            for (float fPosition : vecHeard)
                std::printf(" %+.2f", fPosition);
            std::printf("\n");
            std::fflush(stdout);
        }
        std::this_thread::sleep_until(tStream + std::chrono::duration_cast<CKoClock::duration>(tStep * (nFrame + 1)));
    }
    for (unsigned char byArm : c_byArms)
    {
        const int nResult = pApp->EndPV(byArm, true);
        if (nResult != 0)
        {
            std::fprintf(stderr, "   EndPV(arm %u) failed (%d)\n", byArm, nResult);
            ++nFailures;
        }
    }

    std::printf("== read back: GetCurPV\n");
    SKoRoundTrips sReadTrips;
    for (unsigned char byArm : c_byArms)
    {
        SKoQMRobotJointTrajectoryPoint sCurrent[c_nArmJoints] = {};
        unsigned int nCount = c_nArmJoints;
        const CKoClock::time_point tRead = CKoClock::now();
        const int nResult = pApp->GetCurPV(byArm, sCurrent, nCount);
        sReadTrips.Add(MsSince(tRead));
        if (nResult != 0)
        {
            std::fprintf(stderr, "   GetCurPV(arm %u) failed (%d)\n", byArm, nResult);
            ++nFailures;
            continue;
        }
        // The last frame streamed is where the arm should stand now.
        double dOff = 0.0;
        std::printf("   arm %u (%u joints), rad:", byArm, nCount);
        for (unsigned int j = 0; j < std::min(nCount, c_nArmJoints); ++j)
        {
            std::printf(" %+.3f", sCurrent[j].dPosition);
            dOff = std::max(dOff, std::fabs(sCurrent[j].dPosition - sPoints[j].dPosition));
        }
        std::printf("  (off the last point by %.4f)\n", dOff);
    }

    std::printf("== hands: open, then close\n");
    double dOpen[7] = {0, 0, 0, 0, 0, 0, 0};
    double dClose[7] = {90, 90, 90, 90, 90, 90, 0};
    for (double* pValues : {dOpen, dClose})
    {
        for (bool bLeft : {false, true})
        {
            const int nResult = pApp->SetFingerPos(bLeft, pValues, true);
            if (nResult != 0)
            {
                std::fprintf(stderr, "   SetFingerPos(%s) failed (%d)\n", bLeft ? "left" : "right", nResult);
                ++nFailures;
            }
        }
        PrintFingers(pValues == dOpen ? "open  " : "closed", pApp);
    }

    // Nothing may reach the callback once we stop listening.
    pApp->RegisterCB(nullptr);
    const unsigned long long nReports = s_callBack.Reports();
    pApp->Stop();

    std::printf("== summary\n");
    std::printf("   start to ready        %.1f ms\n", dStartMs);
    std::printf("   points sent           %llu (%u frames x 2 arms x %u joints)\n", nPointsSent, nFrames,
                c_nArmJoints);
    std::printf("   reports received      %llu (joint positions of the whole robot)\n", nReports);
    std::printf("   PushPV round trip     median %.3f ms, p99 %.3f ms, max %.3f ms\n", sPushTrips.Percentile(0.5),
                sPushTrips.Percentile(0.99), sPushTrips.Percentile(1.0));
    std::printf("   GetCurPV of an arm    median %.3f ms (14 register reads)\n", sReadTrips.Percentile(0.5));
    std::printf("   failures              %d\n", nFailures);
    return nFailures == 0 ? 0 : 1;
}
