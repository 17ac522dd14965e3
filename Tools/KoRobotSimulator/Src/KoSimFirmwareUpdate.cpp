/*
 * Simulates a device's firmware-update exchange on the update command: enter, file info, chunks
 * and digest. Every handler shares one SState by shared pointer. Its mutex guards the per-device
 * logs keyed by group and motor, the injected faults, and the settings changed by the public
 * setters. Enter logs the mode and either sets the system and status registers at once or
 * schedules a restart. File info needs an update status and resets the transfer, and chunks must
 * arrive in order within the announced size. A digest that matches the MD5 of the received bytes
 * finishes the update, at once or after a restart: it writes the final state and version and wakes
 * WaitForFinished. Restarts refuse connections and drop the current one for the configured time.
 * Each scheduled task checks m_bRemoved, so nothing is applied once the object is destroyed.
 */
#include "KoSimFirmwareUpdate.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include <nettle/md5.h>

namespace
{

// Sub-command numbers under c_nUpdateCmd; the constructor registers one handler for each.
enum EKoSimUpdateSubCmd : uint16_t
{
    eKoSimUpdateFileInfo = 1,
    eKoSimUpdateChunk = 2,
    eKoSimUpdateDigest = 3,
    eKoSimUpdateEnter = 4,
};

// File info accepts only the two update statuses, which Enter writes.
const int32_t c_nStatusNormal = 0;
const int32_t c_nStatusUpdateInBootLoader = 3;
const int32_t c_nStatusUpdateInApplication = 4;
// The kit's "wrong system state for the update".
const int32_t c_nWrongState = -14;
// A device that is restarting runs no system yet.
const int32_t c_nSystemNone = 0;
// Time between an answer and the restart it announces, so that the answer
// leaves before the connection goes.
const uint32_t c_nRestartAfterAnswerMs = 1;
// Device version text is padded with zeros, or cut, to exactly 64 bytes.
const size_t c_nVersionTextSize = 64;

// Encodes through KoSimFrame::PutI32, the same encoding Status decodes with GetI32.
std::vector<uint8_t> _Int32Value(int32_t nValue)
{
    std::vector<uint8_t> byValue;
    KoSimFrame::PutI32(byValue, nValue);
    return byValue;
}

// Produces 32 lowercase hex characters. The digest text is compared as sent, so an uppercase
// digest does not match.
std::string _Md5Text(const std::vector<uint8_t>& byData)
{
    struct md5_ctx sContext;
    md5_init(&sContext);
    if (!byData.empty())
        md5_update(&sContext, byData.size(), byData.data());
    uint8_t byDigest[MD5_DIGEST_SIZE];
    md5_digest(&sContext, sizeof(byDigest), byDigest);
    static const char c_szHex[] = "0123456789abcdef";
    std::string szText;
    for (uint8_t by : byDigest)
    {
        // High nibble first: byte 0x3a becomes "3a".
        szText.push_back(c_szHex[by >> 4]);
        szText.push_back(c_szHex[by & 0x0f]);
    }
    return szText;
}

}  // namespace

// Derives from enable_shared_from_this so that scheduled tasks can keep the state alive; it must
// be owned by a shared_ptr, as make_shared in the constructor ensures.
struct CKoSimFirmwareUpdate::SState : public std::enable_shared_from_this<SState>
{
    // At most one fault per step. A silent fault suppresses the answer, otherwise nCode becomes
    // the result; nChunkIndex matters only for the chunk step.
    struct SFault
    {
        bool bSilent = false;
        int32_t nCode = 0;
        uint32_t nChunkIndex = 0;
    };
    // bFinished is what WaitForFinished waits for; the next Enter clears it.
    struct SDevice
    {
        SKoSimFirmwareLog sLog;
        bool bFinished = false;
    };
    using DeviceKey = std::pair<uint8_t, uint8_t>;

    explicit SState(CKoSimController& sim) : m_sim(sim) {}

    CKoSimController& m_sim;
    std::mutex m_mutex;
    std::condition_variable m_cvFinished;
    // Set by the destructor under the mutex; pending tasks check it before changing anything.
    bool m_bRemoved = false;
    // Entries are created on first use by operator[], so any request creates a log for its device.
    std::map<DeviceKey, SDevice> m_mapDevices;
    std::map<EKoSimUpdateStep, SFault> m_mapFaults;
    // Milliseconds the device stays unreachable during a restart.
    uint32_t m_nRestartMs = 30;
    bool m_bBootLoaderModeRestarts = true;
    bool m_bOtherModesRestart = false;
    bool m_bSetStatusAfterEnter = false;
    int32_t m_nStatusAfterEnter = 0;
    bool m_bSetSystemAfterEnter = false;
    int32_t m_nSystemAfterEnter = 0;
    bool m_bStayInUpdateState = false;
    bool m_bRestartAfterDigest = true;
    int32_t m_nFinalSystem = c_nSystemApplication;
    int32_t m_nFinalStatus = c_nStatusNormal;
    std::string m_szNewVersion = "SIM-FW 2.0";
    int32_t m_nNewVersionCode = 2;

    // Group 0 addresses the controller, whose system and status registers differ from those of the
    // devices.
    static uint16_t StatusRegister(uint8_t nGroup) { return nGroup == 0 ? c_nControlStatusRegister : c_nDeviceStatusRegister; }
    static uint16_t SystemRegister(uint8_t nGroup) { return nGroup == 0 ? c_nControlSystemRegister : c_nDeviceSystemRegister; }

    // Takes no lock itself: OnEnter calls it without the mutex, Finish with it held.
    void SetState(uint8_t nGroup, uint8_t nMotor, int32_t nSystem, int32_t nStatus)
    {
        m_sim.Registers().Set(SKoSimRegisterKey{nGroup, nMotor, -1, SystemRegister(nGroup)}, _Int32Value(nSystem));
        m_sim.Registers().Set(SKoSimRegisterKey{nGroup, nMotor, -1, StatusRegister(nGroup)}, _Int32Value(nStatus));
    }

    // A missing or short status reads as 0, the normal status, which file info rejects.
    int32_t Status(uint8_t nGroup, uint8_t nMotor)
    {
        std::vector<uint8_t> byValue;
        m_sim.Registers().Get(SKoSimRegisterKey{nGroup, nMotor, -1, StatusRegister(nGroup)}, byValue);
        return byValue.size() >= 4 ? KoSimFrame::GetI32(byValue.data()) : 0;
    }

    // Called with the mutex held.
    void SetVersion(uint8_t nGroup, uint8_t nMotor)
    {
        // The controller gets the text and code packed by VersionValue; a device gets the text
        // alone.
        if (nGroup == 0)
        {
            m_sim.Registers().Set(SKoSimRegisterKey{0, nMotor, -1, c_nControlVersionRegister},
                                  CKoSimRegisterStore::VersionValue(m_szNewVersion, m_nNewVersionCode, true));
        }
        else
        {
            std::vector<uint8_t> byText(m_szNewVersion.begin(), m_szNewVersion.end());
            byText.resize(c_nVersionTextSize, 0);
            m_sim.Registers().Set(SKoSimRegisterKey{nGroup, nMotor, -1, c_nDeviceVersionRegister}, byText);
        }
    }

    // Called with the mutex held. True when the step's fault applies.
    bool ApplyFault(EKoSimUpdateStep eStep, uint32_t nChunkIndex, SKoSimAnswer& sAnswer)
    {
        auto it = m_mapFaults.find(eStep);
        if (it == m_mapFaults.end())
            return false;
        // A chunk fault fires only when exactly that many chunks have been accepted; other steps
        // ignore the index.
        if (eStep == EKoSimUpdateStep::Chunk && it->second.nChunkIndex != nChunkIndex)
            return false;
        // A fired fault stays in the map, so it applies to every later matching request.
        if (it->second.bSilent)
            sAnswer.bSend = false;
        else
            sAnswer.nResult = it->second.nCode;
        return true;
    }

    // The device goes away for the restart time and comes back with
    // fnAfter's state. Called without the mutex.
    void Restart(uint8_t nGroup, uint8_t nMotor, std::function<void()> fnAfter)
    {
        // pSelf keeps the state alive through both scheduled tasks, even after the owning object
        // is destroyed.
        std::shared_ptr<SState> pSelf = shared_from_this();
        uint32_t nDownMs = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The down time is read once, so changing it later leaves a restart already under way
            // unchanged.
            nDownMs = m_nRestartMs;
        }
        // With the defaults, connections are refused from about 1 ms after the answer for 30 ms.
        // The restart count is raised, the device shows no system, and then the connection drops.
        m_sim.Schedule(c_nRestartAfterAnswerMs, [pSelf, nGroup, nMotor, nDownMs, fnAfter]() {
            {
                std::lock_guard<std::mutex> lock(pSelf->m_mutex);
                if (pSelf->m_bRemoved)
                    return;
                pSelf->m_mapDevices[{nGroup, nMotor}].sLog.nRestarts++;
            }
            pSelf->SetState(nGroup, nMotor, c_nSystemNone, c_nStatusNormal);
            pSelf->m_sim.SetAcceptMode(EKoSimAcceptMode::Refuse);
            pSelf->m_sim.DropConnection(false);
            pSelf->m_sim.Schedule(nDownMs, [pSelf, fnAfter]() {
                {
                    std::lock_guard<std::mutex> lock(pSelf->m_mutex);
                    if (pSelf->m_bRemoved)
                        return;
                }
                fnAfter();
                // Accepting resumes only after fnAfter has written the new state, so a
                // reconnecting client sees it.
                pSelf->m_sim.SetAcceptMode(EKoSimAcceptMode::Accept);
            });
        });
    }

    void Finish(uint8_t nGroup, uint8_t nMotor)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bRemoved)
            return;
        // Final system and status, then the new version, all under the lock; the notify wakes
        // every waiter, and each one checks its own device.
        SetState(nGroup, nMotor, m_nFinalSystem, m_nFinalStatus);
        SetVersion(nGroup, nMotor);
        m_mapDevices[{nGroup, nMotor}].bFinished = true;
        m_cvFinished.notify_all();
    }

    void OnEnter(const SKoSimRequest& sRequest, SKoSimAnswer& sAnswer)
    {
        const uint8_t nGroup = sRequest.pFrame->nGroup;
        const uint8_t nMotor = sRequest.pFrame->nMotor;
        bool bRestart = false;
        int32_t nSystem = 0;
        int32_t nStatus = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            SDevice& sDevice = m_mapDevices[{nGroup, nMotor}];
            // The mode must be exactly four bytes; otherwise only the violation is counted and the
            // log is not reset.
            if (sRequest.nValueSize != sizeof(uint32_t))
            {
                sDevice.sLog.nViolations++;
                sAnswer.nResult = c_nMalformed;
                return;
            }
            const uint32_t nMode = KoSimFrame::GetU32(sRequest.pValue);
            // A new exchange: what the last one left is forgotten.
            SKoSimFirmwareLog sFresh;
            // Only the mode history and the restart count survive; every other log field takes its
            // default value.
            sFresh.vecModes = sDevice.sLog.vecModes;
            sFresh.nRestarts = sDevice.sLog.nRestarts;
            sFresh.vecModes.push_back(nMode);
            sDevice.sLog = sFresh;
            sDevice.bFinished = false;
            // A fault on Enter fires after the mode is logged and the log is reset, but before any
            // register changes.
            if (ApplyFault(EKoSimUpdateStep::Enter, 0, sAnswer))
                return;

            // With the defaults, boot-loader mode restarts and then shows the boot-loader system
            // and status 3. Any other mode sets the application system and status 4 at once.
            const bool bBootLoader = (nMode == c_nBootLoaderMode);
            bRestart = bBootLoader ? m_bBootLoaderModeRestarts : m_bOtherModesRestart;
            nSystem = bBootLoader ? c_nSystemBootLoader : c_nSystemApplication;
            nStatus = bBootLoader ? c_nStatusUpdateInBootLoader : c_nStatusUpdateInApplication;
            // The overrides apply to every mode and stay set once given.
            if (m_bSetSystemAfterEnter)
                nSystem = m_nSystemAfterEnter;
            if (m_bSetStatusAfterEnter)
                nStatus = m_nStatusAfterEnter;
        }
        // The answer is success before the restart begins; the new state appears only when the
        // restart's second task runs.
        sAnswer.nResult = 0;
        if (!bRestart)
        {
            SetState(nGroup, nMotor, nSystem, nStatus);
            return;
        }
        std::shared_ptr<SState> pSelf = shared_from_this();
        Restart(nGroup, nMotor, [pSelf, nGroup, nMotor, nSystem, nStatus]() {
            pSelf->SetState(nGroup, nMotor, nSystem, nStatus);
        });
    }

    void OnFileInfo(const SKoSimRequest& sRequest, SKoSimAnswer& sAnswer)
    {
        const uint8_t nGroup = sRequest.pFrame->nGroup;
        const uint8_t nMotor = sRequest.pFrame->nMotor;
        // Read before locking; Status uses only the register store.
        const int32_t nStatus = Status(nGroup, nMotor);
        std::lock_guard<std::mutex> lock(m_mutex);
        SDevice& sDevice = m_mapDevices[{nGroup, nMotor}];
        // Exactly a four-byte size plus the name field.
        if (sRequest.nValueSize != sizeof(uint32_t) + c_nNameFieldSize)
        {
            sDevice.sLog.nViolations++;
            sAnswer.nResult = c_nMalformed;
            return;
        }
        // The fault is checked after the size but before the status, so it can fire even outside
        // an update.
        if (ApplyFault(EKoSimUpdateStep::FileInfo, 0, sAnswer))
            return;
        // While a restart is pending the status reads normal, so a file info sent too early fails
        // with -14.
        if (nStatus != c_nStatusUpdateInBootLoader && nStatus != c_nStatusUpdateInApplication)
        {
            sDevice.sLog.nViolations++;
            sAnswer.nResult = c_nWrongState;
            return;
        }
        SKoSimFirmwareLog& sLog = sDevice.sLog;
        sLog.bFileInfo = true;
        // A repeated file info starts the transfer over: chunks, received bytes and digest are
        // cleared.
        sLog.nAnnouncedSize = KoSimFrame::GetU32(sRequest.pValue);
        sLog.byNameField.assign(sRequest.pValue + sizeof(uint32_t), sRequest.pValue + sRequest.nValueSize);
        sLog.vecChunks.clear();
        sLog.byReceived.clear();
        sLog.szDigest.clear();
        sLog.bDigestMatched = false;
        sAnswer.nResult = 0;
    }

    void OnChunk(const SKoSimRequest& sRequest, SKoSimAnswer& sAnswer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        SKoSimFirmwareLog& sLog = m_mapDevices[{sRequest.pFrame->nGroup, sRequest.pFrame->nMotor}].sLog;
        // The index is the number of chunks already accepted. A faulted chunk adds nothing, so
        // every retry of it hits the same fault.
        const uint32_t nIndex = static_cast<uint32_t>(sLog.vecChunks.size());
        if (ApplyFault(EKoSimUpdateStep::Chunk, nIndex, sAnswer))
            return;
        // Needs at least the offset and length fields and an accepted file info.
        if (sRequest.nValueSize < 2 * sizeof(uint32_t) || !sLog.bFileInfo)
        {
            sLog.nViolations++;
            sAnswer.nResult = c_nMalformed;
            return;
        }
        // Example with 40 bytes announced: 32 bytes at offset 0, then 8 at offset 32, are
        // accepted. A resend at offset 0, or 9 bytes at offset 32 (41 > 40), is rejected. The
        // 64-bit sum keeps a huge offset from wrapping.
        const uint32_t nOffset = KoSimFrame::GetU32(sRequest.pValue);
        const uint32_t nLength = KoSimFrame::GetU32(sRequest.pValue + sizeof(uint32_t));
        const size_t nCarried = sRequest.nValueSize - 2 * sizeof(uint32_t);
        // One chunk after the other, each 1 to 32 bytes, never past the size.
        if (nLength == 0 || nLength > c_nMaxChunk || nLength != nCarried || nOffset != sLog.byReceived.size() ||
            static_cast<uint64_t>(nOffset) + nLength > sLog.nAnnouncedSize)
        {
            sLog.nViolations++;
            sAnswer.nResult = c_nMalformed;
            return;
        }
        // Logs offset and length, then appends the bytes in order.
        sLog.vecChunks.emplace_back(nOffset, nLength);
        const uint8_t* pBytes = sRequest.pValue + 2 * sizeof(uint32_t);
        sLog.byReceived.insert(sLog.byReceived.end(), pBytes, pBytes + nLength);
        sAnswer.nResult = 0;
    }

    void OnDigest(const SKoSimRequest& sRequest, SKoSimAnswer& sAnswer)
    {
        const uint8_t nGroup = sRequest.pFrame->nGroup;
        const uint8_t nMotor = sRequest.pFrame->nMotor;
        bool bStay = false;
        bool bRestart = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            SKoSimFirmwareLog& sLog = m_mapDevices[{nGroup, nMotor}].sLog;
            // Exact digest size and an accepted file info are required.
            if (sRequest.nValueSize != c_nDigestSize || !sLog.bFileInfo)
            {
                sLog.nViolations++;
                sAnswer.nResult = c_nMalformed;
                return;
            }
            // Logged before the fault check, so a faulted digest still records what was sent.
            sLog.szDigest.assign(reinterpret_cast<const char*>(sRequest.pValue), sRequest.nValueSize);
            if (ApplyFault(EKoSimUpdateStep::Digest, 0, sAnswer))
                return;
            // Every announced byte must have arrived. With 40 announced and 32 received, even the
            // right digest mismatches; the device state is then left as it was.
            sLog.bDigestMatched =
                (sLog.byReceived.size() == sLog.nAnnouncedSize) && (sLog.szDigest == _Md5Text(sLog.byReceived));
            if (!sLog.bDigestMatched)
            {
                sAnswer.nResult = c_nMismatch;
                return;
            }
            bStay = m_bStayInUpdateState;
            bRestart = m_bRestartAfterDigest;
        }
        sAnswer.nResult = 0;
        // Staying answers success but leaves the state untouched and never marks the device
        // finished.
        if (bStay)
            return;
        std::shared_ptr<SState> pSelf = shared_from_this();
        // Finish takes the lock itself, which is why the lock scope above has already closed.
        if (bRestart)
            Restart(nGroup, nMotor, [pSelf, nGroup, nMotor]() { pSelf->Finish(nGroup, nMotor); });
        else
            Finish(nGroup, nMotor);
    }
};

CKoSimFirmwareUpdate::CKoSimFirmwareUpdate(CKoSimController& sim)
    : m_pState(std::make_shared<SState>(sim))
{
    // Every device runs its application until an update says otherwise.
    sim.Registers().SetDefault(c_nControlSystemRegister, _Int32Value(c_nSystemApplication));
    sim.Registers().SetDefault(c_nDeviceSystemRegister, _Int32Value(c_nSystemApplication));

    // Each handler captures a copy of the pointer, so the state outlives this object while a task
    // still uses it.
    std::shared_ptr<SState> pState = m_pState;
    sim.SetHandler(c_nUpdateCmd, eKoSimUpdateEnter,
                   [pState](CKoSimController&, const SKoSimRequest& sRequest, SKoSimAnswer& sAnswer) {
                       pState->OnEnter(sRequest, sAnswer);
                   });
    sim.SetHandler(c_nUpdateCmd, eKoSimUpdateFileInfo,
                   [pState](CKoSimController&, const SKoSimRequest& sRequest, SKoSimAnswer& sAnswer) {
                       pState->OnFileInfo(sRequest, sAnswer);
                   });
    sim.SetHandler(c_nUpdateCmd, eKoSimUpdateChunk,
                   [pState](CKoSimController&, const SKoSimRequest& sRequest, SKoSimAnswer& sAnswer) {
                       pState->OnChunk(sRequest, sAnswer);
                   });
    sim.SetHandler(c_nUpdateCmd, eKoSimUpdateDigest,
                   [pState](CKoSimController&, const SKoSimRequest& sRequest, SKoSimAnswer& sAnswer) {
                       pState->OnDigest(sRequest, sAnswer);
                   });
}

CKoSimFirmwareUpdate::~CKoSimFirmwareUpdate()
{
    CKoSimController& sim = m_pState->m_sim;
    // Handlers go first so that no new exchange starts; then m_bRemoved makes pending restarts and
    // finishes do nothing.
    for (uint16_t nSubCmd : {eKoSimUpdateEnter, eKoSimUpdateFileInfo, eKoSimUpdateChunk, eKoSimUpdateDigest})
        sim.SetHandler(c_nUpdateCmd, nSubCmd, FKoSimHandler());
    std::lock_guard<std::mutex> lock(m_pState->m_mutex);
    m_pState->m_bRemoved = true;
}

// Writes only the registers; the log and the finished flag stay as they are.
void CKoSimFirmwareUpdate::ResetDevice(uint8_t nGroup, uint8_t nMotor)
{
    m_pState->SetState(nGroup, nMotor, c_nSystemApplication, c_nStatusNormal);
}

// Affects only restarts scheduled afterwards.
void CKoSimFirmwareUpdate::SetRestartTime(uint32_t nMs)
{
    std::lock_guard<std::mutex> lock(m_pState->m_mutex);
    m_pState->m_nRestartMs = nMs;
}

void CKoSimFirmwareUpdate::SetRestartOnEnter(bool bBootLoaderModeRestarts, bool bOtherModesRestart)
{
    std::lock_guard<std::mutex> lock(m_pState->m_mutex);
    m_pState->m_bBootLoaderModeRestarts = bBootLoaderModeRestarts;
    m_pState->m_bOtherModesRestart = bOtherModesRestart;
}

// Replaces any fault set for the step. Nothing in this file removes one, so it fires on every
// matching request.
void CKoSimFirmwareUpdate::FailStep(EKoSimUpdateStep eStep, int32_t nCode, uint32_t nChunkIndex)
{
    std::lock_guard<std::mutex> lock(m_pState->m_mutex);
    SState::SFault& sFault = m_pState->m_mapFaults[eStep];
    sFault.bSilent = false;
    sFault.nCode = nCode;
    sFault.nChunkIndex = nChunkIndex;
}

// The matching request gets no answer at all; like FailStep, this replaces the step's earlier
// fault.
void CKoSimFirmwareUpdate::SilenceStep(EKoSimUpdateStep eStep, uint32_t nChunkIndex)
{
    std::lock_guard<std::mutex> lock(m_pState->m_mutex);
    SState::SFault& sFault = m_pState->m_mapFaults[eStep];
    sFault.bSilent = true;
    sFault.nCode = 0;
    sFault.nChunkIndex = nChunkIndex;
}

// Overrides the status Enter writes for every mode from now on.
void CKoSimFirmwareUpdate::SetStatusAfterEnter(int32_t nStatus)
{
    std::lock_guard<std::mutex> lock(m_pState->m_mutex);
    m_pState->m_bSetStatusAfterEnter = true;
    m_pState->m_nStatusAfterEnter = nStatus;
}

// Overrides the system Enter writes for every mode from now on.
void CKoSimFirmwareUpdate::SetSystemAfterEnter(int32_t nSystem)
{
    std::lock_guard<std::mutex> lock(m_pState->m_mutex);
    m_pState->m_bSetSystemAfterEnter = true;
    m_pState->m_nSystemAfterEnter = nSystem;
}

// While set, a matching digest is answered with success but changes no state.
void CKoSimFirmwareUpdate::StayInUpdateState(bool bStay)
{
    std::lock_guard<std::mutex> lock(m_pState->m_mutex);
    m_pState->m_bStayInUpdateState = bStay;
}

// When false, a matching digest finishes at once without dropping the connection.
void CKoSimFirmwareUpdate::SetRestartAfterDigest(bool bRestart)
{
    std::lock_guard<std::mutex> lock(m_pState->m_mutex);
    m_pState->m_bRestartAfterDigest = bRestart;
}

// Written by Finish when an update completes.
void CKoSimFirmwareUpdate::SetFinalState(int32_t nSystem, int32_t nStatus)
{
    std::lock_guard<std::mutex> lock(m_pState->m_mutex);
    m_pState->m_nFinalSystem = nSystem;
    m_pState->m_nFinalStatus = nStatus;
}

// Read at finish time, so a change applies to updates still running.
void CKoSimFirmwareUpdate::SetNewVersion(const std::string& szText, int32_t nCode)
{
    std::lock_guard<std::mutex> lock(m_pState->m_mutex);
    m_pState->m_szNewVersion = szText;
    m_pState->m_nNewVersionCode = nCode;
}

// Changes no registers and does not check m_bRemoved. sim is captured by reference, and the result
// is whatever Schedule returns.
bool CKoSimFirmwareUpdate::RestartController(uint32_t nDownMs)
{
    CKoSimController& sim = m_pState->m_sim;
    return sim.Schedule(0, [&sim, nDownMs]() {
        sim.SetAcceptMode(EKoSimAcceptMode::Refuse);
        sim.DropConnection(false);
        sim.Schedule(nDownMs, [&sim]() { sim.SetAcceptMode(EKoSimAcceptMode::Accept); });
    });
}

// Returns a copy; an unknown device yields a default log and creates no entry.
SKoSimFirmwareLog CKoSimFirmwareUpdate::Log(uint8_t nGroup, uint8_t nMotor) const
{
    std::lock_guard<std::mutex> lock(m_pState->m_mutex);
    auto it = m_pState->m_mapDevices.find({nGroup, nMotor});
    return (it == m_pState->m_mapDevices.end()) ? SKoSimFirmwareLog() : it->second.sLog;
}

bool CKoSimFirmwareUpdate::WaitForFinished(uint8_t nGroup, uint8_t nMotor, std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(m_pState->m_mutex);
    // True once the device is marked finished, false on timeout. A new Enter clears the flag, so a
    // wait covers the latest exchange.
    return m_pState->m_cvFinished.wait_for(lock, bound, [this, nGroup, nMotor]() {
        auto it = m_pState->m_mapDevices.find({nGroup, nMotor});
        return it != m_pState->m_mapDevices.end() && it->second.bFinished;
    });
}
