/*
 * Drives one hand through the TCP executor. Every register request goes to group = hand type and
 * motor c_byHandMotor through _Set and _Get, which wrap the executor's SetRegister and
 * GetRegister. Seven-short arrays go out with an int32 count in front and are read back through
 * GetCustomMsg. Preset tables are built and decoded here with a 16-bit entry count. CreateInstance
 * must run _Init, which takes a reference on the executor and creates the fingers that the
 * destructor releases. The version text is cached under m_mutexVersion.
 */
#include "KoRobotMovementHandDevice.h"

#include <cstring>
#include <new>

#include "KoRobotMovementDeviceUtils.h"
#include "KoRobotMovementHandFinger.h"
#include "KoRobotMovementTCPExecutor.h"

namespace
{
// Register numbers cast to EKoRobotMovementProtocolRegister; the position, threshold and preset
// numbers also serve as sub-commands of the GetCustomMsg reads.
enum : unsigned short
{
    c_nRegEnable = 1,
    c_nRegStatus = 7,
    c_nRegVersion = 8,
    c_nRegEmergencyStop = 9,
    c_nRegClearError = 19,
    c_nRegCalibZero = 20,
    c_nRegOpenLoop = 21,
    c_nRegPosition = 2002,
    c_nRegThreshold = 2003,
    c_nRegGoHome = 2004,
    c_nRegMark = 2005,
    c_nRegPreset = 2100,
};

// 7 * 2 = 14 bytes; _SetArray puts a 4-byte count in front, so one array request carries 18 bytes.
const unsigned int c_nArraySize = 7 * sizeof(int16_t);
// Written as the position count of every preset entry; ParsePresetTable rejects entries that claim
// more than this.
const unsigned int c_nPresetPositions = 7;
}  // namespace

// Indexed by hand type; GetName falls back to an empty text for any type of 3 or more.
const char* const c_HandName[3] = {"", "右手", "左手"};
// Indexed by finger id; the finger's GetName uses entry 0 for any id of 8 or more.
const char* const c_FingerName[8] = {"未知",     "拇指弯曲", "食指弯曲", "中指弯曲",
                                     "无名指弯曲", "小指弯曲", "拇指侧摆", "拇指张合"};

// Hand type 255 lies outside c_HandName, so GetName yields empty text until _Init sets the real
// type.
CKoRobotMovementHandDevice::CKoRobotMovementHandDevice() : m_nFlags(0), m_pExecutor(nullptr), m_byHandType(255) {}

CKoRobotMovementHandDevice::~CKoRobotMovementHandDevice()
{
    // Gives back the executor reference taken in _Init and the reference each finger slot got from
    // its CreateInstance.
    KoRefRelease(&m_pExecutor);
    for (IKoRobotMovementHandFinger*& pFinger : m_vecFinger)
        KoRefRelease(&pFinger);
}

// A null ppHand returns false without creating anything; if _Init fails the object is released and
// *ppHand receives the null pointer.
bool CKoRobotMovementHandDevice::CreateInstance(unsigned char byHandType, CKoRobotMovementTCPExecutor* pExecutor,
                                                IKoRobotMovementHandDevice** ppHand)
{
    if (ppHand == nullptr)
        return false;
    CKoRobotMovementHandDevice* pHand = KO_NEW CKoRobotMovementHandDevice();
    if (pHand != nullptr && !pHand->_Init(byHandType, pExecutor))
        KoRefRelease(&pHand);
    *ppHand = pHand;
    return pHand != nullptr;
}

// Fails before taking any reference when there is no executor or the reserve throws, so the
// destructor then has nothing extra to release.
bool CKoRobotMovementHandDevice::_Init(unsigned char byHandType, CKoRobotMovementTCPExecutor* pExecutor)
{
    if (pExecutor == nullptr)
        return false;
    try
    {
        // Reserving up front keeps the push_back calls in the loop below from allocating and
        // throwing.
        m_vecFinger.reserve(c_nHandFingerCount);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    m_pExecutor = pExecutor;
    KoRefAdd(m_pExecutor);
    m_byHandType = byHandType;
    m_nFlags = 0;
    // Ids run from 1 to c_nHandFingerCount, so vector index i holds finger id i + 1. A finger
    // whose creation fails stays as a null slot, and GetFinger reports 0 for it.
    for (int nId = 1; nId <= c_nHandFingerCount; ++nId)
    {
        IKoRobotMovementHandFinger* pFinger = nullptr;
        CKoRobotMovementHandFinger::CreateInstance(byHandType, static_cast<unsigned char>(nId), pExecutor, &pFinger);
        m_vecFinger.push_back(pFinger);
    }
    return true;
}

// bWait defaults to true, so only SetAbsolutePosition can send without waiting.
int CKoRobotMovementHandDevice::_Set(unsigned short nRegister, const void* pData, unsigned int nLength, bool bWait)
{
    return m_pExecutor->SetRegister(static_cast<EKoRobotMovementProtocolRegister>(nRegister), m_byHandType,
                                    c_byHandMotor, pData, nLength, bWait);
}

// Callers treat 0 as success; the executor's code is also handed out through pnResult when one is
// given.
int CKoRobotMovementHandDevice::_Get(unsigned short nRegister, void* pData, unsigned int nLength, int* pnResult)
{
    const int nResult = m_pExecutor->GetRegister(static_cast<EKoRobotMovementProtocolRegister>(nRegister),
                                                 m_byHandType, c_byHandMotor, pData, nLength);
    if (pnResult != nullptr)
        *pnResult = nResult;
    return nResult;
}

int CKoRobotMovementHandDevice::_SetInt(unsigned short nRegister, int32_t nValue)
{
    return _Set(nRegister, &nValue, sizeof(nValue));
}

// The payload is an int32 count of 7 in host byte order, followed by the 14 bytes of positions. A
// null array returns -16 without sending anything.
int CKoRobotMovementHandDevice::_SetArray(unsigned short nRegister, const short* pValues, bool bWait)
{
    if (pValues == nullptr)
        return -16;
    unsigned char byData[4 + c_nArraySize] = {};
    const int32_t nCount = 7;
    memcpy(byData, &nCount, 4);
    memcpy(byData + 4, pValues, c_nArraySize);
    return _Set(nRegister, byData, sizeof(byData), bWait);
}

// An answer longer than 14 bytes is cut to the first seven shorts. The block is released whether
// the read succeeded or not.
int CKoRobotMovementHandDevice::_GetArray(unsigned short nSubCmd, short* pValues)
{
    if (pValues == nullptr)
        return -16;
    IKoRobotMemoryBlock* pBlock = nullptr;
    int nResult = m_pExecutor->GetCustomMsg(2, nSubCmd, m_byHandType, c_byHandMotor, nullptr, 0, &pBlock, nullptr, 0);
    if (nResult == 0)
    {
        unsigned int nSize = 0;
        const unsigned char* pData = pBlock != nullptr ? pBlock->QueryMemory(nSize) : nullptr;
        // A short answer is an error: the caller must not take its old array as read.
        if (pData == nullptr || nSize < c_nArraySize)
            nResult = -12;
        else
            memcpy(pValues, pData, c_nArraySize);
    }
    KoRefRelease(&pBlock);
    return nResult;
}

// The flag is set after any read attempt, so later GetVersion calls reuse m_szVersion until
// UpdateDevInfo forces a new read.
void CKoRobotMovementHandDevice::_UpdateVersion(bool bForce)
{
    if ((m_nFlags & c_nFlagVersion) != 0 && !bForce)
        return;
    KoRobotMovementDeviceUtils::ReadVersionText(m_pExecutor, c_nRegVersion, m_byHandType, c_byHandMotor, nullptr, 0,
                                                m_szVersion);
    m_nFlags |= c_nFlagVersion;
}

// The lock orders this with UpdateDevInfo so the cached string is not rewritten while it is being
// copied.
void CKoRobotMovementHandDevice::GetVersion(char* szVersion)
{
    std::lock_guard<CKoRobotLock> lock(m_mutexVersion);
    _UpdateVersion(false);
    KoRobotMovementDeviceUtils::CopyText(szVersion, KoRobotMovementDeviceUtils::c_nVersionBufferSize,
                                         m_szVersion.c_str());
}

void CKoRobotMovementHandDevice::UpdateDevInfo()
{
    std::lock_guard<CKoRobotLock> lock(m_mutexVersion);
    _UpdateVersion(true);
}

// Gives the status register's value on success and -1 when the read fails; the executor's code
// itself goes to pnResult.
int CKoRobotMovementHandDevice::GetStatus(int* pnResult)
{
    int32_t nStatus = 0;
    return _Get(c_nRegStatus, &nStatus, sizeof(nStatus), pnResult) == 0 ? nStatus : -1;
}

unsigned char CKoRobotMovementHandDevice::GetHandType() const
{
    return m_byHandType;
}

void CKoRobotMovementHandDevice::GetName(char* szName)
{
    const char* szText = m_byHandType < 3 ? c_HandName[m_byHandType] : "";
    KoRobotMovementDeviceUtils::CopyText(szName, KoRobotMovementDeviceUtils::c_nNameBufferSize, szText);
}

int CKoRobotMovementHandDevice::Enable(bool bEnable)
{
    return _SetInt(c_nRegEnable, bEnable ? 1 : 0);
}

// False both for a disabled hand and for a failed read; pnResult tells the two apart.
bool CKoRobotMovementHandDevice::IsEnable(int* pnResult)
{
    int32_t nValue = 0;
    return _Get(c_nRegEnable, &nValue, sizeof(nValue), pnResult) == 0 && nValue != 0;
}

int CKoRobotMovementHandDevice::GetFingerCount()
{
    return static_cast<int>(m_vecFinger.size());
}

// Returns -16 for a null out pointer and -20 for an index outside the vector. Otherwise it adds a
// reference that the caller must release, and returns 1, or 0 for a slot whose finger was not
// created.
int CKoRobotMovementHandDevice::GetFinger(int nIndex, IKoRobotMovementHandFinger** ppFinger)
{
    if (ppFinger == nullptr)
        return -16;
    if (nIndex < 0 || nIndex >= GetFingerCount())
        return -20;
    *ppFinger = m_vecFinger[static_cast<size_t>(nIndex)];
    KoRefAdd(*ppFinger);
    return *ppFinger != nullptr ? 1 : 0;
}

int CKoRobotMovementHandDevice::EnableMark(bool bEnable)
{
    return _SetInt(c_nRegMark, bEnable ? 1 : 0);
}

bool CKoRobotMovementHandDevice::IsEnableMark(int* pnResult)
{
    int32_t nValue = 0;
    return _Get(c_nRegMark, &nValue, sizeof(nValue), pnResult) == 0 && nValue != 0;
}

int CKoRobotMovementHandDevice::SetAbsolutePosition(short* pPositions, bool bWait)
{
    return _SetArray(c_nRegPosition, pPositions, bWait);
}

int CKoRobotMovementHandDevice::GetAbsolutePosition(short* pPositions)
{
    return _GetArray(c_nRegPosition, pPositions);
}

// Thresholds are always sent with a wait for the answer.
int CKoRobotMovementHandDevice::SetThreadhold(short* pThresholds)
{
    return _SetArray(c_nRegThreshold, pThresholds, true);
}

int CKoRobotMovementHandDevice::GetThreadhold(short* pThresholds)
{
    return _GetArray(c_nRegThreshold, pThresholds);
}

int CKoRobotMovementHandDevice::ClearErrorStatus()
{
    return _Set(c_nRegClearError, nullptr, 0);
}

int CKoRobotMovementHandDevice::GoHome()
{
    return _Set(c_nRegGoHome, nullptr, 0);
}

int CKoRobotMovementHandDevice::EmergencyStop()
{
    return _Set(c_nRegEmergencyStop, nullptr, 0);
}

// The float's four raw bytes are sent as they lie in memory.
int CKoRobotMovementHandDevice::SetOpenLoopControl(float fValue)
{
    return _Set(c_nRegOpenLoop, &fValue, sizeof(fValue));
}

// A failed read yields 0.0f; only pnResult distinguishes it from a real value of zero.
float CKoRobotMovementHandDevice::GetOpenLoopControl(int* pnResult)
{
    float fValue = 0.0f;
    return _Get(c_nRegOpenLoop, &fValue, sizeof(fValue), pnResult) == 0 ? fValue : 0.0f;
}

int CKoRobotMovementHandDevice::EnableCalibZero(bool bEnable)
{
    // The hand takes 0 as "calibrate zero on".
    return _SetInt(c_nRegCalibZero, bEnable ? 0 : 1);
}

// Wire layout is a uint16 entry count, then for each entry a uint16 7, the 14 position bytes and a
// uint16 extra. Two presets, for example, give 2 + 2 * 18 = 38 bytes. An empty vector sends the
// same 2-byte table as ClearPresetData.
int CKoRobotMovementHandDevice::SetPresetData(const std::vector<SKoRobotMovementPresetData>& vetPreset)
{
    // A count that does not fit the table's 16 bits would silently drop entries.
    if (vetPreset.size() > c_nMaxPresetCount)
        return -18;
    const size_t nSize = 2 + c_nPresetEntrySize * vetPreset.size();
    std::vector<unsigned char> vecData;
    try
    {
        vecData.resize(nSize);
    }
    catch (const std::bad_alloc&)
    {
        // -9 reports a failed allocation of the table buffer.
        return -9;
    }
    const uint16_t nCount = static_cast<uint16_t>(vetPreset.size());
    memcpy(vecData.data(), &nCount, 2);
    unsigned char* pEntry = vecData.data() + 2;
    for (const SKoRobotMovementPresetData& sPreset : vetPreset)
    {
        const uint16_t nPositions = c_nPresetPositions;
        memcpy(pEntry, &nPositions, 2);
        memcpy(pEntry + 2, sPreset.sPosition, sizeof(sPreset.sPosition));
        memcpy(pEntry + 2 + sizeof(sPreset.sPosition), &sPreset.sExtra, 2);
        pEntry += c_nPresetEntrySize;
    }
    return _Set(c_nRegPreset, vecData.data(), static_cast<unsigned int>(nSize));
}

// Every step checks the bytes left before advancing, so nPos never passes nSize and nSize - nPos
// cannot wrap. Entries are appended, so on error the vector keeps those decoded before the bad
// entry. Example: count 1 with 3 positions needs 2 + 2 + 3 * 2 + 2 = 12 bytes, and positions 3 to
// 6 stay 0.
int CKoRobotMovementHandDevice::ParsePresetTable(const unsigned char* pData, unsigned int nSize,
                                                 std::vector<SKoRobotMovementPresetData>& vetPreset)
{
    if (pData == nullptr || nSize < 2)
        return -12;
    uint16_t nCount = 0;
    memcpy(&nCount, pData, 2);
    size_t nPos = 2;
    for (unsigned int i = 0; i < nCount; ++i)
    {
        if (nSize - nPos < 2)
            return -12;
        uint16_t nPositions = 0;
        memcpy(&nPositions, pData + nPos, 2);
        nPos += 2;
        if (nPositions > c_nPresetPositions)
            return -1;
        // The entry's position bytes plus its 2-byte extra field.
        const size_t nRest = static_cast<size_t>(nPositions) * 2 + 2;
        if (nSize - nPos < nRest)
            return -12;
        // Positions the entry does not carry stay 0.
        SKoRobotMovementPresetData sPreset{};
        memcpy(sPreset.sPosition, pData + nPos, static_cast<size_t>(nPositions) * 2);
        memcpy(&sPreset.sExtra, pData + nPos + static_cast<size_t>(nPositions) * 2, 2);
        nPos += nRest;
        try
        {
            vetPreset.push_back(sPreset);
        }
        catch (const std::bad_alloc&)
        {
            return -9;
        }
    }
    return 0;
}

// A parse error replaces the executor's result. An empty answer leaves vetPreset as it was and
// returns the executor's result unchanged.
int CKoRobotMovementHandDevice::GetPresetData(std::vector<SKoRobotMovementPresetData>& vetPreset)
{
    IKoRobotMemoryBlock* pBlock = nullptr;
    int nResult = m_pExecutor->GetCustomMsg(2, c_nRegPreset, m_byHandType, c_byHandMotor, nullptr, 0, &pBlock,
                                            nullptr, 0);
    if (pBlock != nullptr)
    {
        unsigned int nSize = 0;
        const unsigned char* pData = pBlock->QueryMemory(nSize);
        if (pData != nullptr && nSize != 0)
        {
            const int nParse = ParsePresetTable(pData, nSize, vetPreset);
            if (nParse != 0)
                nResult = nParse;
        }
        KoRefRelease(&pBlock);
    }
    return nResult;
}

// A 2-byte table whose count is 0.
int CKoRobotMovementHandDevice::ClearPresetData()
{
    const uint16_t nCount = 0;
    return _Set(c_nRegPreset, &nCount, sizeof(nCount));
}
