// A host that stops arm 1 with the README's stop code (KoRobotStopLimb.cpp,
// the second source of this program) beside a started application, built
// against the installed kit. It prints one line per step; the install test
// reads them, and the simulated controller's trace, which shows what the
// controller received.

#include <cstdio>

#include "KoQMRobotMachine.h"

bool StopLimb(unsigned char byLimb, int& nResult);

namespace
{

bool Check(const char* szWhat, bool bHeld)
{
    std::printf("%s: %s\n", szWhat, bHeld ? "yes" : "NO");
    return bHeld;
}

} // namespace

int main()
{
    static IKoQMRobotMachineApp* s_pApp = nullptr;
    if (!KoCreateQMRobotMachineApp(&s_pApp))
        return 1;
    int nResult = 12345;
    bool bOk = Check("no limb before Start", !StopLimb(1, nResult) && nResult == 12345);

    const int nStart = s_pApp->Start(30000);
    std::printf("Start answered %d\n", nStart);
    if (nStart == 0)
    {
        bOk = Check("no limb 7", !StopLimb(7, nResult) && nResult == 12345) && bOk;
        const bool bHave = StopLimb(1, nResult);
        std::printf("stop limb 1: %s, answer %d\n", bHave ? "taken" : "not taken", nResult);
        bOk = bHave && nResult == 0 && bOk;

        // The application goes on: the stop leaves no state in the kit.
        SKoQMRobotJointTrajectoryPoint sPoints[7] = {};
        unsigned int nCount = 7;
        bOk = Check("arm 1 still streams", s_pApp->GetCurPV(1, sPoints, nCount) == 0 &&
                                               s_pApp->BeginPV(1, 1) == 0 &&
                                               s_pApp->PushPV(1, 0, sPoints, nCount, false) == 0 &&
                                               s_pApp->EndPV(1, false) == 0) &&
              bOk;
    }
    s_pApp->Stop();
    nResult = 12345;
    bOk = Check("no limb after Stop", !StopLimb(1, nResult) && nResult == 12345) && bOk && nStart == 0;
    std::printf("%s\n", bOk ? "done" : "failed");
    return bOk ? 0 : 1;
}
