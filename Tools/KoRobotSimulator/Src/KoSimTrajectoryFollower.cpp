#include "KoSimTrajectoryFollower.h"

#include <cstring>
#include <new>

#include "KoSimDeviceModel.h"

namespace
{
constexpr uint16_t c_nCmdSetRegister = 1;
constexpr uint16_t c_nCmdReport = 4;
constexpr uint16_t c_nSubJointPositions = 3;
constexpr uint16_t c_nPointsRegisters[2] = {201, 202};
constexpr uint8_t c_nLimbMotor = 255;
constexpr uint8_t c_nLimbTypes = 7;

// Joint registers.
constexpr uint16_t c_nJointPosition = 2;
constexpr uint16_t c_nJointSpeed = 4;

// Points payload: 64-bit caller value, 32-bit 0, 32-bit count, then the
// points of 12 bytes (float position, velocity, acceleration).
constexpr size_t c_nPointsHeader = 16;
constexpr size_t c_nPointsCountOffset = 12;
constexpr size_t c_nPointSize = 12;

// Joint-position report: 4 leading bytes, then 8-byte records (float
// position, float velocity), sliced per limb type by these tables: without
// a version code (layout 0) and with one (layout 1).
constexpr size_t c_nReportHeader = 4;
constexpr size_t c_nRecordSize = 8;
constexpr size_t c_nSliceOffset[2][c_nLimbTypes] = {{0, 0, 6, 12, 18, 24, 30}, {0, 0, 7, 14, 21, 28, 35}};
constexpr size_t c_nSliceCount[2][c_nLimbTypes] = {{0, 6, 6, 2, 2, 0, 0}, {0, 7, 7, 2, 3, 4, 4}};
constexpr size_t c_nRecords[2] = {c_nSliceOffset[0][6] + c_nSliceCount[0][6],
                                  c_nSliceOffset[1][6] + c_nSliceCount[1][6]};
static_assert(c_nRecords[0] == CKoSimDeviceModel::c_nRecordsLayout0, "six-joint report size");
static_assert(c_nRecords[1] == CKoSimDeviceModel::c_nRecordsLayout1, "seven-joint report size");

// Version answer: 64 bytes of text, then the optional int32 code.
constexpr size_t c_nVersionCodeOffset = CKoSimRegisterStore::c_nVersionTextSize;

SKoSimRegisterKey JointKey(uint8_t nLimb, uint8_t nJoint, uint16_t nRegister)
{
    SKoSimRegisterKey sKey;
    sKey.nGroup = nLimb;
    sKey.nMotor = nJoint;
    sKey.nRegister = nRegister;
    return sKey;
}

double ReadDouble(CKoSimController& sim, const SKoSimRegisterKey& sKey)
{
    std::vector<uint8_t> byValue;
    sim.Registers().Get(sKey, byValue);
    double dValue = 0.0;
    if (byValue.size() >= sizeof(dValue))
        std::memcpy(&dValue, byValue.data(), sizeof(dValue));
    return dValue;
}

bool WriteDouble(CKoSimController& sim, const SKoSimRegisterKey& sKey, double dValue)
{
    std::vector<uint8_t> byValue(sizeof(dValue));
    std::memcpy(byValue.data(), &dValue, sizeof(dValue));
    return sim.Registers().Set(sKey, byValue);
}

// The kit switches on the seven-joint report for any version code but 0,
// and sees 0 when the version answer carries no code.
int ReportLayout(CKoSimController& sim)
{
    SKoSimRegisterKey sKey;
    sKey.nRegister = CKoSimRegisterStore::c_nVersionRegister;
    std::vector<uint8_t> byVersion;
    sim.Registers().Get(sKey, byVersion);
    if (byVersion.size() < c_nVersionCodeOffset + 4)
        return 0;
    return KoSimFrame::GetI32(byVersion.data() + c_nVersionCodeOffset) != 0 ? 1 : 0;
}
}  // namespace

CKoSimTrajectoryFollower::CKoSimTrajectoryFollower(CKoSimController& sim, uint32_t nReportMs)
    : m_sim(sim), m_period(nReportMs != 0 ? nReportMs : c_nDefaultReportMs)
{
    try
    {
        m_pState = std::make_shared<SState>();
        std::shared_ptr<SState> pState = m_pState;
        for (uint16_t nRegister : c_nPointsRegisters)
        {
            if (!m_sim.SetHandler(c_nCmdSetRegister, nRegister,
                                  [pState](CKoSimController& simRef, const SKoSimRequest& sRequest,
                                           SKoSimAnswer& sAnswer) { _OnPoints(pState, simRef, sRequest, sAnswer); }))
            {
                _RemoveHandlers();
                return;
            }
        }
        m_thread = std::thread(&CKoSimTrajectoryFollower::_ReportLoop, this);
        m_bActive = true;
    }
    catch (const std::exception&)
    {
        // Out of memory or threads: leave the registers to the store.
        _RemoveHandlers();
    }
}

CKoSimTrajectoryFollower::~CKoSimTrajectoryFollower()
{
    {
        std::lock_guard<std::mutex> lock(m_loopMutex);
        m_bStop = true;
    }
    m_cvLoop.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    _RemoveHandlers();
}

void CKoSimTrajectoryFollower::_RemoveHandlers()
{
    // The requests fall back to the handler of every set-register command.
    for (uint16_t nRegister : c_nPointsRegisters)
        m_sim.SetHandler(c_nCmdSetRegister, nRegister, FKoSimHandler());
}

std::vector<uint8_t> CKoSimTrajectoryFollower::Report() const
{
    if (!m_pState)
        return std::vector<uint8_t>();
    return _BuildReport(*m_pState, m_sim);
}

void CKoSimTrajectoryFollower::_ReportLoop()
{
    auto tNext = std::chrono::steady_clock::now() + m_period;
    std::unique_lock<std::mutex> lock(m_loopMutex);
    for (;;)
    {
        if (m_cvLoop.wait_until(lock, tNext, [this] { return m_bStop; }))
            return;
        lock.unlock();
        // Nobody to tell: the report is not even built.
        if (m_sim.OpenConnections() > 0)
        {
            try
            {
                if (m_sim.Push(c_nCmdReport, c_nSubJointPositions, 0, 0, _BuildReport(*m_pState, m_sim)))
                    m_nReportsSent.fetch_add(1);
            }
            catch (const std::bad_alloc&)
            {
                // This report is lost; the next one carries the same joints.
            }
        }
        // Keep the beat without bursts: a late report does not catch up.
        const auto tNow = std::chrono::steady_clock::now();
        tNext += m_period;
        if (tNext < tNow)
            tNext = tNow;
        lock.lock();
    }
}

std::vector<uint8_t> CKoSimTrajectoryFollower::_BuildReport(SState& sState, CKoSimController& sim)
{
    const int nLayout = ReportLayout(sim);
    std::vector<uint8_t> byReport(c_nReportHeader + c_nRecordSize * c_nRecords[nLayout], 0);
    std::lock_guard<std::mutex> lock(sState.mutex);
    for (uint8_t nLimb = 1; nLimb < c_nLimbTypes; ++nLimb)
    {
        for (size_t i = 0; i < c_nSliceCount[nLayout][nLimb]; ++i)
        {
            const uint8_t nJoint = static_cast<uint8_t>(i + 1);
            const float fRecord[2] = {static_cast<float>(ReadDouble(sim, JointKey(nLimb, nJoint, c_nJointPosition))),
                                      static_cast<float>(ReadDouble(sim, JointKey(nLimb, nJoint, c_nJointSpeed)))};
            const size_t nAt = c_nReportHeader + c_nRecordSize * (c_nSliceOffset[nLayout][nLimb] + i);
            std::memcpy(byReport.data() + nAt, fRecord, sizeof(fRecord));
        }
    }
    return byReport;
}

void CKoSimTrajectoryFollower::_OnPoints(const std::shared_ptr<SState>& pState, CKoSimController& sim,
                                         const SKoSimRequest& sRequest, SKoSimAnswer& sAnswer)
{
    try
    {
        // Stored and answered as every other register write, so that what
        // was streamed can be read back and a failed store is not success.
        // -9 is the kit's "no memory" code.
        if (!sim.Registers().Set(sRequest.Key(), sRequest.Value()))
        {
            sAnswer.nResult = -9;
            return;
        }
        sAnswer.nResult = 0;

        const uint8_t nLimb = sRequest.pFrame->nGroup;
        if (sRequest.pFrame->nMotor != c_nLimbMotor || nLimb == 0 || nLimb >= c_nLimbTypes ||
            sRequest.nValueSize < c_nPointsHeader)
            return;
        // A count that claims more points than came moves nothing.
        const uint32_t nPoints = KoSimFrame::GetU32(sRequest.pValue + c_nPointsCountOffset);
        if (nPoints > (sRequest.nValueSize - c_nPointsHeader) / c_nPointSize)
            return;

        // One point per joint in joint order; points beyond the limb's
        // joints have no motor to move.
        const uint32_t nMoves = nPoints < c_nJointCount[nLimb] ? nPoints : c_nJointCount[nLimb];
        std::lock_guard<std::mutex> lock(pState->mutex);
        for (uint32_t i = 0; i < nMoves; ++i)
        {
            float fPoint[3] = {0.0f, 0.0f, 0.0f};
            std::memcpy(fPoint, sRequest.pValue + c_nPointsHeader + c_nPointSize * i, sizeof(fPoint));
            const uint8_t nJoint = static_cast<uint8_t>(i + 1);
            if (!WriteDouble(sim, JointKey(nLimb, nJoint, c_nJointPosition), fPoint[0]) ||
                !WriteDouble(sim, JointKey(nLimb, nJoint, c_nJointSpeed), fPoint[1]))
            {
                sAnswer.nResult = -9;
                return;
            }
        }
    }
    catch (const std::bad_alloc&)
    {
        sAnswer.nResult = -9;
    }
}
