#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "IKoRobotMemoryBlock.h"
#include "IKoRobotMovementTCPTransferCallBack.h"
#include "IKoRobotThread.h"
#include "IKoUnknown.h"
#include "KoRobotLock.h"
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
// whole frames sent under a lock. The receive thread is the only reader of
// the socket (see _OnRecvProcLoop). A reconnect replaces the whole client.
// The socket calls live in the platform's own source file.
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
    // Longest receive wait; data, the peer's close and DisConnect end it
    // early. The wait is the read itself: one system call per wake-up.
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
    // Waits until the socket has bytes or its close to read, or until the
    // wait's bound. Sets bPeerClosed when the peer's close was seen. Where
    // the read below waits by itself this returns eKoRecvReady without a
    // system call.
    EKoRecvWait _PlatformWaitRecv(KoSocket nSocket, bool& bPeerClosed);
    // Reads what has arrived, at most nSize bytes: the count, the cutter's
    // c_nReadIdle when nothing came within the wait, 0 when the peer
    // closed, -1 on failure.
    static int _PlatformReadSome(KoSocket nSocket, unsigned char* pBuffer, unsigned int nSize);

    std::atomic<KoSocket> m_nSocket;
    IKoRobotThread* m_pRecvThread;
    IKoTCPClientNotify* m_pNotify;
    IKoRobotMemoryBlockPool* m_pPool;
    SKoProtocolInfo m_sProtocolInfo;
    // Locked around each whole send, and around closing the socket so that
    // no send runs on a descriptor that is being closed.
    CKoRobotSystemCallLock m_mutexSend;
#if defined(_WIN32)
    // Signals the socket's read and close events to the receive thread.
    void* m_hSocketEvent = nullptr;
    // Winsock was started by _Init and is cleaned up by the destructor.
    bool m_bWinsockStarted = false;
#endif
    std::atomic<bool> m_bClosing;
    // Receive state: the receive thread's alone while it runs; emptied by
    // Connect before the thread starts, after a loss and by DisConnect.
    CKoRobotMovementFrameCutter m_FrameCutter;
};
