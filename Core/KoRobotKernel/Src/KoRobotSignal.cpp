/*
 * Builds a signal through its private constructor and _Init; if _Init fails, the object is
 * released and the caller gets null.
 */
#include "KoRobotSignal.h"

bool CKoRobotSignal::CreateInstance(IKoRobotSignal** ppSignal)
{
    if (ppSignal == nullptr)
        return false;
    CKoRobotSignal* pSignal = KO_NEW CKoRobotSignal();
    if (pSignal != nullptr && !pSignal->_Init())
        KoRefRelease(&pSignal);
    *ppSignal = pSignal;
    return pSignal != nullptr;
}

bool KoCreateRobotSignal(IKoRobotSignal** ppSignal)
{
    return CKoRobotSignal::CreateInstance(ppSignal);
}
