/*
 * Replaces the controller's set-register handler with one that interprets joint, finger and hand
 * writes before storing them, and echoes CAN debug frames back as pushed frames. Both handlers
 * capture the shared state by shared pointer, so a call already running does not depend on the
 * model object. Limits live in one 24-byte record of three doubles; minimum, maximum and zero
 * writes read that record, change one field and store it again, passing through the optional
 * clamp. The destructor clears the debug handler and installs a handler that stores set-register
 * values as written. The static report builders need no controller.
 */
#include "KoSimDeviceModel.h"

#include <algorithm>
#include <cstring>

namespace
{
constexpr uint16_t c_nCmdSetRegister = 1;
constexpr uint16_t c_nCmdCanDebug = 255;
// Motor 8 is shared by hand and fingers: a prefix of zero or more selects a finger, a negative
// prefix the hand.
constexpr uint8_t c_nHandMotor = 8;

// Joint registers.
constexpr uint16_t c_nJointPosition = 2;
constexpr uint16_t c_nJointRelative = 3;
constexpr uint16_t c_nJointLimit = 5;
constexpr uint16_t c_nJointZero = 15;
constexpr uint16_t c_nJointMin = 16;
constexpr uint16_t c_nJointMax = 17;

// Finger registers (with the finger-id prefix).
constexpr uint16_t c_nFingerLimit = 2006;
constexpr uint16_t c_nFingerZero = 2012;
constexpr uint16_t c_nFingerMinOrClear = 2014;
constexpr uint16_t c_nFingerMaxOrStatus = 2015;
constexpr uint16_t c_nFingerRelativeOrVersion = 2016;
constexpr uint16_t c_nFingerPosition = 2017;
constexpr uint16_t c_nFingerEnableOrHome = 2018;
constexpr uint16_t c_nFingerSpeedOrStop = 2019;

// Hand registers (no prefix).
constexpr uint16_t c_nHandPosition = 2002;
constexpr uint16_t c_nHandThreshold = 2003;
constexpr size_t c_nHandArraySize = 14;

// Appends the raw in-memory bytes, so doubles, floats and integers are stored in host
// representation.
void PutBytes(std::vector<uint8_t>& vec, const void* p, size_t n)
{
    const uint8_t* pBytes = static_cast<const uint8_t*>(p);
    vec.insert(vec.end(), pBytes, pBytes + n);
}

// When the register yields fewer than eight bytes the result is 0.0, so a relative move on a
// position never written starts from zero.
double ReadDouble(CKoSimController& sim, const SKoSimRegisterKey& sKey)
{
    std::vector<uint8_t> byValue;
    sim.Registers().Get(sKey, byValue);
    double dValue = 0.0;
    if (byValue.size() >= sizeof(dValue))
        memcpy(&dValue, byValue.data(), sizeof(dValue));
    return dValue;
}

// Always stores exactly eight bytes and ignores whether the store accepted them.
void WriteDouble(CKoSimController& sim, const SKoSimRegisterKey& sKey, double dValue)
{
    std::vector<uint8_t> byValue;
    PutBytes(byValue, &dValue, sizeof(dValue));
    sim.Registers().Set(sKey, byValue);
}

// Longer values are accepted and only their first eight bytes are used; shorter ones return false,
// so the caller falls through to the plain store.
bool ValueDouble(const SKoSimRequest& sRequest, double& dValue)
{
    if (sRequest.nValueSize < sizeof(double))
        return false;
    memcpy(&dValue, sRequest.pValue, sizeof(double));
    return true;
}

// A negative nPrefix means no prefix; callers treat nPrefix >= 0 as a finger.
SKoSimRegisterKey MakeKey(uint8_t nGroup, uint8_t nMotor, int nPrefix, uint16_t nRegister)
{
    SKoSimRegisterKey sKey;
    sKey.nGroup = nGroup;
    sKey.nMotor = nMotor;
    sKey.nPrefix = nPrefix;
    sKey.nRegister = nRegister;
    return sKey;
}
}  // namespace

// The lambda captures a copy of the state pointer, not this, so the clamp state stays valid for
// the handler even after the model is gone.
CKoSimDeviceModel::CKoSimDeviceModel(CKoSimController& sim) : m_sim(sim), m_pState(std::make_shared<SState>())
{
    std::shared_ptr<SState> pState = m_pState;
    m_sim.SetHandler(c_nCmdSetRegister, c_nKoSimAny,
                     [pState](CKoSimController& simRef, const SKoSimRequest& sRequest, SKoSimAnswer& sAnswer) {
                         _OnSetRegister(pState, simRef, sRequest, sAnswer);
                     });
    // No answer frame is sent; the request frame itself is pushed back instead.
    m_sim.SetHandler(c_nCmdCanDebug, c_nKoSimAny,
                     [](CKoSimController& simRef, const SKoSimRequest& sRequest, SKoSimAnswer& sAnswer) {
                         sAnswer.bSend = false;
                         _OnCanDebug(simRef, sRequest);
                     });
}

CKoSimDeviceModel::~CKoSimDeviceModel()
{
    // An empty handler removes the debug loop-back entirely.
    m_sim.SetHandler(c_nCmdCanDebug, c_nKoSimAny, FKoSimHandler());
    // Hand the set-register command back to the register store.
    m_sim.SetHandler(c_nCmdSetRegister, c_nKoSimAny,
                     [](CKoSimController& simRef, const SKoSimRequest& sRequest, SKoSimAnswer& sAnswer) {
                         // -9 is the kit's "no memory" code.
                         sAnswer.nResult = simRef.Registers().Set(sRequest.Key(), sRequest.Value()) ? 0 : -9;
                     });
}

// Applies only to minimum, maximum and limit-record writes handled afterwards; stored records are
// not re-clamped, and direct SetLimit calls and zero writes bypass it.
void CKoSimDeviceModel::SetLimitClamp(double dMin, double dMax)
{
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    m_pState->bClamp = true;
    m_pState->dClampMin = dMin;
    m_pState->dClampMax = dMax;
}

void CKoSimDeviceModel::ClearLimitClamp()
{
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    m_pState->bClamp = false;
}

void CKoSimDeviceModel::SetLimit(CKoSimController& sim, uint8_t nGroup, uint8_t nMotor, int nPrefix,
                                 const SLimit& sLimit)
{
    // A prefix of zero or more selects the finger limit register 2006, otherwise the joint
    // register 5.
    const uint16_t nRegister = nPrefix >= 0 ? c_nFingerLimit : c_nJointLimit;
    std::vector<uint8_t> byValue;
    // Layout: minimum at offset 0, maximum at 8, zero position at 16.
    PutBytes(byValue, &sLimit.dMin, 8);
    PutBytes(byValue, &sLimit.dMax, 8);
    PutBytes(byValue, &sLimit.dZero, 8);
    sim.Registers().Set(MakeKey(nGroup, nMotor, nPrefix, nRegister), byValue);
}

CKoSimDeviceModel::SLimit CKoSimDeviceModel::GetLimit(CKoSimController& sim, uint8_t nGroup, uint8_t nMotor,
                                                      int nPrefix)
{
    const uint16_t nRegister = nPrefix >= 0 ? c_nFingerLimit : c_nJointLimit;
    std::vector<uint8_t> byValue;
    sim.Registers().Get(MakeKey(nGroup, nMotor, nPrefix, nRegister), byValue);
    SLimit sLimit;
    // A missing or short record yields an all-zero SLimit.
    if (byValue.size() >= 24)
    {
        memcpy(&sLimit.dMin, byValue.data(), 8);
        memcpy(&sLimit.dMax, byValue.data() + 8, 8);
        memcpy(&sLimit.dZero, byValue.data() + 16, 8);
    }
    return sLimit;
}

// Clamps a copy: with clamp [-90, 90], a minimum of -120 and a maximum of 200 are stored as -90
// and 90; dZero is never clamped. The lock is released before the register store is called.
void CKoSimDeviceModel::_WriteLimit(const std::shared_ptr<SState>& pState, CKoSimController& sim, uint8_t nGroup,
                                    uint8_t nMotor, int nPrefix, SLimit sLimit)
{
    {
        std::lock_guard<std::mutex> lock(pState->mutex);
        if (pState->bClamp)
        {
            sLimit.dMin = std::min(std::max(sLimit.dMin, pState->dClampMin), pState->dClampMax);
            sLimit.dMax = std::min(std::max(sLimit.dMax, pState->dClampMin), pState->dClampMax);
        }
    }
    SetLimit(sim, nGroup, nMotor, nPrefix, sLimit);
}

void CKoSimDeviceModel::_OnSetRegister(const std::shared_ptr<SState>& pState, CKoSimController& sim,
                                       const SKoSimRequest& sRequest, SKoSimAnswer& sAnswer)
{
    // Every branch that returns early answers success.
    sAnswer.nResult = 0;
    const SKoSimRegisterKey sKey = sRequest.Key();
    const uint8_t nGroup = sKey.nGroup;
    const uint8_t nMotor = sKey.nMotor;
    const int nPrefix = sKey.nPrefix;
    // Joints need a motor of 7 or less, so a key is never both a joint and a finger or hand. Keys
    // matching none of the three reach the plain store at the end.
    const bool bFinger = nMotor == c_nHandMotor && nPrefix >= 0;
    const bool bHand = nMotor == c_nHandMotor && nPrefix < 0 && nGroup != 0;
    const bool bJoint = nGroup >= 1 && nGroup <= 6 && nMotor >= 1 && nMotor <= 7;
    double dValue = 0.0;

    if (bJoint || bFinger)
    {
        // The register numbers are picked per kind, so one branch serves both joints and fingers.
        const uint16_t nPosition = bFinger ? c_nFingerPosition : c_nJointPosition;
        const SKoSimRegisterKey sPositionKey = MakeKey(nGroup, nMotor, nPrefix, nPosition);
        const uint16_t nRelative = bFinger ? c_nFingerRelativeOrVersion : c_nJointRelative;
        const uint16_t nZero = bFinger ? c_nFingerZero : c_nJointZero;
        const uint16_t nMin = bFinger ? c_nFingerMinOrClear : c_nJointMin;
        const uint16_t nMax = bFinger ? c_nFingerMaxOrStatus : c_nJointMax;
        const uint16_t nLimit = bFinger ? c_nFingerLimit : c_nJointLimit;

        // The relative register itself is not stored. Example: position 10.0 plus a relative write
        // of 2.5 leaves position 12.5.
        if (sKey.nRegister == nRelative && ValueDouble(sRequest, dValue))
        {
            WriteDouble(sim, sPositionKey, ReadDouble(sim, sPositionKey) + dValue);
            return;
        }
        // Any payload is ignored; the current position becomes the zero, and the write is not
        // clamped.
        if (sKey.nRegister == nZero)
        {
            SLimit sLimit = GetLimit(sim, nGroup, nMotor, nPrefix);
            sLimit.dZero = ReadDouble(sim, sPositionKey);
            SetLimit(sim, nGroup, nMotor, nPrefix, sLimit);
            return;
        }
        // Only the addressed field changes; the other two are kept from the stored record.
        if ((sKey.nRegister == nMin || sKey.nRegister == nMax) && ValueDouble(sRequest, dValue))
        {
            SLimit sLimit = GetLimit(sim, nGroup, nMotor, nPrefix);
            (sKey.nRegister == nMin ? sLimit.dMin : sLimit.dMax) = dValue;
            _WriteLimit(pState, sim, nGroup, nMotor, nPrefix, sLimit);
            return;
        }
        // A shorter record payload falls through and is stored verbatim.
        if (sKey.nRegister == nLimit && sRequest.nValueSize >= 24)
        {
            SLimit sLimit;
            memcpy(&sLimit.dMin, sRequest.pValue, 8);
            memcpy(&sLimit.dMax, sRequest.pValue + 8, 8);
            memcpy(&sLimit.dZero, sRequest.pValue + 16, 8);
            _WriteLimit(pState, sim, nGroup, nMotor, nPrefix, sLimit);
            return;
        }
        // Commands without data that share a register with a value: nothing to store.
        if (bFinger && sRequest.nValueSize == 0 &&
            (sKey.nRegister == c_nFingerMinOrClear || sKey.nRegister == c_nFingerEnableOrHome ||
             sKey.nRegister == c_nFingerSpeedOrStop))
            return;
    }
    else if (bHand && (sKey.nRegister == c_nHandPosition || sKey.nRegister == c_nHandThreshold))
    {
        // Written as a count and seven values, read back as the values alone.
        if (sRequest.nValueSize >= 4 + c_nHandArraySize)
        {
            // Skips the four-byte count without checking it and stores the next 14 bytes.
            sim.Registers().Set(sKey, std::vector<uint8_t>(sRequest.pValue + 4, sRequest.pValue + 4 + c_nHandArraySize));
            return;
        }
        // A payload shorter than 18 bytes stores nothing and answers -12.
        sAnswer.nResult = -12;
        return;
    }
    // Everything not consumed above is stored as written; -9 when the store refuses.
    sAnswer.nResult = sim.Registers().Set(sKey, sRequest.Value()) ? 0 : -9;
}

void CKoSimDeviceModel::_OnCanDebug(CKoSimController& sim, const SKoSimRequest& sRequest)
{
    // Forwards command, sub-command, group, motor and payload of the received frame through Push.
    const SKoSimFrame& sFrame = *sRequest.pFrame;
    sim.Push(sFrame.nCmd, sFrame.nSubCmd, sFrame.nGroup, sFrame.nMotor, sFrame.vecPayload);
}

std::vector<uint8_t> CKoSimDeviceModel::StatusReport(uint32_t nStatus)
{
    // Four zero bytes, then the status; written in place, since GCC 12 at -O3
    // warns about an append of four bytes here although it is in bounds.
    std::vector<uint8_t> vec(8, 0);
    std::memcpy(vec.data() + 4, &nStatus, sizeof(nStatus));
    return vec;
}

std::vector<uint8_t> CKoSimDeviceModel::JointPositionReport(uint32_t nRecords)
{
    // Four zero bytes, then eight bytes per record. Example: 2 records give 20 bytes: 0.5, 100,
    // 1.5, 101.
    std::vector<uint8_t> vec(4, 0);
    for (uint32_t i = 0; i < nRecords; ++i)
    {
        const float fPosition = static_cast<float>(i) + 0.5f;
        const float fVelocity = 100.0f + static_cast<float>(i);
        PutBytes(vec, &fPosition, 4);
        PutBytes(vec, &fVelocity, 4);
    }
    return vec;
}

std::vector<uint8_t> CKoSimDeviceModel::WorkDataReport(const std::vector<SWorkRecord>& vecRecords)
{
    // Twelve bytes per record: two 32-bit values, the 16-bit alarm code and two zero padding
    // bytes. Three records give 40 bytes.
    std::vector<uint8_t> vec(4, 0);
    for (const SWorkRecord& sRecord : vecRecords)
    {
        PutBytes(vec, &sRecord.nValue0, 4);
        PutBytes(vec, &sRecord.nValue1, 4);
        PutBytes(vec, &sRecord.sAlarmCode, 2);
        vec.push_back(0);
        vec.push_back(0);
    }
    return vec;
}

std::vector<uint8_t> CKoSimDeviceModel::DebugValues(uint32_t nCount, const std::vector<int32_t>& vecValues)
{
    // Unlike the other reports there are no leading zero bytes; the count comes first, so the size
    // is 4 + 4 × the number of values.
    std::vector<uint8_t> vec;
    PutBytes(vec, &nCount, 4);
    for (int32_t nValue : vecValues)
        PutBytes(vec, &nValue, 4);
    return vec;
}
