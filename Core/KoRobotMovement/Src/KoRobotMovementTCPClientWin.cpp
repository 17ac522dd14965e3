/*
 * Windows half of the TCP client: it starts and stops Winsock, runs a bounded non-blocking
 * connect, and ties an event object to the socket's read and close events so that the receive
 * thread can wait on it. Selecting those events leaves the socket non-blocking, so each send waits
 * with select for room up to a deadline, and each read returns c_nReadIdle instead of blocking.
 * The event handle links the calls: _PlatformOpen sets it, _PlatformWaitRecv waits on it, and once
 * _PlatformCloseRecvWait has cleared it, the wait answers eKoRecvStop.
 */
#include "KoRobotMovementTCPClient.h"

#include <chrono>

#include <winsock2.h>
#include <ws2tcpip.h>

namespace
{

// Waits up to nTimeOutMs for the socket to take more bytes: 1 writable,
// 0 time-out, -1 failure.
int _WaitWritable(SOCKET nSocket, int nTimeOutMs)
{
    // Both sets hold only this socket, and Winsock ignores select's first argument, so 0 is
    // passed.
    fd_set sWrite;
    fd_set sError;
    FD_ZERO(&sWrite);
    FD_ZERO(&sError);
    FD_SET(nSocket, &sWrite);
    FD_SET(nSocket, &sError);
    timeval sTimeOut;
    // The budget is split into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
    sTimeOut.tv_sec = nTimeOutMs / 1000;
    sTimeOut.tv_usec = (nTimeOutMs % 1000) * 1000;
    const int nResult = select(0, nullptr, &sWrite, &sError, &sTimeOut);
    // Winsock reports a failed non-blocking connect through the error set, so a refused connect
    // gives -1 even if the socket also looks writable.
    if (nResult < 0 || FD_ISSET(nSocket, &sError))
        return -1;
    return nResult > 0 && FD_ISSET(nSocket, &sWrite) ? 1 : 0;
}

} // namespace

bool CKoRobotMovementTCPClient::_PlatformInit()
{
    WSADATA sData;
    // Asks for Winsock 2.2; the flag records success so that WSACleanup is only ever paired with a
    // successful start.
    if (WSAStartup(MAKEWORD(2, 2), &sData) != 0)
        return false;
    m_bWinsockStarted = true;
    return true;
}

void CKoRobotMovementTCPClient::_PlatformRelease()
{
    // Winsock was started by _Init and is cleaned up by the destructor.
    if (m_bWinsockStarted)
        WSACleanup();
    // Cleared so that a second release does not call WSACleanup again.
    m_bWinsockStarted = false;
}

int CKoRobotMovementTCPClient::connect_timeout(KoSocket nSocket, const void* pAddress, unsigned int nAddressLength)
{
    const SOCKET hSocket = static_cast<SOCKET>(nSocket);
    u_long nNonBlocking = 1;
    // Non-blocking, so connect returns at once and the wait below bounds it by
    // c_nConnectTimeOutMs.
    if (ioctlsocket(hSocket, FIONBIO, &nNonBlocking) != 0)
        return -1;

    int nResult = -1;
    if (connect(hSocket, static_cast<const sockaddr*>(pAddress), static_cast<int>(nAddressLength)) == 0)
    {
        nResult = 0;
    }
    else if (WSAGetLastError() == WSAEWOULDBLOCK)
    {
        if (_WaitWritable(hSocket, c_nConnectTimeOutMs) > 0)
        {
            int nError = -1;
            int nLength = sizeof(nError);
            // Being writable does not prove success: SO_ERROR holds the connect's outcome, and
            // only 0 counts as connected.
            if (getsockopt(hSocket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&nError), &nLength) == 0 &&
                nError == 0)
                nResult = 0;
        }
    }

    // Blocking again whether or not the connect succeeded; WSAEventSelect in _PlatformOpen later
    // makes the socket non-blocking once more.
    u_long nBlocking = 0;
    ioctlsocket(hSocket, FIONBIO, &nBlocking);
    return nResult;
}

bool CKoRobotMovementTCPClient::_PlatformOpen(const char* szIP, unsigned int nPort, KoSocket& nSocket)
{
    sockaddr_in sAddress = {};
    sAddress.sin_family = AF_INET;
    sAddress.sin_port = htons(static_cast<u_short>(nPort));
    // A host name or an IPv6 text fails here, before any socket exists.
    if (inet_pton(AF_INET, szIP, &sAddress.sin_addr) != 1)
        return false;

    const SOCKET hSocket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (hSocket == INVALID_SOCKET)
        return false;
    const int nRecvBuffer = 0x400000;
    setsockopt(hSocket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&nRecvBuffer), sizeof(nRecvBuffer));
    // TCP_NODELAY sends each small frame at once instead of holding it back to join later bytes.
    const int nNoDelay = 1;
    setsockopt(hSocket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nNoDelay), sizeof(nNoDelay));

    if (connect_timeout(hSocket, &sAddress, sizeof(sAddress)) != 0)
    {
        _PlatformCloseSocket(hSocket);
        return false;
    }

    // Selecting events puts the socket in non-blocking mode: sends wait for
    // room themselves.
    WSAEVENT hEvent = WSACreateEvent();
    // On either failure both the event and the socket are undone, so the caller gets false with
    // nothing open.
    if (hEvent == WSA_INVALID_EVENT || WSAEventSelect(hSocket, hEvent, FD_READ | FD_CLOSE) != 0)
    {
        if (hEvent != WSA_INVALID_EVENT)
            WSACloseEvent(hEvent);
        _PlatformCloseSocket(hSocket);
        return false;
    }

    // The handle is stored only after both steps succeeded.
    m_hSocketEvent = hEvent;
    nSocket = hSocket;
    return true;
}

void CKoRobotMovementTCPClient::_PlatformWakeRecv(KoSocket /*nSocket*/)
{
    // Nothing to signal: the receive wait is short enough to see the stop
    // request between two waits.
}

void CKoRobotMovementTCPClient::_PlatformCloseRecvWait()
{
    if (m_hSocketEvent != nullptr)
    {
        // Setting it to nullptr makes a second call do nothing, and makes later waits end with
        // eKoRecvStop.
        WSACloseEvent(static_cast<WSAEVENT>(m_hSocketEvent));
        m_hSocketEvent = nullptr;
    }
}

void CKoRobotMovementTCPClient::_PlatformCloseSocket(KoSocket nSocket)
{
    // A socket that was never opened is skipped.
    if (static_cast<SOCKET>(nSocket) != INVALID_SOCKET)
        closesocket(static_cast<SOCKET>(nSocket));
}

int CKoRobotMovementTCPClient::_PlatformSendAll(KoSocket nSocket, const unsigned char* pData, unsigned int nLen,
                                                std::chrono::steady_clock::time_point tDeadline)
{
    const SOCKET hSocket = static_cast<SOCKET>(nSocket);
    unsigned int nSent = 0;
    while (nSent < nLen)
    {
        // The remaining budget is recomputed on each turn. With a 1000 ms budget, if 998 ms have
        // passed, the next wait gets 2 ms.
        const auto tLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - std::chrono::steady_clock::now());
        // Waiting before each send means a full buffer is waited on, not retried in a spin. A
        // time-out, an error, or a spent budget ends the send with -3.
        if (tLeft.count() <= 0 || _WaitWritable(hSocket, static_cast<int>(tLeft.count())) <= 0)
            return -3;
        const int nCount =
            send(hSocket, reinterpret_cast<const char*>(pData + nSent), static_cast<int>(nLen - nSent), 0);
        if (nCount > 0)
        {
            nSent += static_cast<unsigned int>(nCount);
            continue;
        }
        // Room can vanish between select and send; the loop goes back to waiting, still bound by
        // the deadline.
        if (nCount < 0 && WSAGetLastError() == WSAEWOULDBLOCK)
            continue;
        return -3;
    }
    return 0;
}

CKoRobotMovementTCPClient::EKoRecvWait CKoRobotMovementTCPClient::_PlatformWaitRecv(KoSocket nSocket,
                                                                                    bool& bPeerClosed)
{
    const SOCKET hSocket = static_cast<SOCKET>(nSocket);
    const WSAEVENT hEvent = static_cast<WSAEVENT>(m_hSocketEvent);
    // A null handle means the receive wait was already freed: the loop ends without a broken
    // notice.
    if (hEvent == nullptr)
        return eKoRecvStop;
    const DWORD nWait = WSAWaitForMultipleEvents(1, &hEvent, FALSE, c_nRecvWaitMs, FALSE);
    if (nWait == WSA_WAIT_FAILED)
        return eKoRecvBroken;
    if (nWait == WSA_WAIT_TIMEOUT)
        return eKoRecvIdle;
    WSANETWORKEVENTS sEvents = {};
    // WSAEnumNetworkEvents also resets the event; if it fails, the turn counts as idle and the
    // loop simply waits again.
    if (WSAEnumNetworkEvents(hSocket, hEvent, &sEvents) != 0)
        return eKoRecvIdle;
    // The close event is signalled once: it is remembered for the loop.
    if ((sEvents.lNetworkEvents & FD_CLOSE) != 0)
        bPeerClosed = true;
    if ((sEvents.lNetworkEvents & (FD_READ | FD_CLOSE)) == 0)
        return eKoRecvIdle;
    // A close with no bytes left still counts as ready, so the read that follows returns 0 and the
    // loop sees the peer's close.
    return eKoRecvReady;
}

int CKoRobotMovementTCPClient::_PlatformReadSome(KoSocket nSocket, unsigned char* pBuffer, unsigned int nSize)
{
    // The socket does not block (WSAEventSelect): a read with nothing there
    // ends at once, and the event wait above is the wait.
    const int nCount = recv(static_cast<SOCKET>(nSocket), reinterpret_cast<char*>(pBuffer),
                            static_cast<int>(nSize > 0x7FFFFFFFu ? 0x7FFFFFFFu : nSize), 0);
    // 0 is the peer's orderly close; a positive value is a byte count.
    if (nCount >= 0)
        return nCount;
    const int nError = WSAGetLastError();
    // An interrupted call is treated like an empty read, so the loop just waits again.
    if (nError == WSAEWOULDBLOCK || nError == WSAEINTR)
        return CKoRobotMovementFrameCutter::c_nReadIdle;
    return -1;
}
