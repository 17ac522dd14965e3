#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "IKoRobotMemoryBlock.h"
#include "IKoRobotMovementTCPTransferCallBack.h"
#include "IKoRobotThread.h"
#include "IKoUnknown.h"
#include "KoRobotMovementFrameCutter.h"
#include "KoRobotMovementProtocolDefine.h"

// Implemented by the owner of a TCP client (the transfer). Not counted.
class IKoTCPClientNotify
{
public:
    // One whole frame; the block's used size is exactly the frame. The client
    // releases its own reference when the call returns.
    virtual void OnReceiveData(IKoRobotMemoryBlock* pBlock) = 0;
    // The connection failed; the client always passes 1.
    virtual void OnSocketBroken(EKoNotifySocketFailed eReason) = 0;
    virtual bool CanUseCircleBuffer(unsigned char* pData, unsigned int nSize) = 0;
};

// The one TCP connection to the controller: a bounded connect, a receive
// thread that cuts the stream into frames and hands each to the owner, and
// whole frames sent under a lock. A caller waiting for an answer may read
// the socket itself while the receive thread does not (ReadForAnswer);
// reports it reads still reach the owner on the receive thread. A
// reconnect replaces the whole client. The socket calls live in the
// platform's own source file.
class CKoRobotMovementTCPClient : public IKoUnknown
{
public:
    // Bound of the connect wait, and time budget of one send.
    static constexpr int c_nConnectTimeOutMs = 500;
    static constexpr int c_nSendTimeOutMs = 1000;
#if defined(_WIN32)
    // A Winsock socket handle; INVALID_SOCKET is all bits set.
    typedef uintptr_t KoSocket;
    // Longest receive wait: the thread sees DisConnect between two waits.
    static constexpr int c_nRecvWaitMs = 1;
#else
    typedef int KoSocket;
    // Longest receive wait; data, the peer's close, a caller giving the
    // reading back and DisConnect end it early.
    static constexpr int c_nRecvWaitMs = 1000;
#endif
    static constexpr KoSocket c_nInvalidSocket = static_cast<KoSocket>(-1);

    static bool CreateInstance(IKoRobotMemoryBlockPool* pPool, CKoRobotMovementTCPClient** ppClient);

    // Copies the framing settings; called before Connect.
    void SetRecvProtocol(const SKoProtocolInfo& sInfo);
    // True at once when a connection is already open. False when szIP is
    // not a dotted IPv4 address or the controller does not accept within
    // c_nConnectTimeOutMs.
    bool Connect(const char* szIP, unsigned int nPort, IKoTCPClientNotify* pNotify);
    // Ends the receive thread and closes the connection. Never call it from
    // the receive thread (from inside a notice).
    void DisConnect();
    // Whether a connection is open; stays true after it broke until DisConnect.
    bool IsConnect();
    bool SendData(unsigned char* pData, unsigned int nLen);

    // Whether a frame is a pushed report (it must reach the owner on the
    // receive thread).
    typedef std::function<bool(IKoRobotMemoryBlock* pFrame)> FnKoIsReport;
    // Reads the socket on the calling thread while no other thread does, so
    // that a caller waiting for its answer takes it from the socket itself
    // instead of being woken by the receive thread: frames that are not
    // reports go to the owner's OnReceiveData on this thread; reports are
    // handed to the receive thread, which delivers them in stream order. Ends
    // once fnDone holds, after nMaxMs, or when the connection closes or
    // fails (the receive thread then reports the loss), and gives the
    // reading back, waking the receive thread only when it waits for it or
    // has reports to deliver. False, with nothing read, when another thread
    // reads the socket or this platform's client cannot share the reading.
    // For its first nSpinUs microseconds it looks at the socket without
    // sleeping.
    bool ReadForAnswer(const std::function<bool()>& fnDone, const FnKoIsReport& fnIsReport, unsigned int nMaxMs,
                       unsigned int nSpinUs = 0);

private:
    CKoRobotMovementTCPClient();
    ~CKoRobotMovementTCPClient() override;
    CKoRobotMovementTCPClient(const CKoRobotMovementTCPClient&) = delete;
    CKoRobotMovementTCPClient& operator=(const CKoRobotMovementTCPClient&) = delete;

    bool _Init(IKoRobotMemoryBlockPool* pPool);
    // 0 sent, -2 null data, -3 the connection failed.
    int _OnSendData(unsigned char* pData, unsigned int nLen);
    void _OnRecvProcLoop(IKoRobotEvent* pStopEvent);
    void _ReportBroken();
    // The bounded connect: 0 connected, -1 otherwise.
    static int connect_timeout(KoSocket nSocket, const void* pAddress, unsigned int nAddressLength);

    // What one wait of the receive thread saw.
    enum EKoRecvWait
    {
        eKoRecvReady, // bytes, or the peer's close, to be read
        eKoRecvIdle,  // nothing yet: look at the stop request again
        eKoRecvBroken,
        eKoRecvStop, // nothing to wait on: end without a notice
    };

    // The platform's half, in the platform's own source file. The shared
    // core above keeps the locking, the cutter and the broken notice.
    bool _PlatformInit();
    void _PlatformRelease();
    // Parses the address, opens and connects the socket and prepares the
    // receive wait; on failure nothing is left open.
    bool _PlatformOpen(const char* szIP, unsigned int nPort, KoSocket& nSocket);
    // Makes a receive wait in progress end early.
    void _PlatformWakeRecv(KoSocket nSocket);
    // Frees what _PlatformOpen prepared for the receive wait.
    void _PlatformCloseRecvWait();
    static void _PlatformCloseSocket(KoSocket nSocket);
    // Sends all of the bytes by the deadline: 0 sent, -3 failed or late.
    static int _PlatformSendAll(KoSocket nSocket, const unsigned char* pData, unsigned int nLen,
                                std::chrono::steady_clock::time_point tDeadline);
    // Waits until the socket has bytes or its close to read (only for the
    // hand-back nudge when !bWatchSocket), or until the wait's bound. Sets
    // bPeerClosed when the peer's close was seen.
    EKoRecvWait _PlatformWaitRecv(KoSocket nSocket, bool& bPeerClosed, bool bWatchSocket);
    // Reads what has arrived, at most nSize bytes, without waiting: the
    // count, the cutter's c_nReadIdle when nothing is there, 0 when the peer
    // closed, -1 on failure.
    static int _PlatformReadSome(KoSocket nSocket, unsigned char* pBuffer, unsigned int nSize);
    // The same, waiting up to c_nLeadSliceMs for bytes: a reading caller's
    // read.
    static int _PlatformReadWait(KoSocket nSocket, unsigned char* pBuffer, unsigned int nSize);
    // Whether callers may read the socket themselves: on this platform and
    // with what _PlatformOpen prepared for it.
    bool _PlatformCanLead() const;
    // Ends the receive thread's current wait, without touching the socket.
    void _PlatformNudgeRecv();

    // Who reads the socket and runs the cutter right now.
    enum EKoReader
    {
        eKoReaderNone,
        eKoReaderRecvThread,
        eKoReaderCaller,
    };
    // Takes the reading for the receive thread, with the reports a caller
    // read meanwhile; false when a caller reads (the thread then waits for
    // the nudge) or a caller's reading failed (bFailed).
    bool _TakeReading(std::vector<IKoRobotMemoryBlock*>& vecReports, bool& bFailed);
    void _DropHandedReports();

    std::atomic<KoSocket> m_nSocket;
    IKoRobotThread* m_pRecvThread;
    IKoTCPClientNotify* m_pNotify;
    IKoRobotMemoryBlockPool* m_pPool;
    SKoProtocolInfo m_sProtocolInfo;
    // Locked around each whole send, and around closing the socket so that
    // no send runs on a descriptor that is being closed.
    std::mutex m_mutexSend;
#if defined(_WIN32)
    // Signals the socket's read and close events to the receive thread.
    void* m_hSocketEvent = nullptr;
    // Winsock was started by _Init and is cleaned up by the destructor.
    bool m_bWinsockStarted = false;
#endif
    std::atomic<bool> m_bClosing;
    // The reading: who holds it, whether the receive thread stepped aside
    // for a caller and waits for the nudge, the reports a caller read for
    // the receive thread, and whether a caller's reading found the stream
    // lost. DisConnect waits on the condition until no caller reads.
    std::mutex m_mutexReader;
    std::condition_variable m_cvReader;
    EKoReader m_eReader = eKoReaderNone;
    bool m_bRecvAside = false;
    bool m_bReadFailed = false;
    std::vector<IKoRobotMemoryBlock*> m_vecHanded;
#if !defined(_WIN32)
    // Nudges the receive thread's wait: a caller gave the reading back, or
    // DisConnect asks the thread to end.
    int m_nWakeFd = -1;
#endif
    // Longest single wait of a reading caller: Close and the caller's own
    // time-out are seen within it.
    static constexpr int c_nLeadSliceMs = 2;
    // Receive state; used by the receive thread only, reset at every call
    // of the receive job.
    CKoRobotMovementFrameCutter m_FrameCutter;
};
