/*
 * Represents the controller at group 0, motor 0 over a shared executor. _Init takes a reference to
 * the executor, creates the CAN debug interface and reads the version once. Status, interval and
 * debug code then go straight through the executor's register calls. The version text and code are
 * cached under m_mutexVersion, so GetVersion and GetVersionCode can run while UpdateDevInfo
 * refreshes them.
 */
#include "KoRobotMovementControlDevice.h"

#include <cstring>

#include "KoRobotMovementControlDebugInterface.h"
#include "KoRobotMovementTCPExecutor.h"

namespace
{
enum : unsigned short
{
    c_nRegDebugCode = 0,
    c_nRegVersion = 1001,
    c_nRegCallBackInterval = 1002,
    c_nRegStatus = 1003,
};

const unsigned char c_byControlGroup = 0;
const unsigned char c_byControlMotor = 0;
}  // namespace

CKoRobotMovementControlDevice::CKoRobotMovementControlDevice()
    : m_pExecutor(nullptr), m_pDebug(nullptr), m_szVersion{}, m_nVersionCode(0)
{
}

CKoRobotMovementControlDevice::~CKoRobotMovementControlDevice()
{
    KoRefRelease(&m_pExecutor);
    KoRefRelease(&m_pDebug);
}

bool CKoRobotMovementControlDevice::CreateInstance(CKoRobotMovementTCPExecutor* pExecutor,
                                                   IKoRobotMovementControlDevice** ppControl)
{
    if (ppControl == nullptr)
        return false;
    CKoRobotMovementControlDevice* pControl = KO_NEW CKoRobotMovementControlDevice();
    if (pControl != nullptr && !pControl->_Init(pExecutor))
        KoRefRelease(&pControl);
    *ppControl = pControl;
    return pControl != nullptr;
}

bool CKoRobotMovementControlDevice::_Init(CKoRobotMovementTCPExecutor* pExecutor)
{
    if (pExecutor == nullptr)
        return false;
    m_pExecutor = pExecutor;
    KoRefAdd(m_pExecutor);
    // The result is not checked: if creation fails, m_pDebug stays null, and QueryDebugInterface
    // then returns false.
    CKoRobotMovementControlDebugInterface::CreateInstance(pExecutor, &m_pDebug);
    // A failed version read still lets the device be created, with an empty text and code 0.
    UpdateDevInfo();
    return true;
}

void CKoRobotMovementControlDevice::GetVersion(char* szVersion)
{
    if (szVersion == nullptr)
        return;
    std::lock_guard<CKoRobotLock> lock(m_mutexVersion);
    memcpy(szVersion, m_szVersion, c_nVersionTextSize);
    // The controller's 64 bytes need not end in a NUL; the host's text does.
    szVersion[c_nVersionTextSize - 1] = '\0';
}

void CKoRobotMovementControlDevice::UpdateDevInfo()
{
    IKoRobotMemoryBlock* pBlock = nullptr;
    // Asks for the version as a custom message with no request payload; the answer block is
    // released at the end whatever the outcome.
    const int nResult = m_pExecutor->GetCustomMsg(2, c_nRegVersion, c_byControlGroup, c_byControlMotor, nullptr, 0,
                                                  &pBlock, nullptr, 0);
    if (nResult == 0 && pBlock != nullptr)
    {
        unsigned int nSize = 0;
        const unsigned char* pData = pBlock->QueryMemory(nSize);
        // An answer under 64 bytes leaves the cache unchanged. From 64 to 67 bytes only the text
        // is updated; from 68 bytes the code is updated as well.
        if (pData != nullptr && nSize >= c_nVersionTextSize)
        {
            std::lock_guard<CKoRobotLock> lock(m_mutexVersion);
            memcpy(m_szVersion, pData, c_nVersionTextSize);
            m_szVersion[c_nVersionTextSize - 1] = '\0';
            if (nSize >= c_nVersionAnswerSize)
                memcpy(&m_nVersionCode, pData + c_nVersionTextSize, sizeof(m_nVersionCode));
        }
    }
    KoRefRelease(&pBlock);
}

int CKoRobotMovementControlDevice::_GetInt(unsigned short nRegister, int32_t nDefault, int* pnResult)
{
    int32_t nValue = 0;
    const int nResult = m_pExecutor->GetRegister(static_cast<EKoRobotMovementProtocolRegister>(nRegister),
                                                 c_byControlGroup, c_byControlMotor, &nValue, sizeof(nValue));
    if (pnResult != nullptr)
        *pnResult = nResult;
    // A failed read returns nDefault, so only *pnResult tells a real status of -1 from a failure.
    return nResult == 0 ? nValue : nDefault;
}

int CKoRobotMovementControlDevice::GetStatus(int* pnResult)
{
    return _GetInt(c_nRegStatus, -1, pnResult);
}

int CKoRobotMovementControlDevice::GetVersionCode() const
{
    std::lock_guard<CKoRobotLock> lock(m_mutexVersion);
    return m_nVersionCode;
}

int CKoRobotMovementControlDevice::SetCallBackInterval(unsigned int nInterval)
{
    const uint32_t nValue = nInterval;
    // The interval goes out as an unsigned 32-bit value, whatever the width of unsigned int.
    return m_pExecutor->SetRegister(static_cast<EKoRobotMovementProtocolRegister>(c_nRegCallBackInterval),
                                    c_byControlGroup, c_byControlMotor, &nValue, sizeof(nValue), true);
}

int CKoRobotMovementControlDevice::GetCallBackInterval(int* pnResult)
{
    // Reads as 0 when the register read fails.
    return _GetInt(c_nRegCallBackInterval, 0, pnResult);
}

int CKoRobotMovementControlDevice::SetDebugCode(unsigned int nCode)
{
    const uint32_t nValue = nCode;
    return m_pExecutor->SetRegister(static_cast<EKoRobotMovementProtocolRegister>(c_nRegDebugCode), c_byControlGroup,
                                    c_byControlMotor, &nValue, sizeof(nValue), true);
}

bool CKoRobotMovementControlDevice::QueryDebugInterface(IKoRobotMovementControlDebugInterface** ppDebug)
{
    if (ppDebug == nullptr)
        return false;
    *ppDebug = m_pDebug;
    // The caller gets its own reference to release. With no debug interface, *ppDebug is null and
    // false comes back.
    KoRefAdd(*ppDebug);
    return *ppDebug != nullptr;
}
