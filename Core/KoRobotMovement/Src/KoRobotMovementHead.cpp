/*
 * Creates the head limb. CreateInstance runs _Init, which sets up the limb facade as the head type
 * with c_nHeadJointSlots slots on the executor. A failed _Init releases the object, and the
 * destructor releases the limbs.
 */
#include "KoRobotMovementHead.h"

namespace
{
const unsigned int c_nHeadJointSlots = 3;
}

CKoRobotMovementHead::CKoRobotMovementHead() {}

CKoRobotMovementHead::~CKoRobotMovementHead()
{
    _ReleaseLimbs();
}

bool CKoRobotMovementHead::CreateInstance(CKoRobotMovementTCPExecutor* pExecutor, IKoRobotMovementHead** ppHead)
{
    if (ppHead == nullptr)
        return false;
    CKoRobotMovementHead* pHead = KO_NEW CKoRobotMovementHead();
    if (pHead != nullptr && !pHead->_Init(pExecutor))
        KoRefRelease(&pHead);
    *ppHead = pHead;
    return pHead != nullptr;
}

bool CKoRobotMovementHead::_Init(CKoRobotMovementTCPExecutor* pExecutor)
{
    return _InitLimbs(EKoRobotMovementLimbsType_Head, c_nHeadJointSlots, pExecutor);
}
