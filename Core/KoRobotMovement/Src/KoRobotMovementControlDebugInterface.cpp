/*
 * Carries CAN debug traffic between the host and the controller. Going out, SendCanDebugData
 * narrows group and motor to one byte each and passes the payload to the executor. Coming in, the
 * object registers itself with the executor in _Init, and OnTransData keeps only CAN debug frames
 * and the debug-values report. Host callbacks sit in a set guarded by m_mutexCallBack, which
 * registration and delivery share. The executor stays referenced from _Init until the destructor
 * unregisters and releases it.
 */
#include "KoRobotMovementControlDebugInterface.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "KoRobotMovementFrameCutter.h"
#include "KoRobotMovementProtocolDefine.h"
#include "KoRobotMovementTCPExecutor.h"

namespace
{
const unsigned short c_nReportDebugValues = 1000;
const unsigned int c_nDebugValueSize = 4;
// The values go to the host in place, behind their 4-byte count: the frame
// lies aligned (the cutter sees to it), and so do they.
static_assert(CKoRobotMovementFrameCutter::c_nFrameAlign % alignof(int) == 0 &&
                  (KO_FRAME_HEADER_SIZE + 4) % alignof(int) == 0 && c_nDebugValueSize == sizeof(int),
              "debug values in a report must lie aligned");
}  // namespace

CKoRobotMovementControlDebugInterface::CKoRobotMovementControlDebugInterface() : m_pExecutor(nullptr) {}

CKoRobotMovementControlDebugInterface::~CKoRobotMovementControlDebugInterface()
{
    // An object whose _Init failed holds no executor, so there is nothing to unregister.
    if (m_pExecutor != nullptr)
        m_pExecutor->UnRegisterCB(this);
    KoRefRelease(&m_pExecutor);
}

bool CKoRobotMovementControlDebugInterface::CreateInstance(CKoRobotMovementTCPExecutor* pExecutor,
                                                           CKoRobotMovementControlDebugInterface** ppDebug)
{
    if (ppDebug == nullptr)
        return false;
    CKoRobotMovementControlDebugInterface* pDebug = KO_NEW CKoRobotMovementControlDebugInterface();
    if (pDebug != nullptr && !pDebug->_Init(pExecutor))
        KoRefRelease(&pDebug);
    *ppDebug = pDebug;
    return pDebug != nullptr;
}

bool CKoRobotMovementControlDebugInterface::_Init(CKoRobotMovementTCPExecutor* pExecutor)
{
    if (pExecutor == nullptr)
        return false;
    m_pExecutor = pExecutor;
    m_pExecutor->RegisterCB(this);
    KoRefAdd(m_pExecutor);
    return true;
}

int CKoRobotMovementControlDebugInterface::SendCanDebugData(unsigned int nGroup, unsigned int nMotor, void* pData,
                                                            unsigned int nLength)
{
    // A null buffer is accepted only with zero length; otherwise -16 comes back before the
    // executor is reached.
    if (pData == nullptr && nLength > 0)
        return -16;
    // Only the low byte of each number is sent, so group 0x101 goes out as 1.
    return m_pExecutor->SendDebugCanData(static_cast<unsigned char>(nGroup & 0xFF),
                                         static_cast<unsigned char>(nMotor & 0xFF), pData, nLength);
}

void CKoRobotMovementControlDebugInterface::RegisterCanDebugCB(IKoRobotMovementControlDebugCallBack* pCallBack)
{
    if (pCallBack == nullptr)
        return;
    std::lock_guard<CKoRobotLock> lock(m_mutexCallBack);
    // If the insert runs out of memory, the set stays as it was and the callback is silently not
    // registered.
    try
    {
        // The set ignores a duplicate, so a callback registered twice hears each frame once and
        // one unregister removes it.
        m_setCallBack.insert(pCallBack);
    }
    catch (const std::bad_alloc&)
    {
        // Not registered.
    }
}

void CKoRobotMovementControlDebugInterface::UnRegisterCanDebugCB(IKoRobotMovementControlDebugCallBack* pCallBack)
{
    if (pCallBack == nullptr)
        return;
    std::lock_guard<CKoRobotLock> lock(m_mutexCallBack);
    m_setCallBack.erase(pCallBack);
}

int CKoRobotMovementControlDebugInterface::OnTransData(const SKoRobotMovementEthernetProtocolData& sHeader,
                                                       IKoRobotMemoryBlock* pData)
{
    const bool bCanDebug = sHeader.eCmd == EKoFrameCmdCanDebug;
    const bool bDebugValues = sHeader.eCmd == EKoFrameCmdReport && sHeader.SubCmd == c_nReportDebugValues;
    if (!bCanDebug && !bDebugValues)
        return 0;

    int* pValues = nullptr;
    if (bDebugValues && pData != nullptr)
    {
        unsigned int nSize = 0;
        unsigned char* pMemory = pData->QueryMemory(nSize);
        uint32_t nCount = 0;
        // A payload under four bytes leaves nCount at 0, and the report is then dropped below.
        if (pMemory != nullptr && nSize >= 4)
            memcpy(&nCount, pMemory, 4);
        // The host reads the count in front of the values: it must not claim
        // more values than the payload holds.
        if (nCount != 0 && nCount <= (nSize - 4) / c_nDebugValueSize)
            pValues = reinterpret_cast<int*>(pMemory + 4);
    }
    // A debug-values report without a valid count reaches no callback. For a 20-byte payload,
    // count 4 passes because (20 - 4) / 4 = 4, while count 5 or 0 leaves pValues null and ends
    // here.
    if (bDebugValues && pValues == nullptr)
        return 0;

    std::lock_guard<CKoRobotLock> lock(m_mutexCallBack);
    for (IKoRobotMovementControlDebugCallBack* pCallBack : m_setCallBack)
    {
        // A CAN debug frame passes the whole block on; debug values pass only a pointer to the
        // first value, past the count.
        if (bCanDebug)
            pCallBack->OnCanDebugData(sHeader.Group, sHeader.Motor, pData);
        else
            pCallBack->OnDebugValues(pValues);
    }
    return 0;
}

// A socket failure needs no action on this channel.
void CKoRobotMovementControlDebugInterface::OnNotifyDeviceWorkStatus(EKoNotifySocketFailed) {}
