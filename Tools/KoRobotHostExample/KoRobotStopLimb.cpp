// Stops a limb while the application runs (after Start answered 0), from
// any thread, also while another streams. Link KoRobotKit::KoRobotMovement
// beside KoRobotKit::KoQMRobotMachine.

#include "IKoRobotMovementLimbs.h"
#include "KoRobotMovement.h"

// Stops limb byLimb: false without a running kit or such a limb, else true
// with the answer's code in nResult.
bool StopLimb(unsigned char byLimb, int& nResult)
{
    IKoRobotMovementFactory* pFactory = nullptr;
    if (!KoCreateRobotMovementFactory(&pFactory))
        return false;
    IKoRobotMovementLimbs* pLimb = nullptr;
    const bool bHave = pFactory->QueryMovementLimbs(byLimb, &pLimb);
    if (bHave)
    {
        nResult = pLimb->EmergencyStop();
        pLimb->Release();
    }
    pFactory->Release();
    return bHave;
}
