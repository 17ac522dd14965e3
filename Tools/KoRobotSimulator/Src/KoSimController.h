#pragma once

// The simulated motion controller: a TCP server on loopback (127.0.0.1 unless
// SetAddress names another address of 127.0.0.0/8) that speaks the
// controller frame protocol with its own codec, so that tests and the demo
// run without a robot.
//
// Design. One I/O thread owns every socket: it accepts, reads, cuts frames,
// records them, and answers requests at once. Answers that must wait
// (delays, working notices, split writes with gaps) and periodic pushes go
// through one scheduler thread with a time-ordered queue. Every connection
// has a send lock, so frames from the I/O thread, the scheduler and the
// test's own thread never interleave. Anything that closes or opens a socket
// (drops, accept modes) runs on the I/O thread; a call from another thread
// hands it over and waits for it, so it has happened when the call returns.
//
// A request goes through: the record (waiters wake), the rules (first
// acting rule wins), the handler registered for its command and sub-command
// (register store by default), then the rule's changes to the answer.
// Handlers are the extension point: device behaviour and the firmware
// exchange register theirs with SetHandler from their own source files.
//
// Waits block on a condition variable with a bound; nothing in the API
// sleeps. The destructor stops both threads and closes every socket.
//
// Usage:
//   CKoSimController sim;
//   ASSERT_TRUE(sim.Start());                       // ephemeral port
//   sim.AddRule(SKoSimRule::For(2, 7).Result(-19).Once());
//   ... connect the kit to 127.0.0.1:sim.Port() ...
//   ASSERT_TRUE(sim.WaitForFrame(SKoSimMatch::Request(1, 201), std::chrono::seconds(5)));
//   sim.Push(4, 3, 0, 0, payload);
//   sim.DropConnection(true);                       // reset

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "KoSimFrame.h"
#include "KoSimRegisterStore.h"
#include "KoSimTypes.h"

class CKoSimSession;
class CKoSimScheduler;

class CKoSimController
{
public:
    static constexpr uint16_t c_nDefaultPort = 8088;

    CKoSimController();
    ~CKoSimController();

    CKoSimController(const CKoSimController&) = delete;
    CKoSimController& operator=(const CKoSimController&) = delete;

    // Where Start listens: a dotted IPv4 address in 127.0.0.0/8 (127.0.0.1
    // unless set). False, the address unchanged, for another text or once
    // started. Two simulators on two addresses stand for two robots.
    bool SetAddress(const char* szAddress);
    std::string Address() const;
    // Listens on the address above, port nPort (0: an ephemeral port) and
    // starts the threads. False when the port cannot be bound, an accept mode chosen
    // before cannot be set up, or already started; when the socket calls
    // failed, errno holds their reason.
    bool Start(uint16_t nPort = 0);
    // Closes every connection and the listener and ends the threads. Rules,
    // handlers, registers and the record stay. Safe to call twice; not from
    // a handler or a scheduled task.
    void Stop();
    bool IsRunning() const;
    uint16_t Port() const;

    // Registers. The store is thread-safe; tests preset and inspect it.
    CKoSimRegisterStore& Registers() { return m_store; }
    bool SetRegister(uint8_t nGroup, uint8_t nMotor, uint16_t nRegister, const std::vector<uint8_t>& byValue,
                     int nPrefix = -1);
    // The value last written by a peer or by SetRegister; false when never written.
    bool WrittenRegister(uint8_t nGroup, uint8_t nMotor, uint16_t nRegister, std::vector<uint8_t>& byOut,
                         int nPrefix = -1) const;
    template <typename T>
    bool SetRegisterValue(uint8_t nGroup, uint8_t nMotor, uint16_t nRegister, const T& value, int nPrefix = -1)
    {
        static_assert(std::is_trivially_copyable<T>::value, "register values are plain bytes");
        const uint8_t* pBytes = reinterpret_cast<const uint8_t*>(&value);
        return SetRegister(nGroup, nMotor, nRegister, std::vector<uint8_t>(pBytes, pBytes + sizeof(T)), nPrefix);
    }
    // True when written and at least sizeof(T) bytes long.
    template <typename T>
    bool WrittenRegisterValue(uint8_t nGroup, uint8_t nMotor, uint16_t nRegister, T& out, int nPrefix = -1) const
    {
        static_assert(std::is_trivially_copyable<T>::value, "register values are plain bytes");
        std::vector<uint8_t> byValue;
        if (!WrittenRegister(nGroup, nMotor, nRegister, byValue, nPrefix) || byValue.size() < sizeof(T))
            return false;
        std::copy(byValue.begin(), byValue.begin() + sizeof(T), reinterpret_cast<uint8_t*>(&out));
        return true;
    }
    // Which requests carry a prefix. By default: commands 1 and 2 to motor 8
    // for registers 2006 to 2021 (the fingers) carry a one-byte finger id.
    void SetPrefixRule(FKoSimPrefixRule fnRule);

    // Handlers, keyed by command and sub-command. A handler for c_nKoSimAny
    // serves the sub-commands without one of their own. An empty function
    // removes the entry. Commands 1 and 2 have the register store's handlers
    // from the start; a request nobody handles is answered with
    // c_nKoSimUnsupported.
    bool SetHandler(uint16_t nCmd, int nSubCmd, FKoSimHandler fnHandler);

    // Rules. AddRule returns the rule's id (above 0), or 0 when out of memory.
    int AddRule(const SKoSimRule& sRule);
    bool RemoveRule(int nRuleId);
    void ClearRules();
    // How many requests the rule has acted on.
    uint32_t RuleHits(int nRuleId) const;

    // Pushes (operation 3) to every open connection, with the simulator's own
    // sequence counter. False when no connection took the whole frame.
    bool Push(uint16_t nCmd, uint16_t nSubCmd, uint8_t nGroup, uint8_t nMotor, const std::vector<uint8_t>& byData);
    // nCount pushes of the same data in as few writes as possible (a flood).
    bool PushRepeated(uint16_t nCmd, uint16_t nSubCmd, uint8_t nGroup, uint8_t nMotor,
                      const std::vector<uint8_t>& byData, uint32_t nCount);
    // Pushes every nPeriodMs (the first one period from now); returns an id
    // above 0, or 0 when nPeriodMs is 0 or the simulator is not running.
    // The source runs on the scheduler thread and must not start or stop
    // periodic pushes.
    int StartPeriodicPush(uint16_t nCmd, uint16_t nSubCmd, uint8_t nGroup, uint8_t nMotor,
                          const std::vector<uint8_t>& byData, uint32_t nPeriodMs);
    int StartPeriodicPush(uint16_t nCmd, uint16_t nSubCmd, uint8_t nGroup, uint8_t nMotor,
                          FKoSimPayloadSource fnSource, uint32_t nPeriodMs);
    bool StopPeriodicPush(int nPushId);
    // Any frame exactly as given (unasked answers, notices), to every open
    // connection; the length field follows the payload.
    bool SendFrame(const SKoSimFrame& sFrame);
    // Raw bytes to every open connection (junk, frame chunks).
    bool SendRaw(const std::vector<uint8_t>& byBytes);
    // Runs fnTask on the scheduler thread nDelayMs from now.
    bool Schedule(uint32_t nDelayMs, std::function<void()> fnTask);

    // Connections. DropConnection closes every open connection (FIN, or a
    // reset when bRst) and returns how many; the listener goes on accepting.
    size_t DropConnection(bool bRst = false);
    bool SetAcceptMode(EKoSimAcceptMode eMode);
    // Writes each of these to every connection the moment it is accepted,
    // one write each, before anything else is read or sent on it: frames a
    // peer finds waiting while it is still setting up. Empty: nothing.
    void SetGreeting(const std::vector<std::vector<uint8_t>>& vecWrites);
    EKoSimAcceptMode AcceptMode() const;
    uint32_t OpenConnections() const;
    uint64_t AcceptedConnections() const;
    // Until nTotal connections were accepted in all (Start does not reset
    // the count).
    bool WaitForAccepted(uint64_t nTotal, std::chrono::milliseconds bound);
    // Until exactly nOpen connections are open (0: the peer has gone).
    bool WaitForOpen(uint32_t nOpen, std::chrono::milliseconds bound);

    // Record of received frames.
    std::vector<SKoSimReceived> Frames() const;
    std::vector<SKoSimReceived> Frames(const SKoSimMatch& sMatch) const;
    size_t FrameCount() const;
    void ClearFrames();
    // Recording on by default; benchmarks switch it off to keep memory flat.
    void SetRecording(bool bRecord);
    // Until the record holds nCount frames (that match).
    bool WaitForFrames(size_t nCount, std::chrono::milliseconds bound);
    bool WaitForFrames(const SKoSimMatch& sMatch, size_t nCount, std::chrono::milliseconds bound);
    // Until a recorded frame matches; the first such frame goes to pOut. The
    // predicate runs under the simulator's lock and must not call it.
    bool WaitForFrame(const SKoSimMatch& sMatch, std::chrono::milliseconds bound, SKoSimReceived* pOut = nullptr);
    bool WaitForFrame(const std::function<bool(const SKoSimReceived&)>& fnPredicate, std::chrono::milliseconds bound,
                      SKoSimReceived* pOut = nullptr);
    SKoSimStats Stats() const;

    // One line per connection event and received frame on standard error.
    void SetTrace(bool bTrace);

private:
    struct SRuleEntry
    {
        int nId = 0;
        SKoSimRule sRule;
        uint32_t nSeen = 0;
        uint32_t nHits = 0;
    };
    struct SPeriodic
    {
        uint16_t nCmd = 0;
        uint16_t nSubCmd = 0;
        uint8_t nGroup = 0;
        uint8_t nMotor = 0;
        FKoSimPayloadSource fnSource;
        std::chrono::milliseconds period{0};
    };
    struct SIoTask
    {
        std::function<void()> fnTask;
        bool bDone = false;
    };

    using HandlerKey = std::pair<uint16_t, int>;
    using SessionPtr = std::shared_ptr<CKoSimSession>;

    // I/O thread.
    void _IoLoop();
    void _AcceptAll();
    void _ReadSession(const SessionPtr& pSession);
    void _OnFrame(const SessionPtr& pSession, SKoSimFrame& sFrame);
    void _Answer(const SessionPtr& pSession, const SKoSimFrame& sRequest, const SKoSimAnswer& sAnswer,
                 const SKoSimRule* pRule);
    void _CloseSession(const SessionPtr& pSession, bool bRst);
    bool _ApplyAcceptMode(EKoSimAcceptMode eMode);
    void _CloseListener();
    void _RunIoTasks();

    void _StopLocked();

    // Any thread.
    bool _RunOnIo(const std::function<void()>& fnTask);
    void _WakeIo();
    std::vector<SessionPtr> _OpenSessions() const;
    bool _SendToAll(const std::vector<uint8_t>& byBytes);
    void _DropSession(const SessionPtr& pSession, bool bRst);
    void _PeriodicTick(int nPushId, std::chrono::steady_clock::time_point tDue);
    bool _RecordedMatch(const std::function<bool(const SKoSimReceived&)>& fnPredicate, SKoSimReceived* pOut) const;

    CKoSimRegisterStore m_store;

    // State shared by the API and the threads.
    mutable std::mutex m_mutex;
    std::condition_variable m_cvState;
    std::map<HandlerKey, FKoSimHandler> m_mapHandlers;
    std::vector<std::vector<uint8_t>> m_vecGreeting;
    FKoSimPrefixRule m_fnPrefixRule;
    std::vector<SRuleEntry> m_vecRules;
    int m_nNextRuleId = 1;
    std::map<int, SPeriodic> m_mapPeriodic;
    int m_nNextPushId = 1;
    // Held for a whole periodic tick, so StopPeriodicPush waits for one in
    // flight. Taken before m_mutex, never after it.
    std::mutex m_periodicMutex;
    std::vector<SessionPtr> m_vecSessions;
    std::deque<SKoSimReceived> m_deqFrames;
    uint64_t m_nNextFrameIndex = 0;
    bool m_bRecording = true;
    SKoSimStats m_sStats;
    EKoSimAcceptMode m_eAcceptMode = EKoSimAcceptMode::Accept;
    bool m_bTrace = false;

    // Start and Stop.
    std::mutex m_lifeMutex;
    std::atomic<bool> m_bRunning{false};
    std::atomic<uint16_t> m_nPort{0};
    std::atomic<uint32_t> m_nAddress{0x7F000001};  // host order; 127.0.0.1
    std::unique_ptr<CKoSimScheduler> m_pScheduler;
    std::thread m_ioThread;

    // Hand-over to the I/O thread.
    std::mutex m_taskMutex;
    std::condition_variable m_cvTask;
    std::deque<std::shared_ptr<SIoTask>> m_deqTasks;
    std::thread::id m_ioThreadId;
    bool m_bIoRunning = false;
    bool m_bIoStop = false;
    int m_nWakeFd = -1;

    // Owned by the I/O thread.
    int m_nListenFd = -1;
    int m_nFillerFd = -1;
    bool m_bListenerAccepts = false;
    EKoSimAcceptMode m_eIoMode = EKoSimAcceptMode::Accept;
    std::vector<uint8_t> m_byReadBuffer;
    uint32_t m_nNextConnection = 1;

    std::atomic<uint32_t> m_nPushSeqID{0};
};
