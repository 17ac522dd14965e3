/*
 * Implements a limb. It owns the joint objects at vector indices 1..n and writes limb-wide
 * trajectory and stop commands to the controller through the executor. It is also registered as an
 * executor callback, so it receives report frames, cuts out this limb's slice and passes it to
 * listeners under the listener lock. Where the slice lies comes from per-limb offset and count
 * tables, chosen by the IsJoint7 capability each time a report arrives. Alarm codes are remembered
 * per slot so that listeners hear only changes, and a new listener first receives the current
 * codes. Bulk reads collect every joint's requests into one executor call and then hand the
 * results back in the same order.
 */
#include "KoRobotMovementLimbs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "KoRobotMovementFrameCutter.h"
#include "KoRobotMovementInnerUtils.h"
#include "KoRobotMovementJoint.h"
#include "KoRobotMovementProtocolDefine.h"
#include "KoRobotMovementTCPExecutor.h"

namespace
{
// Registers written at limb level, not per joint.
enum : unsigned short
{
    c_nRegPointsAbsolute = 201,
    c_nRegPointsOther = 202,
    c_nRegEmergencyStop = 203,
    c_nRegBeginPV = 204,
    c_nRegEndPV = 205,
};

// Sub-commands of report frames that the limb handles; OnTransData ignores every other
// sub-command.
enum : unsigned short
{
    c_nReportStatus = 1,
    c_nReportJointPos = 3,
    c_nReportWorkData = 4,
};

// Every report payload starts with 4 bytes the limb does not read.
const unsigned int c_nReportLeadSize = 4;
// Each joint position record is 8 bytes and is read in place as one SKoRobotMovementPV.
const unsigned int c_nJointPosRecordSize = 8;
// The joint records are handed to listeners in place: a frame lies at an
// address aligned for them (the cutter sees to it), and so does every
// record inside it.
static_assert(CKoRobotMovementFrameCutter::c_nFrameAlign % alignof(SKoRobotMovementPV) == 0 &&
                  (KO_FRAME_HEADER_SIZE + c_nReportLeadSize) % alignof(SKoRobotMovementPV) == 0 &&
                  c_nJointPosRecordSize % alignof(SKoRobotMovementPV) == 0,
              "joint records in a report must lie aligned");
// A work-data record holds two 4-byte values, then an int16 alarm code at byte 8; its last two
// bytes are not read.
const unsigned int c_nWorkDataRecordSize = 12;
// This bounds every per-slot array; no entry in the count tables exceeds it.
const unsigned int c_nSliceMax = 7;
// The points payload header is the 8-byte value, 4 zero bytes and the 4-byte point count.
const unsigned int c_nPointsHeaderSize = 16;
}  // namespace

// Layout when IsJoint7 is false: the record index where each limb type's slice begins, counted
// after the 4-byte lead.
const unsigned int CKoRobotMovementLimbs::s_nVer0_LimbsDataOffset[7] = {0, 0, 6, 12, 18, 24, 30};
// Limb types 5 and 6 have no records in this layout, so they get a slice with a count of 0.
const unsigned int CKoRobotMovementLimbs::s_nVer0_LimbsDataCount[7] = {0, 6, 6, 2, 2, 0, 0};
// Layout for seven-joint arms. For example, limb type 4 begins at record 21 and takes 3 records.
const unsigned int CKoRobotMovementLimbs::s_nVer1_LimbsDataOffset[7] = {0, 0, 7, 14, 21, 28, 35};
const unsigned int CKoRobotMovementLimbs::s_nVer1_LimbsDataCount[7] = {0, 7, 7, 2, 3, 4, 4};

// Example: limb type 2, bJoint7 true, 8-byte records and a 284-byte payload. That gives (284-4)/8
// = 35 records, offset 7 and count 7. Since 14 <= 35, nByteOffset = 4 + 7*8 = 60 and nCount = 7.
// With only 13 records the call returns false.
bool CKoRobotMovementLimbs::GetReportSlice(unsigned char byLimbsType, bool bJoint7, unsigned int nPayloadLength,
                                           unsigned int nRecordSize, unsigned int& nByteOffset, unsigned int& nCount)
{
    // These checks keep the tables in range, avoid dividing by zero and keep the subtraction below
    // from wrapping.
    if (byLimbsType >= 7 || nRecordSize == 0 || nPayloadLength < c_nReportLeadSize)
        return false;
    const unsigned int nOffset = bJoint7 ? s_nVer1_LimbsDataOffset[byLimbsType] : s_nVer0_LimbsDataOffset[byLimbsType];
    const unsigned int nSliceCount = bJoint7 ? s_nVer1_LimbsDataCount[byLimbsType] : s_nVer0_LimbsDataCount[byLimbsType];
    const unsigned int nRecords = (nPayloadLength - c_nReportLeadSize) / nRecordSize;
    // The whole slice must be present; a partial trailing record is dropped by the integer
    // division.
    if (nRecords < nOffset + nSliceCount)
        return false;
    nByteOffset = c_nReportLeadSize + nOffset * nRecordSize;
    nCount = nSliceCount;
    return true;
}

CKoRobotMovementLimbs::CKoRobotMovementLimbs()
    : m_pExecutor(nullptr),
      m_byLimbsType(0),
      m_pFacade(nullptr),
      m_bPositionType(true),
      m_bWaitPVTEndSignal(true),
      m_bRegistered(false)
{
}

// Unregistering comes before releasing the executor so that no report can call into a limb being
// destroyed. Joints are detached before their release, so a joint the host still holds stops
// naming this limb's facade.
CKoRobotMovementLimbs::~CKoRobotMovementLimbs()
{
    if (m_bRegistered && m_pExecutor != nullptr)
        m_pExecutor->UnRegisterCB(this);
    KoRefRelease(&m_pExecutor);
    for (IKoRobotMovementJoint*& pJoint : m_vecJoint)
    {
        if (pJoint != nullptr)
            static_cast<CKoRobotMovementJoint*>(pJoint)->DetachParent();
        KoRefRelease(&pJoint);
    }
}

bool CKoRobotMovementLimbs::CreateInstance(unsigned char byLimbsType, unsigned int nJointSlots,
                                           IKoRobotMovementLimbs* pFacade, CKoRobotMovementTCPExecutor* pExecutor,
                                           CKoRobotMovementLimbs** ppLimbs)
{
    if (ppLimbs == nullptr)
        return false;
    CKoRobotMovementLimbs* pLimbs = KO_NEW CKoRobotMovementLimbs();
    if (pLimbs != nullptr && !pLimbs->_Init(byLimbsType, nJointSlots, pFacade, pExecutor))
        KoRefRelease(&pLimbs);
    *ppLimbs = pLimbs;
    return pLimbs != nullptr;
}

bool CKoRobotMovementLimbs::_Init(unsigned char byLimbsType, unsigned int nJointSlots, IKoRobotMovementLimbs* pFacade,
                                  CKoRobotMovementTCPExecutor* pExecutor)
{
    // nJointSlots counts the empty entry 0, so 8 gives joints 1..7 and 1 gives none.
    if (pExecutor == nullptr || nJointSlots == 0 || nJointSlots > 8)
        return false;
    try
    {
        // Everything that can throw runs before any state is set or reference taken, so a failure
        // leaves nothing to undo. The reserve also keeps the push_back calls below from
        // reallocating.
        m_vecLastAlarmCode.assign(c_nSliceMax, 0);
        m_vecWorkData.assign(c_nSliceMax, SKoRobotMotorWorkData{});
        m_vecAlarmData.assign(c_nSliceMax, SKoRobotMotorAlarmData{});
        m_vecJoint.reserve(nJointSlots);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    m_byLimbsType = byLimbsType;
    m_pFacade = pFacade;
    m_pExecutor = pExecutor;
    KoRefAdd(m_pExecutor);

    // Entry 0 stays empty so that the joint index is the vector index.
    m_vecJoint.push_back(nullptr);
    for (unsigned int i = 1; i < nJointSlots; ++i)
    {
        IKoRobotMovementJoint* pJoint = nullptr;
        // A joint that fails to be created stays null in its slot. Callers skip null slots, but
        // GetJointCount still counts them.
        CKoRobotMovementJoint::CreateInstance(static_cast<unsigned char>(i), pFacade, pExecutor, &pJoint);
        m_vecJoint.push_back(pJoint);
    }

    // Registration is the last step, after the joints exist. m_bRegistered tells the destructor
    // whether to unregister.
    m_pExecutor->RegisterCB(this);
    m_bRegistered = true;
    return true;
}

// IsJoint7 is read on every call because capability bits can be set while the limb exists.
unsigned int CKoRobotMovementLimbs::_GetSliceCount() const
{
    if (m_byLimbsType >= 7)
        return 0;
    return KoRobotMovementInnerUtils::IsJoint7() ? s_nVer1_LimbsDataCount[m_byLimbsType]
                                                 : s_nVer0_LimbsDataCount[m_byLimbsType];
}

// A listener already in the set gets nothing, not even the snapshot. The snapshot is sent under
// the lock before insertion, so a listener whose insertion fails has still received it.
void CKoRobotMovementLimbs::RegisterListener(IKoRobotMovementLimbsDataListener* pListener)
{
    if (pListener == nullptr)
        return;
    std::lock_guard<CKoRobotLock> lock(m_mutexListener);
    if (m_setListener.count(pListener) != 0)
        return;
    // The new listener starts from the current alarm state.
    const unsigned int nCount = _GetSliceCount();
    SKoRobotMotorAlarmData sSnapshot[c_nSliceMax] = {};
    for (unsigned int i = 0; i < nCount; ++i)
    {
        sSnapshot[i].nIndex = static_cast<int32_t>(i);
        sSnapshot[i].sAlarmCode = m_vecLastAlarmCode[i];
    }
    pListener->OnJointAlarm(m_pFacade, sSnapshot, nCount);
    try
    {
        m_setListener.insert(pListener);
    }
    catch (const std::bad_alloc&)
    {
        // Not registered; the caller hears nothing further.
    }
}

void CKoRobotMovementLimbs::UnRegisterListener(IKoRobotMovementLimbsDataListener* pListener)
{
    if (pListener == nullptr)
        return;
    std::lock_guard<CKoRobotLock> lock(m_mutexListener);
    m_setListener.erase(pListener);
}

// Stops at the first error other than -20 and otherwise returns the last joint's result. For
// example, results 0 then -20 return -20. With no joints the result is 0.
int CKoRobotMovementLimbs::Enable(bool bEnable)
{
    int nResult = 0;
    for (IKoRobotMovementJoint* pJoint : m_vecJoint)
    {
        if (pJoint == nullptr)
            continue;
        nResult = pJoint->Enable(bEnable);
        // A joint the profile does not list (-20) does not stop the others.
        if (nResult != 0 && nResult != -20)
            return nResult;
    }
    return nResult;
}

// False at the first joint that is not enabled; *pnResult is whatever that joint left in it.
bool CKoRobotMovementLimbs::IsEnable(int* pnResult)
{
    for (IKoRobotMovementJoint* pJoint : m_vecJoint)
    {
        if (pJoint != nullptr && !pJoint->IsEnable(pnResult))
            return false;
    }
    return true;
}

int CKoRobotMovementLimbs::GetJointCount()
{
    // Excludes entry 0, but counts slots whose joint failed to be created.
    return static_cast<int>(m_vecJoint.size()) - 1;
}

// Returns -16 for a null out pointer and -22 for index 0, an index out of range or an empty slot.
// On success the caller receives an added reference and must release it.
int CKoRobotMovementLimbs::GetJoint(unsigned char byIndex, IKoRobotMovementJoint** ppJoint)
{
    if (ppJoint == nullptr)
        return -16;
    *ppJoint = nullptr;
    if (byIndex == 0 || byIndex >= m_vecJoint.size() || m_vecJoint[byIndex] == nullptr)
        return -22;
    *ppJoint = m_vecJoint[byIndex];
    KoRefAdd(*ppJoint);
    return 0;
}

void CKoRobotMovementLimbs::ReadJointsPV(SKoRobotMovementJointReading* pReadings, unsigned int nCount)
{
    if (pReadings == nullptr)
        return;
    // Readings past the existing joints stay zero with bPresent false.
    const unsigned int nJoints = std::min(nCount, static_cast<unsigned int>(m_vecJoint.size() - 1));
    // Two reads a joint, position then speed, joint after joint: the order
    // GetAbsolutePosition and GetSpeed called in turn put on the wire.
    SKoRobotMovementRegisterRead sReads[2 * c_nSliceMax];
    unsigned int nReads = 0;
    for (unsigned int i = 0; i < nCount; ++i)
    {
        SKoRobotMovementJointReading& sReading = pReadings[i];
        sReading = SKoRobotMovementJointReading{0.0, 0.0, 0, 0, false};
        // 14 reads fit seven joints, which is the most that eight slots allow.
        if (i >= nJoints || m_vecJoint[i + 1] == nullptr || nReads + 2 > 2 * c_nSliceMax)
            continue;
        sReading.bPresent = true;
        const unsigned char byMotor = static_cast<unsigned char>(i + 1);
        const unsigned short nRegisters[2] = {CKoRobotMovementJoint::c_sRegisters.nAbsolutePosition,
                                              CKoRobotMovementJoint::c_sRegisters.nSpeed};
        double* pValues[2] = {&sReading.dPosition, &sReading.dSpeed};
        // Each read points into the caller's reading, so the values land there directly.
        for (unsigned int k = 0; k < 2; ++k)
            sReads[nReads++] = SKoRobotMovementRegisterRead{
                static_cast<EKoRobotMovementProtocolRegister>(nRegisters[k]), m_byLimbsType, byMotor, pValues[k],
                sizeof(double), nullptr, 0, 0};
    }
    // One batched call for every request. Each entry's nResult holds its own outcome.
    m_pExecutor->GetRegisters(sReads, nReads);
    nReads = 0;
    // This pass walks the same joints in the same order as the first and takes two results for
    // each present joint.
    for (unsigned int i = 0; i < nCount; ++i)
    {
        SKoRobotMovementJointReading& sReading = pReadings[i];
        if (!sReading.bPresent)
            continue;
        sReading.nPositionResult = sReads[nReads++].nResult;
        sReading.nSpeedResult = sReads[nReads++].nResult;
        // A failed read gives 0, as the joint's own getters do.
        if (sReading.nPositionResult != 0)
            sReading.dPosition = 0.0;
        if (sReading.nSpeedResult != 0)
            sReading.dSpeed = 0.0;
    }
}

// sFills is indexed by joint, and both passes skip the same null slots, so each joint gets back
// exactly the results of its own reads.
void CKoRobotMovementLimbs::FillJointProperties(unsigned int nCount)
{
    const unsigned int nJoints = std::min(nCount, static_cast<unsigned int>(m_vecJoint.size() - 1));
    // Each joint's reads (none for one already filled) in joint order, the
    // order GetProperties called joint after joint puts on the wire. Every
    // read is made whatever the others answer, so nothing waits between them.
    const unsigned int c_nMaxJoints = 8;
    const unsigned int c_nReadsPerJoint = 5;
    CKoRobotMovementJoint::SKoPropertiesFill sFills[c_nMaxJoints];
    SKoMotorRegisterGet sGets[c_nMaxJoints * c_nReadsPerJoint];
    unsigned int nGets = 0;
    for (unsigned int i = 0; i < nJoints && i < c_nMaxJoints; ++i)
    {
        CKoRobotMovementJoint* pJoint = static_cast<CKoRobotMovementJoint*>(m_vecJoint[i + 1]);
        if (pJoint == nullptr)
            continue;
        pJoint->BeginPropertiesFill(sFills[i]);
        for (unsigned int k = 0; k < sFills[i].sFill.nGets; ++k)
            sGets[nGets++] = sFills[i].sFill.sGets[k];
    }
    // One batched call across all joints. The results are then given back to each joint before
    // EndPropertiesFill.
    CKoRobotMovementMotorAddress::GetAll(sGets, nGets);
    nGets = 0;
    for (unsigned int i = 0; i < nJoints && i < c_nMaxJoints; ++i)
    {
        CKoRobotMovementJoint* pJoint = static_cast<CKoRobotMovementJoint*>(m_vecJoint[i + 1]);
        if (pJoint == nullptr)
            continue;
        for (unsigned int k = 0; k < sFills[i].sFill.nGets; ++k)
            sFills[i].sFill.sGets[k].nResult = sGets[nGets++].nResult;
        pJoint->EndPropertiesFill(sFills[i]);
    }
}

// Decides which register SendPVData writes: true selects 201, false selects 202.
int CKoRobotMovementLimbs::SetPositionType(bool bType)
{
    m_bPositionType = bType;
    return 0;
}

// This flag sets both the mode word in BeginSendPVData and the value EndSendPVData sends.
void CKoRobotMovementLimbs::EnableWaitPVTEndSignal(bool bEnable)
{
    m_bWaitPVTEndSignal = bEnable;
}

bool CKoRobotMovementLimbs::IsEnableWaitPVTEndSignal()
{
    return m_bWaitPVTEndSignal;
}

int CKoRobotMovementLimbs::_Write(unsigned short nRegister, const void* pData, unsigned int nLength)
{
    // Limb-level commands are addressed to c_byLimbsMotor under this limb's type, not to a joint.
    return m_pExecutor->SetRegister(static_cast<EKoRobotMovementProtocolRegister>(nRegister), m_byLimbsType,
                                    c_byLimbsMotor, pData, nLength, true);
}

int CKoRobotMovementLimbs::BeginSendPVData(int nCount)
{
    // The payload is two int32 values: the count, then 0 when waiting for the end signal and 2
    // otherwise.
    const int32_t nData[2] = {nCount, m_bWaitPVTEndSignal ? 0 : 2};
    return _Write(c_nRegBeginPV, nData, sizeof(nData));
}

// Checks run in this order: more than c_nMaxPVPoints points gives -18, null points with a nonzero
// count gives -16, any non-finite value gives -18, and a failed allocation gives -9. For example,
// 3 points give 16 + 3*sizeof(SKoRobotMovementPVA) bytes.
int CKoRobotMovementLimbs::SendPVData(unsigned long long nValue, SKoRobotMovementPVA* pPoints, unsigned int nCount)
{
    if (nCount > c_nMaxPVPoints)
        return -18;
    if (pPoints == nullptr && nCount > 0)
        return -16;
    // A motor must never be sent NaN or infinity.
    for (unsigned int i = 0; i < nCount; ++i)
    {
        if (!std::isfinite(pPoints[i].fPosition) || !std::isfinite(pPoints[i].fVelocity) ||
            !std::isfinite(pPoints[i].fAcceleration))
            return -18;
    }
    // Bounded above, so the size cannot wrap.
    const size_t nSize = c_nPointsHeaderSize + static_cast<size_t>(nCount) * sizeof(SKoRobotMovementPVA);
    std::vector<unsigned char> vecPayload;
    try
    {
        vecPayload.resize(nSize);
    }
    catch (const std::bad_alloc&)
    {
        return -9;
    }
    // The header fields are copied with memcpy in host byte order.
    const uint64_t nHead = nValue;
    const uint32_t nZero = 0;
    const uint32_t nPoints = nCount;
    memcpy(vecPayload.data(), &nHead, 8);
    memcpy(vecPayload.data() + 8, &nZero, 4);
    memcpy(vecPayload.data() + 12, &nPoints, 4);
    if (nCount > 0)
        memcpy(vecPayload.data() + c_nPointsHeaderSize, pPoints, nCount * sizeof(SKoRobotMovementPVA));
    return _Write(m_bPositionType ? c_nRegPointsAbsolute : c_nRegPointsOther, vecPayload.data(),
                  static_cast<unsigned int>(nSize));
}

int CKoRobotMovementLimbs::EndSendPVData()
{
    // Sends 1 when waiting for the end signal, 0 otherwise.
    const int32_t nData = m_bWaitPVTEndSignal ? 1 : 0;
    return _Write(c_nRegEndPV, &nData, sizeof(nData));
}

int CKoRobotMovementLimbs::EmergencyStop()
{
    return _Write(c_nRegEmergencyStop, nullptr, 0);
}

int CKoRobotMovementLimbs::OnTransData(const SKoRobotMovementEthernetProtocolData& sHeader, IKoRobotMemoryBlock*)
{
    // Frames that are not reports, and frames claiming data without a pointer, are ignored. The
    // return value is 0 in every case.
    if (sHeader.eCmd != EKoFrameCmdReport || (sHeader.pData == nullptr && sHeader.nDataLength > 0))
        return 0;
    switch (sHeader.SubCmd)
    {
    case c_nReportStatus:
        _OnStatus(sHeader.pData, sHeader.nDataLength);
        break;
    case c_nReportJointPos:
        _OnJointPos(sHeader.pData, sHeader.nDataLength);
        break;
    case c_nReportWorkData:
        _OnWorkData(sHeader.pData, sHeader.nDataLength);
        break;
    default:
        break;
    }
    return 0;
}

// Connection failures are not acted on here.
void CKoRobotMovementLimbs::OnNotifyDeviceWorkStatus(EKoNotifySocketFailed) {}

void CKoRobotMovementLimbs::_OnStatus(const unsigned char* pPayload, unsigned int nLength)
{
    // The status word sits after the 4-byte lead, so at least 8 bytes are needed; memcpy avoids
    // any alignment need.
    if (nLength < c_nReportLeadSize + 4)
        return;
    uint32_t nStatus = 0;
    memcpy(&nStatus, pPayload + c_nReportLeadSize, sizeof(nStatus));
    std::lock_guard<CKoRobotLock> lock(m_mutexListener);
    for (IKoRobotMovementLimbsDataListener* pListener : m_setListener)
        pListener->OnStatusChange(m_pFacade, nStatus);
}

// No copy is made: listeners get a pointer into the frame, which the static_assert above keeps
// aligned for SKoRobotMovementPV.
void CKoRobotMovementLimbs::_OnJointPos(unsigned char* pPayload, unsigned int nLength)
{
    unsigned int nByteOffset = 0;
    unsigned int nCount = 0;
    if (!GetReportSlice(m_byLimbsType, KoRobotMovementInnerUtils::IsJoint7(), nLength, c_nJointPosRecordSize,
                        nByteOffset, nCount))
        return;
    // The listeners get the report memory itself and may convert it in place.
    SKoRobotMovementPV* pRecords = reinterpret_cast<SKoRobotMovementPV*>(pPayload + nByteOffset);
    std::lock_guard<CKoRobotLock> lock(m_mutexListener);
    for (IKoRobotMovementLimbsDataListener* pListener : m_setListener)
        pListener->OnOutputJointPos(m_pFacade, pRecords, nCount);
}

void CKoRobotMovementLimbs::_OnWorkData(const unsigned char* pPayload, unsigned int nLength)
{
    unsigned int nByteOffset = 0;
    unsigned int nCount = 0;
    if (!GetReportSlice(m_byLimbsType, KoRobotMovementInnerUtils::IsJoint7(), nLength, c_nWorkDataRecordSize,
                        nByteOffset, nCount))
        return;
    // Keeps indexing within the 7-slot vectors.
    if (nCount > c_nSliceMax)
        nCount = c_nSliceMax;

    // The same lock guards the stored codes that RegisterListener snapshots. State is updated even
    // with no listeners, so a later snapshot is current.
    std::lock_guard<CKoRobotLock> lock(m_mutexListener);
    unsigned int nChanges = 0;
    for (unsigned int i = 0; i < nCount; ++i)
    {
        const unsigned char* pRecord = pPayload + nByteOffset + i * c_nWorkDataRecordSize;
        memcpy(&m_vecWorkData[i].nValue0, pRecord, 4);
        memcpy(&m_vecWorkData[i].nValue1, pRecord + 4, 4);
        int16_t sCode = 0;
        memcpy(&sCode, pRecord + 8, 2);
        // Changes are packed at the front of m_vecAlarmData. For example, old codes {0,0,5} and
        // new codes {0,3,5} give one entry: nIndex 1, code 3.
        if (sCode != m_vecLastAlarmCode[i])
        {
            m_vecAlarmData[nChanges].nIndex = static_cast<int32_t>(i);
            m_vecAlarmData[nChanges].sAlarmCode = sCode;
            ++nChanges;
            m_vecLastAlarmCode[i] = sCode;
        }
    }
    // Every listener receives the full work data on each report, but alarms only when some code
    // changed.
    for (IKoRobotMovementLimbsDataListener* pListener : m_setListener)
    {
        pListener->OnOutputWorkData(m_pFacade, m_vecWorkData.data(), nCount);
        if (nChanges > 0)
            pListener->OnJointAlarm(m_pFacade, m_vecAlarmData.data(), nChanges);
    }
}
