// A host program: starts the kit, which enables every motor of the robot,
// streams a one-second trajectory to arm 1 at 100 points a second, reads
// the arm back and stops. Every result is checked; any code but 0 ends the
// run. On a robot it moves every joint of arm 1 by 0.1 rad from where it
// stands and back, and nothing in the kit checks a joint's range: find out
// first which arm that is and that each of its joints may move that far
// (README, "Which limb is which" and "What the kit does to the motors").

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "KoQMRobotMachine.h"

namespace
{

// Limb type 1 is an arm; which side it is on is the controller's numbering.
const unsigned char c_byArm = 1;
const int c_nPoints = 100;                      // one second of points
const std::chrono::milliseconds c_tPeriod(10);  // at 100 Hz
const double c_dSwing = 0.1;                    // rad
const double c_dTwoPi = 6.283185307179586;

// Runs on the kit's receive thread, once per limb for every joint-position
// report. It must return quickly and must not call the application.
class CArmListener : public IKoQMRobotMachineAppCB
{
public:
    void OnOutputJointPos(unsigned char byLimbsType, SKoRobotMovementPV* pData, unsigned int nCount) override
    {
        if (byLimbsType != c_byArm || nCount == 0)
            return;
        m_fJoint1.store(pData[0].fPosition);  // radians
        m_nReports.fetch_add(1);
    }
    std::atomic<float> m_fJoint1{0.0f};
    std::atomic<unsigned int> m_nReports{0};
};

bool Ok(const char* szCall, int nResult)
{
    if (nResult != 0)
        std::fprintf(stderr, "%s answered %d\n", szCall, nResult);
    return nResult == 0;
}

// Every joint moves c_dSwing out from where it stands and back, starting
// and ending at rest.
bool Stream(IKoQMRobotMachineApp* pApp)
{
    unsigned int nJoints = 0;  // a null array asks for the joint count
    if (!Ok("GetCurPV", pApp->GetCurPV(c_byArm, nullptr, nJoints)) || nJoints == 0)
        return false;
    std::vector<SKoQMRobotJointTrajectoryPoint> vecStart(nJoints), vecPoint(nJoints);
    if (!Ok("GetCurPV", pApp->GetCurPV(c_byArm, vecStart.data(), nJoints)))
        return false;

    if (!Ok("BeginPV", pApp->BeginPV(c_byArm, c_nPoints)))
        return false;
    const double dOmega = c_dTwoPi / ((c_nPoints - 1) * c_tPeriod.count() / 1000.0);
    std::chrono::steady_clock::time_point tNext = std::chrono::steady_clock::now();
    for (int i = 0; i < c_nPoints; ++i)
    {
        const double dPhase = c_dTwoPi * i / (c_nPoints - 1);
        for (unsigned int j = 0; j < nJoints; ++j)
        {
            vecPoint[j].dPosition = vecStart[j].dPosition + c_dSwing * (1.0 - std::cos(dPhase)) / 2.0;
            vecPoint[j].dVelocity = c_dSwing * dOmega * std::sin(dPhase) / 2.0;
            vecPoint[j].dAcceleration = c_dSwing * dOmega * dOmega * std::cos(dPhase) / 2.0;
        }
        if (!Ok("PushPV", pApp->PushPV(c_byArm, i, vecPoint.data(), nJoints, false)))
        {
            pApp->EndPV(c_byArm, false);  // close the stream; PushPV's code is the one that counts
            return false;
        }
        tNext += c_tPeriod;
        std::this_thread::sleep_until(tNext);
    }
    if (!Ok("EndPV", pApp->EndPV(c_byArm, false)))
        return false;

    if (!Ok("GetCurPV", pApp->GetCurPV(c_byArm, vecPoint.data(), nJoints)))
        return false;
    std::printf("arm 1, joint 1: read back %.4f rad\n", vecPoint[0].dPosition);
    return true;
}

} // namespace

int main()
{
    // The application is not counted and is never deleted: it lives until
    // the process ends.
    static IKoQMRobotMachineApp* s_pApp = nullptr;
    if (!KoCreateQMRobotMachineApp(&s_pApp))
        return 1;
    CArmListener listener;
    s_pApp->RegisterCB(&listener);

    const bool bOk = Ok("Start", s_pApp->Start(30000)) && Stream(s_pApp);
    s_pApp->Stop();  // also after a failed Start: the kit stops reconnecting
    s_pApp->RegisterCB(nullptr);

    std::printf("arm 1, joint 1: last report %.4f rad, %u reports\n", listener.m_fJoint1.load(),
                listener.m_nReports.load());
    std::printf("%s\n", bOk ? "done" : "failed");
    return bOk ? 0 : 1;
}
