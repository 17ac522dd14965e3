/*
 * Keeps local copies of one motor's PID, motor, driver and limit registers and converts them
 * between the in-memory structures and the register layouts that the controller's capability bits
 * select. Every register access goes through m_sAddress. Each _UpdateX reads one register and
 * passes the result code and bytes to the matching _ApplyX. PrepareFill and ApplyFill split those
 * same reads so a caller can send them in one batch. The Get methods re-read and then return the
 * cache, so a failed read leaves the old values in place. The Set methods change the cache only
 * when the write returns 0.
 */
#include "KoRobotMovementMotorDebugBase.h"

#include <cmath>
#include <cstring>

#include "KoRobotMovementInnerUtils.h"
#include "KoRobotMovementTCPExecutor.h"

namespace
{
// Three doubles: minimum, maximum and zero position, the same layout as the dLimit[3] buffers.
const unsigned int c_nLimitInfoSize = 24;
// A limit that reads back further away than this was not taken as sent.
const double c_dLimitTolerance = 1e-7;

// The tolerance is absolute. Sent 1.0 against read 1.00000005 counts as the same; against
// 1.0000002 it does not.
bool _IsSameLimit(double dSent, double dRead)
{
    // NaN on either side never compares equal.
    return std::fabs(dSent - dRead) <= c_dLimitTolerance;
}
}  // namespace

// Every cache reads as zero until the first successful read or write fills it.
CKoRobotMovementMotorDebugBase::CKoRobotMovementMotorDebugBase(const SKoMotorDebugRegisters& sRegisters)
    : m_sAddress(),
      m_sRegisters(sRegisters),
      m_sPID(),
      m_sDriveParam(),
      m_sMotorParam(),
      m_dMinLimit(0.0),
      m_dMaxLimit(0.0),
      m_dZeroPos(0.0)
{
}

CKoRobotMovementMotorDebugBase::~CKoRobotMovementMotorDebugBase()
{
}

// Only a failed attach returns false. Failed fill reads leave the affected caches at zero and do
// not fail the attach.
bool CKoRobotMovementMotorDebugBase::_Attach(unsigned char byGroup, unsigned char byMotor,
                                             const unsigned char* pPrefix, unsigned int nPrefixLength,
                                             CKoRobotMovementTCPExecutor* pExecutor, bool bFill)
{
    if (!m_sAddress.Attach(byGroup, byMotor, pPrefix, nPrefixLength, pExecutor))
        return false;
    if (bFill)
    {
        // The four reads neither depend on one another nor stop at a
        // failure: they go out together and cost one round trip, not four.
        SKoFill sFill;
        // Caches on and the second motor read off: four gets, in the order PID, motor, driver,
        // limits.
        PrepareFill(sFill, true, false);
        CKoRobotMovementMotorAddress::GetAll(sFill.sGets, sFill.nGets);
        ApplyFill(sFill);
    }
    return true;
}

// Clears sFill, then appends gets in a fixed order: PID, motor, driver and limits, then the repeat
// motor read. nGets counts them up to the five slots of sGets. Each get points into a buffer
// inside sFill and starts with result 0.
void CKoRobotMovementMotorDebugBase::PrepareFill(SKoFill& sFill, bool bCaches, bool bMotorParam)
{
    sFill = SKoFill{};
    sFill.bCaches = bCaches;
    sFill.bMotorParam = bMotorParam;
    auto add = [&](unsigned short nRegister, void* pData, unsigned int nLength) {
        sFill.sGets[sFill.nGets++] = SKoMotorRegisterGet{&m_sAddress, nRegister, pData, nLength, 0};
    };
    if (bCaches)
    {
        // Decided now, as _UpdatePID decides it just before its read.
        sFill.bFloatPID = KoRobotMovementInnerUtils::IsFloatPID();
        // The record size depends on the float-PID capability. Storing the choice in bFloatPID
        // makes ApplyFill decode the bytes with the same layout that was read, even if the
        // capability answer changes in between.
        if (sFill.bFloatPID)
            add(m_sRegisters.nPID, &sFill.sFloatPID, sizeof(sFill.sFloatPID));
        else
            add(m_sRegisters.nPID, sFill.byPID, sizeof(sFill.byPID));
        add(m_sRegisters.nMotorParam, sFill.byMotorParam, sizeof(sFill.byMotorParam));
        add(m_sRegisters.nDriverParam, &sFill.sDriveParam, sizeof(sFill.sDriveParam));
        add(m_sRegisters.nLimitInfo, sFill.dLimit, c_nLimitInfoSize);
    }
    if (bMotorParam)
        add(m_sRegisters.nMotorParam, sFill.byMotorParamAgain, sizeof(sFill.byMotorParamAgain));
}

void CKoRobotMovementMotorDebugBase::ApplyFill(const SKoFill& sFill)
{
    // nNext walks sGets in PrepareFill's order. For example, with bCaches false and bMotorParam
    // true, only index 0 exists, and it is the repeat motor read.
    unsigned int nNext = 0;
    if (sFill.bCaches)
    {
        _ApplyPID(sFill.sGets[nNext++].nResult, sFill.bFloatPID, sFill.sFloatPID, sFill.byPID);
        _ApplyMotorParam(sFill.sGets[nNext++].nResult, sFill.byMotorParam);
        _ApplyDeviceParam(sFill.sGets[nNext++].nResult, sFill.sDriveParam);
        _ApplyLimitInfo(sFill.sGets[nNext++].nResult, sFill.dLimit);
    }
    if (sFill.bMotorParam)
        _ApplyMotorParam(sFill.sGets[nNext++].nResult, sFill.byMotorParamAgain);
}

// The result comes from m_sAddress unchanged; every caller treats 0 as success.
int CKoRobotMovementMotorDebugBase::_GetRegister(unsigned short nRegister, void* pData, unsigned int nLength)
{
    return m_sAddress.Get(nRegister, pData, nLength);
}

int CKoRobotMovementMotorDebugBase::_SetRegister(unsigned short nRegister, const void* pData, unsigned int nLength)
{
    return m_sAddress.Set(nRegister, pData, nLength);
}

// The default hooks do nothing; a derived class can override them to react to each read's result.
void CKoRobotMovementMotorDebugBase::_OnPIDRead(int) {}

void CKoRobotMovementMotorDebugBase::_OnLimitInfoRead(int) {}

// Worked examples: 300.7 truncates to 300, and fmod by 256 gives 44. -1.5 truncates to -1, fmod
// gives -1, and adding 256 gives 255.
unsigned char CKoRobotMovementMotorDebugBase::PIDCoefficientToByte(float fValue)
{
    if (!std::isfinite(fValue))
        return 0;
    // The remainder of the truncated value is exact for every finite float,
    // which keeps the low 8 bits of the integer without converting a value
    // that does not fit an integer type.
    double dRest = std::fmod(std::trunc(static_cast<double>(fValue)), 256.0);
    // fmod keeps the sign of the dividend, so a negative remainder is moved into the range 0 to
    // 255.
    if (dRest < 0.0)
        dRest += 256.0;
    return static_cast<unsigned char>(static_cast<unsigned int>(dRest) & 0xFF);
}

// Nine coefficients become one byte each, losing any fraction, and the flag goes in byte 9.
void CKoRobotMovementMotorDebugBase::PIDToBytes(const SKoRobotMovementPIDParamF& sParam, unsigned char* pBytes)
{
    for (int i = 0; i < 9; ++i)
        pBytes[i] = PIDCoefficientToByte(sParam.fParam[i]);
    pBytes[9] = sParam.byFlag;
}

// Each byte becomes a whole-number float from 0 to 255, so byte-mode reads never carry fractions.
void CKoRobotMovementMotorDebugBase::PIDFromBytes(const unsigned char* pBytes, SKoRobotMovementPIDParamF& sParam)
{
    for (int i = 0; i < 9; ++i)
        sParam.fParam[i] = static_cast<float>(pBytes[i]);
    sParam.byFlag = pBytes[9];
}

// Zeroes the whole struct-sized buffer, then packs: byte 0, the low 16 bits of nValue1 at bytes 2
// and 3 (host byte order), bytes 4 to 6, then struct bytes 8 to 15 copied raw. Bytes 1 and 7 and
// everything after 16 go out as 0, and nValue1's upper bits are dropped.
void CKoRobotMovementMotorDebugBase::MotorParamToOldLayout(const SKoRobotMovementMotorParam& sParam,
                                                           unsigned char* pBytes)
{
    memset(pBytes, 0, sizeof(SKoRobotMovementMotorParam));
    pBytes[0] = sParam.byValue0;
    const uint16_t nLow = static_cast<uint16_t>(sParam.nValue1 & 0xFFFF);
    memcpy(pBytes + 2, &nLow, 2);
    pBytes[4] = sParam.byValue5;
    pBytes[5] = sParam.byValue6;
    pBytes[6] = sParam.byValue7;
    memcpy(pBytes + 8, reinterpret_cast<const unsigned char*>(&sParam) + 8, 8);
}

// The inverse of MotorParamToOldLayout. nValue1 gets only 16 bits, so its upper bits are zero.
// Struct bytes outside the copied fields keep whatever sParam held.
void CKoRobotMovementMotorDebugBase::MotorParamFromOldLayout(const unsigned char* pBytes,
                                                             SKoRobotMovementMotorParam& sParam)
{
    uint16_t nLow = 0;
    memcpy(&nLow, pBytes + 2, 2);
    sParam.byValue0 = pBytes[0];
    sParam.nValue1 = nLow;
    sParam.byValue5 = pBytes[4];
    sParam.byValue6 = pBytes[5];
    sParam.byValue7 = pBytes[6];
    memcpy(reinterpret_cast<unsigned char*>(&sParam) + 8, pBytes + 8, 8);
}

// The PID layout is decided just before the read. The read's result is returned and also passed to
// _ApplyPID, so the hook runs either way.
int CKoRobotMovementMotorDebugBase::_UpdatePID()
{
    const bool bFloatPID = KoRobotMovementInnerUtils::IsFloatPID();
    SKoRobotMovementPIDParamF sFloatPID{};
    unsigned char byPID[c_nPIDByteSize] = {};
    const int nResult = bFloatPID ? _GetRegister(m_sRegisters.nPID, &sFloatPID, sizeof(sFloatPID))
                                  : _GetRegister(m_sRegisters.nPID, byPID, sizeof(byPID));
    _ApplyPID(nResult, bFloatPID, sFloatPID, byPID);
    return nResult;
}

void CKoRobotMovementMotorDebugBase::_ApplyPID(int nResult, bool bFloatPID, const SKoRobotMovementPIDParamF& sFloatPID,
                                               const unsigned char* pBytes)
{
    // The cache changes only on success, while _OnPIDRead always receives the result.
    if (nResult == 0)
    {
        if (bFloatPID)
            m_sPID = sFloatPID;
        else
            PIDFromBytes(pBytes, m_sPID);
    }
    _OnPIDRead(nResult);
}

int CKoRobotMovementMotorDebugBase::_UpdateMotorParam()
{
    unsigned char byData[sizeof(SKoRobotMovementMotorParam)] = {};
    const int nResult = _GetRegister(m_sRegisters.nMotorParam, byData, sizeof(byData));
    _ApplyMotorParam(nResult, byData);
    return nResult;
}

// A failed read leaves the cache as it was. With the rotator capability the record is copied raw;
// otherwise it is unpacked from the 16-bit layout. No hook follows.
void CKoRobotMovementMotorDebugBase::_ApplyMotorParam(int nResult, const unsigned char* pBytes)
{
    if (nResult != 0)
        return;
    if (KoRobotMovementInnerUtils::HasCapabilityRotator())
        memcpy(&m_sMotorParam, pBytes, sizeof(m_sMotorParam));
    else
        MotorParamFromOldLayout(pBytes, m_sMotorParam);
}

int CKoRobotMovementMotorDebugBase::_UpdateDeviceParam()
{
    SKoRobotMovementDriveParam sParam{};
    const int nResult = _GetRegister(m_sRegisters.nDriverParam, &sParam, sizeof(sParam));
    _ApplyDeviceParam(nResult, sParam);
    return nResult;
}

void CKoRobotMovementMotorDebugBase::_ApplyDeviceParam(int nResult, const SKoRobotMovementDriveParam& sParam)
{
    if (nResult == 0)
        m_sDriveParam = sParam;
}

int CKoRobotMovementMotorDebugBase::_UpdateLimitInfo()
{
    double dLimit[3] = {};
    const int nResult = _GetRegister(m_sRegisters.nLimitInfo, dLimit, c_nLimitInfoSize);
    _ApplyLimitInfo(nResult, dLimit);
    return nResult;
}

void CKoRobotMovementMotorDebugBase::_ApplyLimitInfo(int nResult, const double* pLimit)
{
    if (nResult == 0)
    {
        m_dMinLimit = pLimit[0];
        m_dMaxLimit = pLimit[1];
        m_dZeroPos = pLimit[2];
    }
    _OnLimitInfoRead(nResult);
}

// In float mode the coefficients go first and the flag sits at its struct offset. In byte mode the
// coefficients are truncated. Either way, on success the cache takes sParam as given, fractions
// included, until the next GetPID re-reads the register.
int CKoRobotMovementMotorDebugBase::SetPID(const SKoRobotMovementPIDParamF& sParam)
{
    int nResult = 0;
    if (KoRobotMovementInnerUtils::IsFloatPID())
    {
        // The three bytes after the flag carry no meaning and go out as 0.
        unsigned char byData[sizeof(SKoRobotMovementPIDParamF)] = {};
        memcpy(byData, sParam.fParam, sizeof(sParam.fParam));
        byData[offsetof(SKoRobotMovementPIDParamF, byFlag)] = sParam.byFlag;
        nResult = _SetRegister(m_sRegisters.nPID, byData, sizeof(byData));
    }
    else
    {
        unsigned char byData[c_nPIDByteSize] = {};
        PIDToBytes(sParam, byData);
        nResult = _SetRegister(m_sRegisters.nPID, byData, sizeof(byData));
    }
    if (nResult == 0)
        m_sPID = sParam;
    return nResult;
}

// Always returns 0, even when the read fails: the caller then gets the last good cache.
int CKoRobotMovementMotorDebugBase::GetPID(SKoRobotMovementPIDParamF& sParam)
{
    _UpdatePID();
    sParam = m_sPID;
    return 0;
}

// The caller's structure is laid out per the rotator capability, and the cache takes sParam only
// when the write returns 0.
int CKoRobotMovementMotorDebugBase::SetMotorParam(const SKoRobotMovementMotorParam& sParam)
{
    unsigned char byData[sizeof(SKoRobotMovementMotorParam)] = {};
    if (KoRobotMovementInnerUtils::HasCapabilityRotator())
        memcpy(byData, &sParam, sizeof(sParam));
    else
        MotorParamToOldLayout(sParam, byData);
    const int nResult = _SetRegister(m_sRegisters.nMotorParam, byData, sizeof(byData));
    if (nResult == 0)
        m_sMotorParam = sParam;
    return nResult;
}

// Always returns 0; a failed read returns the previous cache.
int CKoRobotMovementMotorDebugBase::GetMotorParam(SKoRobotMovementMotorParam& sParam)
{
    _UpdateMotorParam();
    sParam = m_sMotorParam;
    return 0;
}

int CKoRobotMovementMotorDebugBase::SetDriverParam(const SKoRobotMovementDriveParam& sParam)
{
    const int nResult = _SetRegister(m_sRegisters.nDriverParam, &sParam, sizeof(sParam));
    if (nResult == 0)
        m_sDriveParam = sParam;
    return nResult;
}

// Always returns 0; a failed read returns the previous cache.
int CKoRobotMovementMotorDebugBase::GetDriverParam(SKoRobotMovementDriveParam& sParam)
{
    _UpdateDeviceParam();
    sParam = m_sDriveParam;
    return 0;
}

// The zero command carries no data. Setting zero can change the limit record, so the limits are
// re-read, but only the command's result is returned.
int CKoRobotMovementMotorDebugBase::SetZero()
{
    const int nResult = _SetRegister(m_sRegisters.nZero, nullptr, 0);
    if (nResult == 0)
        _UpdateLimitInfo();
    return nResult;
}

// A failed position read returns before any write. Otherwise the position just read becomes the
// limit, and the limit cache is refreshed.
int CKoRobotMovementMotorDebugBase::_SetLimitAtCurrentPosition(unsigned short nRegister)
{
    double dPosition = 0.0;
    int nResult = _GetRegister(m_sRegisters.nPosition, &dPosition, sizeof(dPosition));
    if (nResult != 0)
        return nResult;
    nResult = _SetRegister(nRegister, &dPosition, sizeof(dPosition));
    if (nResult == 0)
        _UpdateLimitInfo();
    return nResult;
}

int CKoRobotMovementMotorDebugBase::SetMinLimit()
{
    return _SetLimitAtCurrentPosition(m_sRegisters.nMinLimit);
}

int CKoRobotMovementMotorDebugBase::SetMaxLimit()
{
    return _SetLimitAtCurrentPosition(m_sRegisters.nMaxLimit);
}

// Makes no request: the values come from the last successful limit read or write-back.
int CKoRobotMovementMotorDebugBase::GetLimitRange(SKoRobotMovementRangeD& sRange)
{
    sRange.dMin = m_dMinLimit;
    sRange.dMax = m_dMaxLimit;
    return 0;
}

int CKoRobotMovementMotorDebugBase::SetLimitRange(const SKoRobotMovementRangeD& sRange)
{
    // Sends the cached zero position back unchanged so that only the limits move.
    const double dSent[3] = {sRange.dMin, sRange.dMax, m_dZeroPos};
    const int nResult = _SetRegister(m_sRegisters.nLimitInfo, dSent, c_nLimitInfoSize);
    if (nResult != 0)
        return nResult;
    // The write is checked by reading it back. If that read fails, the comparison uses the old
    // cache, which usually differs and gives -17.
    _UpdateLimitInfo();
    if (!_IsSameLimit(dSent[0], m_dMinLimit) || !_IsSameLimit(dSent[1], m_dMaxLimit) ||
        !_IsSameLimit(dSent[2], m_dZeroPos))
        return -17;
    return 0;
}

// Cached value only, from the last successful limit read.
double CKoRobotMovementMotorDebugBase::GetZeroPos()
{
    return m_dZeroPos;
}
