/*
 * Runs the TCP side of a simulated controller. One I/O thread owns the listening socket, the
 * eventfd used to wake it, and the reading of every session, while the scheduler runs timed work
 * such as periodic pushes and delayed answer steps. Other threads hand work to the I/O thread
 * through _RunOnIo, which queues a task, wakes the thread and waits for the task to run. Each
 * received frame is counted, recorded, matched against rules and passed to a handler keyed by
 * command and sub-command, and _Answer turns the outcome into a timeline of sends and drops.
 * m_mutex guards what tests read, m_taskMutex guards the task queue, and m_lifeMutex serialises
 * Start, Stop and SetAddress.
 */
#include "KoSimController.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <system_error>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "KoSimScheduler.h"
#include "KoSimSession.h"

namespace
{

// Size of the reusable receive buffer. A read that fills it completely is taken as a sign that
// more data is waiting.
constexpr size_t c_nReadChunk = 64 * 1024;
// Caps the reads per session in one poll pass so that one busy peer cannot hold the loop. For
// example, 16 full reads of 64 KiB come to at most 1 MiB before the other sessions get a turn.
constexpr int c_nReadsPerWake = 16;
constexpr int c_nListenBacklog = 64;
// Upper bound on the wait for the filler socket's handshake in never-complete mode.
constexpr int c_nFillerConnectMs = 2000;
// PushRepeated groups copies of a frame into sends of about this size. With a 40-byte frame that
// is 262144 / 40 = 6553 frames per send.
constexpr size_t c_nFloodBatchBytes = 256 * 1024;

// A listening socket on a loopback address (host order). With a backlog of
// 0 the queue holds one connection, which is what the never-completing mode
// fills.
int OpenListener(uint32_t nAddress, uint16_t nPort, int nBacklog, uint16_t* pBoundPort)
{
    // Non-blocking, so that accept4 in _AcceptAll returns EAGAIN once the queue is empty, which
    // ends its loop.
    const int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (nFd < 0)
        return -1;
    const int nOne = 1;
    ::setsockopt(nFd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof(nOne));
    sockaddr_in sAddr{};
    sAddr.sin_family = AF_INET;
    sAddr.sin_port = htons(nPort);
    sAddr.sin_addr.s_addr = htonl(nAddress);
    if (::bind(nFd, reinterpret_cast<sockaddr*>(&sAddr), sizeof(sAddr)) != 0 || ::listen(nFd, nBacklog) != 0)
    {
        // The caller reports why (a port in use, say): keep bind's reason.
        const int nError = errno;
        ::close(nFd);
        errno = nError;
        return -1;
    }
    // getsockname reports the port the kernel chose when nPort is 0. Callers that reopen a known
    // port pass null and skip this step.
    if (pBoundPort != nullptr)
    {
        socklen_t nLen = sizeof(sAddr);
        if (::getsockname(nFd, reinterpret_cast<sockaddr*>(&sAddr), &nLen) != 0)
        {
            ::close(nFd);
            return -1;
        }
        *pBoundPort = ntohs(sAddr.sin_port);
    }
    return nFd;
}

// Connects a socket of our own to the port and leaves it in the listen
// queue, never accepted. Returns the descriptor or -1.
int FillListenQueue(uint32_t nAddress, uint16_t nPort)
{
    const int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (nFd < 0)
        return -1;
    sockaddr_in sAddr{};
    sAddr.sin_family = AF_INET;
    sAddr.sin_port = htons(nPort);
    sAddr.sin_addr.s_addr = htonl(nAddress);
    // A non-blocking connect normally answers EINPROGRESS, but on loopback it may complete at once
    // and return 0.
    if (::connect(nFd, reinterpret_cast<sockaddr*>(&sAddr), sizeof(sAddr)) != 0)
    {
        if (errno != EINPROGRESS)
        {
            ::close(nFd);
            return -1;
        }
        pollfd sPoll{nFd, POLLOUT, 0};
        int nError = -1;
        socklen_t nLen = sizeof(nError);
        // The handshake counts as done only if poll reports writability within 2 s and SO_ERROR is
        // 0. A timeout, a poll error or a refused connection all give -1.
        if (::poll(&sPoll, 1, c_nFillerConnectMs) != 1 ||
            ::getsockopt(nFd, SOL_SOCKET, SO_ERROR, &nError, &nLen) != 0 || nError != 0)
        {
            ::close(nFd);
            return -1;
        }
    }
    return nFd;
}

// Default handler for command 1: stores the request's value under its key, prefix included, and
// answers -9 when Set fails.
void StoreWriteHandler(CKoSimController& sim, const SKoSimRequest& sRequest, SKoSimAnswer& sAnswer)
{
    // -9 is the kit's "no memory" code.
    sAnswer.nResult = sim.Registers().Set(sRequest.Key(), sRequest.Value()) ? 0 : -9;
}

// Default handler for command 2: copies the stored bytes into the answer payload and leaves
// nResult as SKoSimAnswer initialises it.
void StoreReadHandler(CKoSimController& sim, const SKoSimRequest& sRequest, SKoSimAnswer& sAnswer)
{
    sim.Registers().Get(sRequest.Key(), sAnswer.byPayload);
}

// Applies only to commands 1 and 2 for motor 8 with a sub-command from 2006 to 2021 and a
// non-empty payload. For these, the first payload byte becomes the prefix that keys the register.
// For example, command 2, motor 8, sub-command 2010 with payload {3, …} gives prefix 3; every
// other frame has no prefix.
size_t FingerPrefixRule(const SKoSimFrame& sFrame)
{
    const bool bRegisterCmd = sFrame.nCmd == 1 || sFrame.nCmd == 2;
    const bool bFingerRegister = sFrame.nMotor == 8 && sFrame.nSubCmd >= 2006 && sFrame.nSubCmd <= 2021;
    return (bRegisterCmd && bFingerRegister && !sFrame.vecPayload.empty()) ? 1 : 0;
}

// Little-endian write used to patch the sequence ID and the head and tail words inside already
// encoded bytes.
void PutLE32(uint8_t* pOut, uint32_t nValue)
{
    for (int i = 0; i < 4; ++i)
        pOut[i] = static_cast<uint8_t>((nValue >> (8 * i)) & 0xFFu);
}

}  // namespace

// The scheduler is created with nothrow. If that fails, m_pScheduler is null and Start refuses to
// run.
CKoSimController::CKoSimController()
    : m_pScheduler(new (std::nothrow) CKoSimScheduler())
{
    // If the default handlers cannot be stored, the map is emptied, so requests get the
    // unsupported answer rather than only one of the two defaults.
    try
    {
        m_mapHandlers[HandlerKey(1, c_nKoSimAny)] = StoreWriteHandler;
        m_mapHandlers[HandlerKey(2, c_nKoSimAny)] = StoreReadHandler;
        m_fnPrefixRule = FingerPrefixRule;
    }
    catch (const std::bad_alloc&)
    {
        m_mapHandlers.clear();
    }
}

// Stopping here joins the I/O thread before the members it uses are destroyed.
CKoSimController::~CKoSimController()
{
    Stop();
}

bool CKoSimController::SetAddress(const char* szAddress)
{
    std::lock_guard<std::mutex> lifeLock(m_lifeMutex);
    in_addr sAddress;
    // The address can change only while stopped, because Start binds the listener and later
    // accept-mode changes reopen it from m_nAddress.
    if (m_bRunning || szAddress == nullptr || inet_pton(AF_INET, szAddress, &sAddress) != 1)
        return false;
    const uint32_t nAddress = ntohl(sAddress.s_addr);
    // 127.0.0.0/8: the simulator stands in for a robot only on this machine.
    if ((nAddress >> 24) != 127)
        return false;
    m_nAddress = nAddress;
    return true;
}

std::string CKoSimController::Address() const
{
    in_addr sAddress;
    sAddress.s_addr = htonl(m_nAddress.load());
    char szText[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sAddress, szText, sizeof(szText));
    return szText;
}

// Setup order is wake fd, then listener, then scheduler, then I/O thread. Each failure undoes the
// steps before it.
bool CKoSimController::Start(uint16_t nPort)
{
    std::lock_guard<std::mutex> lifeLock(m_lifeMutex);
    if (m_bRunning || !m_pScheduler)
        return false;

    m_nWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_nWakeFd < 0)
        return false;
    uint16_t nBound = 0;
    m_nListenFd = OpenListener(m_nAddress, nPort, c_nListenBacklog, &nBound);
    if (m_nListenFd < 0 || !m_pScheduler->Start())
    {
        // errno is saved because the cleanup calls may overwrite it, and main reports it to the
        // user.
        const int nError = errno;
        _CloseListener();
        ::close(m_nWakeFd);
        m_nWakeFd = -1;
        errno = nError;
        return false;
    }
    m_nPort = nBound;
    m_bListenerAccepts = true;
    m_eIoMode = EKoSimAcceptMode::Accept;
    {
        std::lock_guard<std::mutex> lock(m_taskMutex);
        m_bIoRunning = true;
        m_bIoStop = false;
    }
    try
    {
        m_ioThread = std::thread(&CKoSimController::_IoLoop, this);
    }
    catch (const std::system_error&)
    {
        {
            std::lock_guard<std::mutex> lock(m_taskMutex);
            m_bIoRunning = false;
        }
        m_pScheduler->Stop();
        _CloseListener();
        ::close(m_nWakeFd);
        m_nWakeFd = -1;
        return false;
    }
    // m_bRunning is set only once the thread exists, so _StopLocked never joins a thread that was
    // never started.
    m_bRunning = true;

    // An accept mode chosen before Start is applied now, on the I/O thread. If it cannot be
    // applied, the whole start is undone and reported as a failure.
    EKoSimAcceptMode eMode;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        eMode = m_eAcceptMode;
    }
    if (eMode != EKoSimAcceptMode::Accept)
    {
        bool bApplied = false;
        if (!_RunOnIo([this, eMode, &bApplied]() { bApplied = _ApplyAcceptMode(eMode); }) || !bApplied)
        {
            _StopLocked();
            return false;
        }
    }
    return true;
}

void CKoSimController::Stop()
{
    std::lock_guard<std::mutex> lifeLock(m_lifeMutex);
    _StopLocked();
}

void CKoSimController::_StopLocked()
{
    if (!m_bRunning)
        return;

    // Senders waiting for room give up first, so neither thread below
    // waits behind a peer that does not read.
    for (const SessionPtr& pSession : _OpenSessions())
        pSession->RequestClose();
    {
        // Holding m_periodicMutex waits out any tick in progress. With the map empty, a tick that
        // still runs finds its id missing and does not reschedule itself.
        std::lock_guard<std::mutex> periodicLock(m_periodicMutex);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mapPeriodic.clear();
    }
    m_pScheduler->Stop();
    {
        std::lock_guard<std::mutex> lock(m_taskMutex);
        m_bIoStop = true;
    }
    // The loop checks m_bIoStop at the top of each pass. Before it exits, it closes every session
    // and the listener.
    _WakeIo();
    m_ioThread.join();
    ::close(m_nWakeFd);
    m_nWakeFd = -1;
    m_bRunning = false;
    // Wakes the Wait… calls so that their predicates re-check after the sessions have closed.
    m_cvState.notify_all();
}

bool CKoSimController::IsRunning() const
{
    return m_bRunning;
}

uint16_t CKoSimController::Port() const
{
    // The port actually bound, which differs from Start's argument when that argument was 0.
    return m_nPort;
}

// Writes the store directly, without any frame. nPrefix is part of the key, so the same register
// under another prefix is a separate entry.
bool CKoSimController::SetRegister(uint8_t nGroup, uint8_t nMotor, uint16_t nRegister,
                                   const std::vector<uint8_t>& byValue, int nPrefix)
{
    SKoSimRegisterKey sKey;
    sKey.nGroup = nGroup;
    sKey.nMotor = nMotor;
    sKey.nPrefix = nPrefix;
    sKey.nRegister = nRegister;
    return m_store.Set(sKey, byValue);
}

bool CKoSimController::WrittenRegister(uint8_t nGroup, uint8_t nMotor, uint16_t nRegister,
                                       std::vector<uint8_t>& byOut, int nPrefix) const
{
    SKoSimRegisterKey sKey;
    sKey.nGroup = nGroup;
    sKey.nMotor = nMotor;
    sKey.nPrefix = nPrefix;
    sKey.nRegister = nRegister;
    return m_store.Written(sKey, &byOut);
}

void CKoSimController::SetPrefixRule(FKoSimPrefixRule fnRule)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fnPrefixRule = std::move(fnRule);
}

// c_nKoSimAny is accepted as the wildcard sub-command. An empty function removes the entry instead
// of storing it.
bool CKoSimController::SetHandler(uint16_t nCmd, int nSubCmd, FKoSimHandler fnHandler)
{
    if (nSubCmd != c_nKoSimAny && (nSubCmd < 0 || nSubCmd > 0xFFFF))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    try
    {
        if (fnHandler)
            m_mapHandlers[HandlerKey(nCmd, nSubCmd)] = std::move(fnHandler);
        else
            m_mapHandlers.erase(HandlerKey(nCmd, nSubCmd));
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    return true;
}

// An nFirst of 0 is stored as 1, meaning the rule applies from the first matching request. On an
// allocation failure the call returns 0 and the next id is not used up.
int CKoSimController::AddRule(const SKoSimRule& sRule)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    try
    {
        SRuleEntry sEntry;
        sEntry.nId = m_nNextRuleId;
        sEntry.sRule = sRule;
        if (sEntry.sRule.nFirst == 0)
            sEntry.sRule.nFirst = 1;
        m_vecRules.push_back(std::move(sEntry));
    }
    catch (const std::bad_alloc&)
    {
        return 0;
    }
    return m_nNextRuleId++;
}

bool CKoSimController::RemoveRule(int nRuleId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_vecRules.begin(); it != m_vecRules.end(); ++it)
    {
        if (it->nId == nRuleId)
        {
            m_vecRules.erase(it);
            return true;
        }
    }
    return false;
}

void CKoSimController::ClearRules()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecRules.clear();
}

// Gives 0 both for an unknown id and for a rule that has not fired yet.
uint32_t CKoSimController::RuleHits(int nRuleId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const SRuleEntry& sEntry : m_vecRules)
    {
        if (sEntry.nId == nRuleId)
            return sEntry.nHits;
    }
    return 0;
}

// Returns a snapshot so that callers can send to or close sessions without holding m_mutex. After
// an allocation failure the caller sees no sessions.
std::vector<CKoSimController::SessionPtr> CKoSimController::_OpenSessions() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    try
    {
        return m_vecSessions;
    }
    catch (const std::bad_alloc&)
    {
        return {};
    }
}

// True if at least one session took the bytes. With no session open the result is false.
bool CKoSimController::_SendToAll(const std::vector<uint8_t>& byBytes)
{
    bool bAny = false;
    for (const SessionPtr& pSession : _OpenSessions())
    {
        if (pSession->Send(byBytes))
            bAny = true;
    }
    return bAny;
}

bool CKoSimController::Push(uint16_t nCmd, uint16_t nSubCmd, uint8_t nGroup, uint8_t nMotor,
                            const std::vector<uint8_t>& byData)
{
    try
    {
        SKoSimFrame sFrame;
        sFrame.nCmd = nCmd;
        sFrame.nSubCmd = nSubCmd;
        sFrame.nOpera = EKoSimOperaPush;
        sFrame.nGroup = nGroup;
        sFrame.nMotor = nMotor;
        // The sequence ID advances even if encoding or sending then fails.
        sFrame.nSeqID = m_nPushSeqID.fetch_add(1);
        sFrame.vecPayload = byData;
        std::vector<uint8_t> byBytes;
        return KoSimFrame::Encode(sFrame, byBytes) && _SendToAll(byBytes);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

// Encodes the frame once and repeats its bytes, writing a fresh sequence ID into each copy. For
// example, 10000 copies at 6553 per batch go out as sends of 6553 and then 3447 frames to every
// session.
bool CKoSimController::PushRepeated(uint16_t nCmd, uint16_t nSubCmd, uint8_t nGroup, uint8_t nMotor,
                                    const std::vector<uint8_t>& byData, uint32_t nCount)
{
    try
    {
        SKoSimFrame sFrame;
        sFrame.nCmd = nCmd;
        sFrame.nSubCmd = nSubCmd;
        sFrame.nOpera = EKoSimOperaPush;
        sFrame.nGroup = nGroup;
        sFrame.nMotor = nMotor;
        sFrame.vecPayload = byData;
        std::vector<uint8_t> byOne;
        if (!KoSimFrame::Encode(sFrame, byOne))
            return false;
        const std::vector<SessionPtr> vecSessions = _OpenSessions();
        if (vecSessions.empty())
            return false;

        // max(1, …) keeps one frame per batch when a single frame is larger than the batch size.
        const uint32_t nPerBatch = static_cast<uint32_t>(std::max<size_t>(1, c_nFloodBatchBytes / byOne.size()));
        std::vector<uint8_t> byBatch;
        byBatch.reserve(static_cast<size_t>(std::min(nPerBatch, nCount)) * byOne.size());
        bool bAll = true;
        uint32_t nDone = 0;
        while (nDone < nCount && bAll)
        {
            const uint32_t nThis = std::min(nPerBatch, nCount - nDone);
            byBatch.clear();
            for (uint32_t i = 0; i < nThis; ++i)
            {
                const size_t nAt = byBatch.size();
                byBatch.insert(byBatch.end(), byOne.begin(), byOne.end());
                // Offset 12 of each copy is where this code places the sequence ID, so every frame
                // in a flood gets a distinct ID.
                PutLE32(byBatch.data() + nAt + 12, m_nPushSeqID.fetch_add(1));
            }
            // Every session gets the batch even after an earlier send failed. The outer loop ends
            // after any batch in which a send failed.
            for (const SessionPtr& pSession : vecSessions)
                bAll = pSession->Send(byBatch) && bAll;
            nDone += nThis;
        }
        return bAll;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

int CKoSimController::StartPeriodicPush(uint16_t nCmd, uint16_t nSubCmd, uint8_t nGroup, uint8_t nMotor,
                                        const std::vector<uint8_t>& byData, uint32_t nPeriodMs)
{
    try
    {
        // The lambda holds its own copy of byData, so each tick sends the same bytes.
        return StartPeriodicPush(nCmd, nSubCmd, nGroup, nMotor, [byData]() { return byData; }, nPeriodMs);
    }
    catch (const std::bad_alloc&)
    {
        return 0;
    }
}

int CKoSimController::StartPeriodicPush(uint16_t nCmd, uint16_t nSubCmd, uint8_t nGroup, uint8_t nMotor,
                                        FKoSimPayloadSource fnSource, uint32_t nPeriodMs)
{
    // Refused while stopped, because the ticks depend on the scheduler, which runs only between
    // Start and Stop.
    if (nPeriodMs == 0 || !fnSource || !m_bRunning)
        return 0;
    int nId = 0;
    const std::chrono::milliseconds period(nPeriodMs);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        try
        {
            SPeriodic sPeriodic;
            sPeriodic.nCmd = nCmd;
            sPeriodic.nSubCmd = nSubCmd;
            sPeriodic.nGroup = nGroup;
            sPeriodic.nMotor = nMotor;
            sPeriodic.fnSource = std::move(fnSource);
            sPeriodic.period = period;
            nId = m_nNextPushId++;
            m_mapPeriodic[nId] = std::move(sPeriodic);
        }
        catch (const std::bad_alloc&)
        {
            return 0;
        }
    }
    // The first push goes out one period after the call, not at once.
    const auto tDue = std::chrono::steady_clock::now() + period;
    // If scheduling fails, the entry is removed again so that no push stays registered without a
    // tick.
    if (!m_pScheduler->At(tDue, [this, nId, tDue]() { _PeriodicTick(nId, tDue); }))
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mapPeriodic.erase(nId);
        return 0;
    }
    return nId;
}

bool CKoSimController::StopPeriodicPush(int nPushId)
{
    // Taking the tick lock means a push in flight has finished when this
    // returns, so a test sees no push after it.
    std::lock_guard<std::mutex> periodicLock(m_periodicMutex);
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mapPeriodic.erase(nPushId) > 0;
}

// Copies the entry under m_mutex and pushes outside it, since Push takes m_mutex again through
// _OpenSessions. m_periodicMutex stays held throughout, so StopPeriodicPush waits for the tick to
// finish.
void CKoSimController::_PeriodicTick(int nPushId, std::chrono::steady_clock::time_point tDue)
{
    std::lock_guard<std::mutex> periodicLock(m_periodicMutex);
    SPeriodic sPeriodic;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapPeriodic.find(nPushId);
        if (it == m_mapPeriodic.end())
            return;
        try
        {
            sPeriodic = it->second;
        }
        catch (const std::bad_alloc&)
        {
            return;
        }
    }
    try
    {
        // A failed push is ignored, and the beat continues.
        Push(sPeriodic.nCmd, sPeriodic.nSubCmd, sPeriodic.nGroup, sPeriodic.nMotor, sPeriodic.fnSource());
    }
    catch (const std::bad_alloc&)
    {
    }
    // Keep the beat without bursts: a late tick does not try to catch up.
    auto tNext = tDue + sPeriodic.period;
    // For example, with a 1000 ms period, a tick due at 5000 ms that runs at 7300 ms would next be
    // due at 6000 ms, already past. So the next tick is set to 7300 ms, and later ticks follow
    // from there.
    const auto tNow = std::chrono::steady_clock::now();
    if (tNext < tNow)
        tNext = tNow;
    m_pScheduler->At(tNext, [this, nPushId, tNext]() { _PeriodicTick(nPushId, tNext); });
}

bool CKoSimController::SendFrame(const SKoSimFrame& sFrame)
{
    try
    {
        std::vector<uint8_t> byBytes;
        return KoSimFrame::Encode(sFrame, byBytes) && _SendToAll(byBytes);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

// Sends the bytes as given, without framing, to every open session.
bool CKoSimController::SendRaw(const std::vector<uint8_t>& byBytes)
{
    return _SendToAll(byBytes);
}

// The delay counts from now. Refused while stopped.
bool CKoSimController::Schedule(uint32_t nDelayMs, std::function<void()> fnTask)
{
    if (!m_bRunning)
        return false;
    return m_pScheduler->After(std::chrono::milliseconds(nDelayMs), std::move(fnTask));
}

// Closes each session that is open at the call, with RST when bRst is set. RequestClose first
// releases senders waiting for room; the I/O thread then closes the sessions. Returns how many
// were closed, or 0 if the I/O thread is not running.
size_t CKoSimController::DropConnection(bool bRst)
{
    const std::vector<SessionPtr> vecSessions = _OpenSessions();
    for (const SessionPtr& pSession : vecSessions)
        pSession->RequestClose();
    if (!_RunOnIo([this, &vecSessions, bRst]() {
            for (const SessionPtr& pSession : vecSessions)
                _CloseSession(pSession, bRst);
        }))
        return 0;
    return vecSessions.size();
}

// Closes one session the way DropConnection does. Scheduled drop steps use this because they do
// not run on the I/O thread.
void CKoSimController::_DropSession(const SessionPtr& pSession, bool bRst)
{
    pSession->RequestClose();
    _RunOnIo([this, pSession, bRst]() { _CloseSession(pSession, bRst); });
}

// These writes go to each new connection, in order, right after it is accepted.
void CKoSimController::SetGreeting(const std::vector<std::vector<uint8_t>>& vecWrites)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecGreeting = vecWrites;
}

// The mode is stored even while stopped, and Start applies it. While running, it is applied on the
// I/O thread, which owns the listener.
bool CKoSimController::SetAcceptMode(EKoSimAcceptMode eMode)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_eAcceptMode = eMode;
    }
    if (!m_bRunning)
        return true;
    bool bApplied = false;
    if (!_RunOnIo([this, eMode, &bApplied]() { bApplied = _ApplyAcceptMode(eMode); }))
        return false;
    return bApplied;
}

EKoSimAcceptMode CKoSimController::AcceptMode() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_eAcceptMode;
}

uint32_t CKoSimController::OpenConnections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<uint32_t>(m_vecSessions.size());
}

uint64_t CKoSimController::AcceptedConnections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sStats.nAccepted;
}

// Compares the total ever accepted, not the number of connections currently open.
bool CKoSimController::WaitForAccepted(uint64_t nTotal, std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cvState.wait_for(lock, bound, [this, nTotal]() { return m_sStats.nAccepted >= nTotal; });
}

// Tests for exact equality, so waiting for 0 returns once every session has closed.
bool CKoSimController::WaitForOpen(uint32_t nOpen, std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cvState.wait_for(lock, bound, [this, nOpen]() { return m_vecSessions.size() == nOpen; });
}

std::vector<SKoSimReceived> CKoSimController::Frames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    try
    {
        return std::vector<SKoSimReceived>(m_deqFrames.begin(), m_deqFrames.end());
    }
    catch (const std::bad_alloc&)
    {
        return {};
    }
}

// Filters a copy of the recorded frames. An allocation failure returns an empty list.
std::vector<SKoSimReceived> CKoSimController::Frames(const SKoSimMatch& sMatch) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<SKoSimReceived> vecOut;
    try
    {
        for (const SKoSimReceived& sReceived : m_deqFrames)
        {
            if (sMatch.Matches(sReceived.sFrame))
                vecOut.push_back(sReceived);
        }
    }
    catch (const std::bad_alloc&)
    {
        vecOut.clear();
    }
    return vecOut;
}

size_t CKoSimController::FrameCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deqFrames.size();
}

void CKoSimController::ClearFrames()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deqFrames.clear();
}

// Turning recording off stops frames from being added. Frames already recorded stay.
void CKoSimController::SetRecording(bool bRecord)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bRecording = bRecord;
}

bool CKoSimController::WaitForFrames(size_t nCount, std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cvState.wait_for(lock, bound, [this, nCount]() { return m_deqFrames.size() >= nCount; });
}

bool CKoSimController::WaitForFrames(const SKoSimMatch& sMatch, size_t nCount, std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cvState.wait_for(lock, bound, [this, &sMatch, nCount]() {
        size_t nFound = 0;
        for (const SKoSimReceived& sReceived : m_deqFrames)
        {
            if (sMatch.Matches(sReceived.sFrame) && ++nFound >= nCount)
                return true;
        }
        // A count of 0 is satisfied at once.
        return nCount == 0;
    });
}

// Called with m_mutex held. The first match in arrival order is copied to pOut.
bool CKoSimController::_RecordedMatch(const std::function<bool(const SKoSimReceived&)>& fnPredicate,
                                      SKoSimReceived* pOut) const
{
    for (const SKoSimReceived& sReceived : m_deqFrames)
    {
        if (fnPredicate(sReceived))
        {
            if (pOut != nullptr)
                *pOut = sReceived;
            return true;
        }
    }
    return false;
}

bool CKoSimController::WaitForFrame(const SKoSimMatch& sMatch, std::chrono::milliseconds bound,
                                    SKoSimReceived* pOut)
{
    return WaitForFrame([&sMatch](const SKoSimReceived& sReceived) { return sMatch.Matches(sReceived.sFrame); },
                        bound, pOut);
}

// Matches against every recorded frame, including frames recorded before the call. To wait for a
// new frame only, call ClearFrames first.
bool CKoSimController::WaitForFrame(const std::function<bool(const SKoSimReceived&)>& fnPredicate,
                                    std::chrono::milliseconds bound, SKoSimReceived* pOut)
{
    if (!fnPredicate)
        return false;
    std::unique_lock<std::mutex> lock(m_mutex);
    try
    {
        return m_cvState.wait_for(lock, bound, [&]() { return _RecordedMatch(fnPredicate, pOut); });
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

SKoSimStats CKoSimController::Stats() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // nOpen is filled from the live session list, because m_sStats does not keep it.
    SKoSimStats sStats = m_sStats;
    sStats.nOpen = static_cast<uint32_t>(m_vecSessions.size());
    return sStats;
}

void CKoSimController::SetTrace(bool bTrace)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bTrace = bTrace;
}

// ---- hand-over to the I/O thread ----

void CKoSimController::_WakeIo()
{
    const uint64_t nOne = 1;
    // The write adds 1 to the eventfd counter. The fd stays readable until the loop's read clears
    // the counter, so several wakes before one pass collapse into one.
    ssize_t nIgnored = ::write(m_nWakeFd, &nOne, sizeof(nOne));
    (void)nIgnored;
}

// Runs fnTask on the I/O thread and waits for it to finish. A call from the I/O thread itself runs
// the task inline rather than waiting on itself. Returns false if the loop has stopped, or stops
// before the task runs.
bool CKoSimController::_RunOnIo(const std::function<void()>& fnTask)
{
    std::unique_lock<std::mutex> lock(m_taskMutex);
    if (!m_bIoRunning)
        return false;
    if (std::this_thread::get_id() == m_ioThreadId)
    {
        lock.unlock();
        fnTask();
        return true;
    }
    std::shared_ptr<SIoTask> pTask;
    try
    {
        pTask = std::make_shared<SIoTask>();
        pTask->fnTask = fnTask;
        m_deqTasks.push_back(pTask);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    // The wake is written with the lock released. bDone is set under m_taskMutex, so the wait
    // cannot miss it.
    lock.unlock();
    _WakeIo();
    lock.lock();
    m_cvTask.wait(lock, [this, &pTask]() { return pTask->bDone || !m_bIoRunning; });
    // Tasks still queued when the loop ends are discarded without running, and their callers get
    // false.
    return pTask->bDone;
}

// Takes tasks one at a time and runs each without m_taskMutex, so a task may take other locks or
// queue further work.
void CKoSimController::_RunIoTasks()
{
    for (;;)
    {
        std::shared_ptr<SIoTask> pTask;
        {
            std::lock_guard<std::mutex> lock(m_taskMutex);
            if (m_deqTasks.empty())
                return;
            pTask = m_deqTasks.front();
            m_deqTasks.pop_front();
        }
        pTask->fnTask();
        {
            std::lock_guard<std::mutex> lock(m_taskMutex);
            pTask->bDone = true;
        }
        m_cvTask.notify_all();
    }
}

// ---- I/O thread ----

void CKoSimController::_CloseListener()
{
    // Also closes the filler socket, so leaving never-complete mode clears the connection held in
    // the queue.
    if (m_nListenFd >= 0)
        ::close(m_nListenFd);
    if (m_nFillerFd >= 0)
        ::close(m_nFillerFd);
    m_nListenFd = -1;
    m_nFillerFd = -1;
    m_bListenerAccepts = false;
}

// Runs on the I/O thread. Refuse keeps no listener open, so the kernel refuses new connections to
// the port.
bool CKoSimController::_ApplyAcceptMode(EKoSimAcceptMode eMode)
{
    // Reopening an accepting listener would reset connections waiting in
    // its queue; keep it when nothing changes.
    if (eMode == m_eIoMode && (eMode == EKoSimAcceptMode::Refuse || m_nListenFd >= 0))
        return true;
    _CloseListener();
    m_eIoMode = eMode;
    switch (eMode)
    {
    case EKoSimAcceptMode::Accept:
        // Reopens on the recorded port, so a port chosen through 0 stays the same across mode
        // changes.
        m_nListenFd = OpenListener(m_nAddress, m_nPort, c_nListenBacklog, nullptr);
        m_bListenerAccepts = m_nListenFd >= 0;
        return m_nListenFd >= 0;
    case EKoSimAcceptMode::Refuse:
        return true;
    case EKoSimAcceptMode::NeverComplete:
        // A queue of one, filled by a connection nobody accepts: the kernel
        // drops further handshakes, so a connect neither completes nor fails.
        m_nListenFd = OpenListener(m_nAddress, m_nPort, 0, nullptr);
        if (m_nListenFd < 0)
            return false;
        m_nFillerFd = FillListenQueue(m_nAddress, m_nPort);
        return m_nFillerFd >= 0;
    }
    return false;
}

void CKoSimController::_IoLoop()
{
    {
        std::lock_guard<std::mutex> lock(m_taskMutex);
        m_ioThreadId = std::this_thread::get_id();
    }
    std::vector<pollfd> vecPoll;
    std::vector<SessionPtr> vecPolled;
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(m_taskMutex);
            if (m_bIoStop)
                break;
        }
        try
        {
            vecPoll.clear();
            // The poll set is rebuilt every pass: index 0 is the wake fd, then the listener if it
            // accepts, then one entry per session in vecPolled order. The dispatch below relies on
            // that order.
            vecPolled = _OpenSessions();
            vecPoll.push_back(pollfd{m_nWakeFd, POLLIN, 0});
            const bool bPollListener = m_bListenerAccepts && m_nListenFd >= 0;
            if (bPollListener)
                vecPoll.push_back(pollfd{m_nListenFd, POLLIN, 0});
            for (const SessionPtr& pSession : vecPolled)
                vecPoll.push_back(pollfd{pSession->Fd(), POLLIN, 0});

            // Waits with no time limit. Tasks and the stop request both arrive through the wake
            // fd.
            const int nReady = ::poll(vecPoll.data(), vecPoll.size(), -1);
            if (nReady < 0)
                continue;  // EINTR; nothing else can fail with valid descriptors

            if ((vecPoll[0].revents & POLLIN) != 0)
            {
                uint64_t nCount = 0;
                ssize_t nIgnored = ::read(m_nWakeFd, &nCount, sizeof(nCount));
                (void)nIgnored;
                _RunIoTasks();
            }
            size_t nIndex = 1;
            if (bPollListener)
            {
                // m_bListenerAccepts is checked again, because a task run just above may have
                // changed the accept mode.
                if ((vecPoll[nIndex].revents & POLLIN) != 0 && m_bListenerAccepts)
                    _AcceptAll();
                ++nIndex;
            }
            for (const SessionPtr& pSession : vecPolled)
            {
                const short nEvents = vecPoll[nIndex++].revents;
                // A negative Fd skips sessions closed earlier in this same pass, for example by a
                // task.
                if (nEvents != 0 && pSession->Fd() >= 0)
                    _ReadSession(pSession);
            }
        }
        catch (const std::bad_alloc&)
        {
            // Try again on the next pass; memory may come back.
        }
    }

    // Sessions are closed with FIN and the listener is closed before m_bIoRunning is cleared, so
    // no _RunOnIo caller sees the stop while anything is still open.
    for (const SessionPtr& pSession : _OpenSessions())
        _CloseSession(pSession, false);
    _CloseListener();
    std::deque<std::shared_ptr<SIoTask>> deqDropped;
    {
        std::lock_guard<std::mutex> lock(m_taskMutex);
        m_bIoRunning = false;
        // The queue is swapped out under the lock and its tasks are destroyed unrun. Waiters then
        // see m_bIoRunning false and return false.
        deqDropped.swap(m_deqTasks);
    }
    m_cvTask.notify_all();
}

// Accepts until the non-blocking listener has nothing queued (EAGAIN) or reports any error other
// than EINTR or ECONNABORTED.
void CKoSimController::_AcceptAll()
{
    for (;;)
    {
        const int nFd = ::accept4(m_nListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (nFd < 0)
        {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        const int nOne = 1;
        ::setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
        SessionPtr pSession;
        try
        {
            // The session takes the current m_nNextConnection as its id. The counter advances only
            // after Init succeeds.
            pSession = std::make_shared<CKoSimSession>(nFd, m_nNextConnection);
        }
        catch (const std::bad_alloc&)
        {
            ::close(nFd);
            continue;
        }
        if (!pSession->Init())
            continue;  // the session's destructor closes the socket
        ++m_nNextConnection;
        bool bTrace = false;
        std::vector<std::vector<uint8_t>> vecGreeting;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            try
            {
                vecGreeting = m_vecGreeting;
                m_vecSessions.push_back(pSession);
            }
            catch (const std::bad_alloc&)
            {
                // The session is never registered and is released when this pass of the loop ends.
                continue;
            }
            ++m_sStats.nAccepted;
            bTrace = m_bTrace;
        }
        // The greeting is sent outside m_mutex. Since reading happens later on this same thread,
        // it goes out before any frame from the peer is handled.
        for (const std::vector<uint8_t>& byWrite : vecGreeting)
            pSession->Send(byWrite);
        m_cvState.notify_all();
        if (bTrace)
            std::fprintf(stderr, "sim: connection %u accepted\n", pSession->Id());
    }
}

void CKoSimController::_CloseSession(const SessionPtr& pSession, bool bRst)
{
    // The trace line is printed only when this call closed a session that was still open. Removal
    // from the list happens whether or not it was open.
    const bool bWasOpen = pSession->Fd() >= 0;
    pSession->Close(bRst);
    bool bTrace = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_vecSessions.begin(); it != m_vecSessions.end(); ++it)
        {
            if (*it == pSession)
            {
                m_vecSessions.erase(it);
                break;
            }
        }
        bTrace = m_bTrace;
    }
    m_cvState.notify_all();
    if (bTrace && bWasOpen)
        std::fprintf(stderr, "sim: connection %u closed (%s)\n", pSession->Id(), bRst ? "reset" : "fin");
}

// Reads at most 16 chunks. It stops early on a short read or EAGAIN, and closes the session with
// FIN on end of stream, on a read error or when Feed fails.
void CKoSimController::_ReadSession(const SessionPtr& pSession)
{
    if (m_byReadBuffer.size() != c_nReadChunk)
        m_byReadBuffer.resize(c_nReadChunk);
    CKoSimFrameDecoder& decoder = pSession->Decoder();
    for (int nRead = 0; nRead < c_nReadsPerWake; ++nRead)
    {
        const ssize_t nGot = ::recv(pSession->Fd(), m_byReadBuffer.data(), m_byReadBuffer.size(), MSG_DONTWAIT);
        if (nGot == 0)
        {
            _CloseSession(pSession, false);
            return;
        }
        if (nGot < 0)
        {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            _CloseSession(pSession, false);
            return;
        }
        if (!decoder.Feed(m_byReadBuffer.data(), static_cast<size_t>(nGot)))
        {
            _CloseSession(pSession, false);
            return;
        }
        for (;;)
        {
            // The skipped-byte counter is sampled around each Next, so only the bytes that call
            // skipped are added to the stats.
            const uint64_t nSkippedBefore = decoder.SkippedBytes();
            SKoSimFrame sFrame;
            const EKoSimDecodeResult eResult = decoder.Next(sFrame);
            // Counted before the frame is answered, so that a peer that has
            // its answer also sees the counts.
            if (eResult != EKoSimDecodeResult::NeedMore || decoder.SkippedBytes() != nSkippedBefore)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_sStats.nSkippedBytes += decoder.SkippedBytes() - nSkippedBefore;
                if (eResult == EKoSimDecodeResult::BadFrame)
                    ++m_sStats.nBadFrames;
                else if (eResult == EKoSimDecodeResult::TooLong)
                    ++m_sStats.nTooLong;
            }
            if (eResult == EKoSimDecodeResult::Frame)
            {
                _OnFrame(pSession, sFrame);
                // A handler or a drop rule may have closed the session, so reading from it stops
                // here.
                if (pSession->Fd() < 0)
                    return;
                continue;
            }
            // After a bad frame the decoder is asked again, because more frames may follow.
            // NeedMore and TooLong both end the inner loop.
            if (eResult != EKoSimDecodeResult::BadFrame)
                break;
        }
        if (decoder.IsBroken())
        {
            // Nothing after a length beyond the bound starts on a frame.
            _CloseSession(pSession, false);
            return;
        }
        if (static_cast<size_t>(nGot) < m_byReadBuffer.size())
            return;
    }
}

// Counts, records and picks the rule and handler under m_mutex, then calls the handler outside the
// lock, so handlers can call back into the controller. Push frames run the handler without an
// answer. Any opera other than request or push is only recorded.
void CKoSimController::_OnFrame(const SessionPtr& pSession, SKoSimFrame& sFrame)
{
    bool bHaveRule = false;
    SKoSimRule sRule;
    FKoSimHandler fnHandler;
    FKoSimPrefixRule fnPrefix;
    bool bTrace = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_sStats.nFramesReceived;
        if (m_bRecording)
        {
            SKoSimReceived sReceived;
            sReceived.nIndex = m_nNextFrameIndex++;
            sReceived.nConnection = pSession->Id();
            sReceived.sFrame = sFrame;
            m_deqFrames.push_back(std::move(sReceived));
        }
        if (sFrame.nOpera == EKoSimOperaRequest)
        {
            // Every matching rule counts nSeen, but only the first rule inside its window fires,
            // in insertion order. For example, nFirst 2 with nCount 3 fires on the 2nd, 3rd and
            // 4th match; nCount 0 fires on every match from nFirst on.
            for (SRuleEntry& sEntry : m_vecRules)
            {
                if (!sEntry.sRule.sMatch.Matches(sFrame))
                    continue;
                ++sEntry.nSeen;
                const uint32_t nFirst = sEntry.sRule.nFirst;
                const uint32_t nCount = sEntry.sRule.nCount;
                const bool bInWindow = sEntry.nSeen >= nFirst &&
                                       (nCount == 0 || sEntry.nSeen - nFirst < nCount);
                if (!bHaveRule && bInWindow)
                {
                    sRule = sEntry.sRule;
                    bHaveRule = true;
                    ++sEntry.nHits;
                }
            }
        }
        // The exact sub-command is looked up first, then the wildcard. So SetHandler(1, 5, f)
        // replaces the default writer only for sub-command 5.
        auto itHandler = m_mapHandlers.find(HandlerKey(sFrame.nCmd, sFrame.nSubCmd));
        if (itHandler == m_mapHandlers.end())
            itHandler = m_mapHandlers.find(HandlerKey(sFrame.nCmd, c_nKoSimAny));
        if (itHandler != m_mapHandlers.end())
            fnHandler = itHandler->second;
        fnPrefix = m_fnPrefixRule;
        bTrace = m_bTrace;
    }
    // Waiters are notified after recording, so that WaitForFrame sees the new frame.
    m_cvState.notify_all();
    if (bTrace)
    {
        std::fprintf(stderr, "sim: conn %u cmd %u sub %u opera %u group %u motor %u seq %u len %zu%s\n",
                     pSession->Id(), sFrame.nCmd, sFrame.nSubCmd, sFrame.nOpera, sFrame.nGroup, sFrame.nMotor,
                     sFrame.nSeqID, sFrame.vecPayload.size(), bHaveRule ? " (rule)" : "");
    }
    if (sFrame.nOpera != EKoSimOperaRequest && sFrame.nOpera != EKoSimOperaPush)
        return;

    SKoSimRequest sRequest;
    sRequest.nConnection = pSession->Id();
    sRequest.pFrame = &sFrame;
    // The prefix length is clamped to the payload size. The prefix byte is exposed as an int, and
    // -1 means no prefix.
    const size_t nPrefixLength = fnPrefix ? std::min(fnPrefix(sFrame), sFrame.vecPayload.size()) : 0;
    sRequest.nPrefix = nPrefixLength > 0 ? sFrame.vecPayload[0] : -1;
    sRequest.pValue = sFrame.vecPayload.data() + nPrefixLength;
    sRequest.nValueSize = sFrame.vecPayload.size() - nPrefixLength;

    SKoSimAnswer sAnswer;
    if (sFrame.nOpera == EKoSimOperaPush)
    {
        sAnswer.bSend = false;
        if (fnHandler)
            fnHandler(*this, sRequest, sAnswer);
        return;
    }
    // A firing rule replaces the handler unless bRunHandler is set. With no handler, requests are
    // answered with c_nKoSimUnsupported.
    if (!bHaveRule || sRule.bRunHandler)
    {
        if (fnHandler)
            fnHandler(*this, sRequest, sAnswer);
        else
            sAnswer.nResult = c_nKoSimUnsupported;
    }
    _Answer(pSession, sFrame, sAnswer, bHaveRule ? &sRule : nullptr);
}

// Builds a timeline relative to one moment: working notices every nWorkingPeriodMs, then the
// answer after the added delays (possibly with junk before it, altered, duplicated or split), then
// an optional drop.
void CKoSimController::_Answer(const SessionPtr& pSession, const SKoSimFrame& sRequest, const SKoSimAnswer& sAnswer,
                               const SKoSimRule* pRule)
{
    const SKoSimRule sNone;
    const SKoSimRule& sRule = pRule != nullptr ? *pRule : sNone;
    const bool bSendAnswer = sAnswer.bSend && !sRule.bNoAnswer;

    // One step of the answer's time line: bytes to send, or the drop.
    struct SStep
    {
        uint64_t nAtMs = 0;
        std::vector<uint8_t> byBytes;
        size_t nChunk = 0;
        EKoSimDrop eDrop = EKoSimDrop::None;
    };
    std::vector<SStep> vecSteps;

    auto fnApplyField = [&sRule](SKoSimFrame& sFrame, bool bNotice) {
        const uint32_t nValue = sRule.nWrongValue;
        switch (sRule.eWrongField)
        {
        case EKoSimField::Cmd: sFrame.nCmd = static_cast<uint16_t>(nValue); break;
        case EKoSimField::SubCmd: sFrame.nSubCmd = static_cast<uint16_t>(nValue); break;
        // Notices keep their opera so that they stay working notices. Only the answer's opera can
        // be altered.
        case EKoSimField::Opera:
            if (!bNotice)
                sFrame.nOpera = static_cast<uint16_t>(nValue);
            break;
        case EKoSimField::Group: sFrame.nGroup = static_cast<uint8_t>(nValue); break;
        case EKoSimField::Motor: sFrame.nMotor = static_cast<uint8_t>(nValue); break;
        case EKoSimField::SeqID: sFrame.nSeqID = nValue; break;
        default: break;
        }
    };
    SKoSimFrame sHeader;
    sHeader.nCmd = sRequest.nCmd;
    sHeader.nSubCmd = sRequest.nSubCmd;
    sHeader.nGroup = sRequest.nGroup;
    sHeader.nMotor = sRequest.nMotor;
    sHeader.nSeqID = sRequest.nSeqID;

    const uint64_t nPeriod = sRule.nWorkingPeriodMs;
    for (uint32_t i = 1; i <= sRule.nWorkingCount; ++i)
    {
        SKoSimFrame sNotice = sHeader;
        sNotice.nOpera = EKoSimOperaWorking;
        fnApplyField(sNotice, true);
        SStep sStep;
        sStep.nAtMs = nPeriod * i;
        KoSimFrame::Encode(sNotice, sStep.byBytes);
        vecSteps.push_back(std::move(sStep));
    }
    // For example, 3 notices at 100 ms, a rule delay of 50 ms and a handler delay of 20 ms put the
    // notices at 100, 200 and 300 ms and the answer at 370 ms.
    uint64_t nAt = nPeriod * sRule.nWorkingCount + sRule.nDelayMs + sAnswer.nDelayMs;

    if (bSendAnswer)
    {
        SKoSimFrame sReply = sHeader;
        sReply.nOpera = EKoSimOperaAnswer;
        if (sRule.bSetData)
            sReply.vecPayload = sRule.byData;
        else
            sReply.vecPayload = KoSimFrame::AnswerData(sRule.bSetResult ? sRule.nResult : sAnswer.nResult,
                                                       sRule.bSetPayload ? sRule.byPayload : sAnswer.byPayload);
        fnApplyField(sReply, false);
        std::vector<uint8_t> byBytes = sRule.byJunkBefore;
        if (sRule.fnBefore)
        {
            const std::vector<uint8_t> byBefore = sRule.fnBefore(sRequest);
            byBytes.insert(byBytes.end(), byBefore.begin(), byBefore.end());
        }
        const size_t nFrameAt = byBytes.size();
        // A forced length field lets the encoded length disagree with the payload actually
        // written.
        const uint32_t nLength =
            sRule.bSetLengthField ? sRule.nLengthField : static_cast<uint32_t>(sReply.vecPayload.size());
        KoSimFrame::EncodeWithLength(sReply, nLength, byBytes);
        // Written at nFrameAt, after the junk and fnBefore bytes, so it overwrites the frame's
        // first word.
        if (sRule.eWrongField == EKoSimField::Head)
            PutLE32(byBytes.data() + nFrameAt, sRule.nWrongValue);
        if (sRule.eWrongField == EKoSimField::Tail)
            PutLE32(byBytes.data() + byBytes.size() - KoSimFrame::c_nTailSize, sRule.nWrongValue);

        const int nCopies = sRule.bDuplicate ? 2 : 1;
        for (int nCopy = 0; nCopy < nCopies; ++nCopy)
        {
            // With both a split size and a gap, each piece is its own step, and the gap is added
            // only between pieces. For example, 30 bytes split by 10 with a 5 ms gap from 0 go out
            // at 0, 5 and 10 ms, and a duplicate copy continues from 10 ms. Without a gap,
            // SendInChunks sends the chunks back to back.
            if (sRule.nSplitBytes > 0 && sRule.nSplitGapMs > 0)
            {
                for (size_t nPos = 0; nPos < byBytes.size(); nPos += sRule.nSplitBytes)
                {
                    SStep sStep;
                    sStep.nAtMs = nAt;
                    const size_t nEnd = std::min(byBytes.size(), nPos + sRule.nSplitBytes);
                    sStep.byBytes.assign(byBytes.begin() + static_cast<std::ptrdiff_t>(nPos),
                                         byBytes.begin() + static_cast<std::ptrdiff_t>(nEnd));
                    vecSteps.push_back(std::move(sStep));
                    if (nEnd < byBytes.size())
                        nAt += sRule.nSplitGapMs;
                }
            }
            else
            {
                SStep sStep;
                sStep.nAtMs = nAt;
                sStep.byBytes = byBytes;
                sStep.nChunk = sRule.nSplitBytes;
                vecSteps.push_back(std::move(sStep));
            }
        }
    }
    // The drop happens at nAt: after the last answer piece, or at the end of the delays when no
    // answer is sent.
    if (sRule.eDrop != EKoSimDrop::None)
    {
        SStep sStep;
        sStep.nAtMs = nAt;
        sStep.eDrop = sRule.eDrop;
        vecSteps.push_back(std::move(sStep));
    }

    const auto tNow = std::chrono::steady_clock::now();
    for (SStep& sStep : vecSteps)
    {
        // Steps due at 0 run now, on the I/O thread, so a drop closes the session directly.
        // Scheduled drops go through _DropSession, which hands the close to the I/O thread.
        if (sStep.nAtMs == 0)
        {
            if (sStep.eDrop != EKoSimDrop::None)
                _CloseSession(pSession, sStep.eDrop == EKoSimDrop::Rst);
            else
                pSession->SendInChunks(sStep.byBytes, sStep.nChunk);
            continue;
        }
        // The lambda holds the step and pSession, which keeps the session alive until the step
        // runs.
        auto pStep = std::make_shared<SStep>(std::move(sStep));
        m_pScheduler->At(tNow + std::chrono::milliseconds(pStep->nAtMs), [this, pSession, pStep]() {
            if (pStep->eDrop != EKoSimDrop::None)
                _DropSession(pSession, pStep->eDrop == EKoSimDrop::Rst);
            else
                pSession->SendInChunks(pStep->byBytes, pStep->nChunk);
        });
    }
}
