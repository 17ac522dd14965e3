#include "KoRobotMovementTCPClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// poll with its time-out kept across interruptions: EINTR is not a failure.
int _PollRetry(struct pollfd* pFds, nfds_t nCount, int nTimeOutMs)
{
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeOutMs);
    for (;;)
    {
        const int nResult = poll(pFds, nCount, nTimeOutMs);
        if (nResult >= 0 || errno != EINTR)
            return nResult;
        // Rounded up: a signal in the last millisecond must not end the wait
        // before its time.
        const auto tLeft = std::chrono::ceil<std::chrono::milliseconds>(tDeadline - std::chrono::steady_clock::now());
        nTimeOutMs = tLeft.count() > 0 ? static_cast<int>(tLeft.count()) : 0;
    }
}

void _CloseRetry(int nFd)
{
    // Linux releases the descriptor even when close reports EINTR: never
    // close it a second time.
    if (nFd >= 0)
        close(nFd);
}

} // namespace

bool CKoRobotMovementTCPClient::_PlatformInit()
{
    return true;
}

void CKoRobotMovementTCPClient::_PlatformRelease()
{
}

int CKoRobotMovementTCPClient::connect_timeout(KoSocket nSocket, const void* pAddress, unsigned int nAddressLength)
{
    const int nFlags = fcntl(nSocket, F_GETFL, 0);
    if (nFlags < 0 || fcntl(nSocket, F_SETFL, nFlags | O_NONBLOCK) < 0)
        return -1;

    int nResult = -1;
    if (connect(nSocket, static_cast<const struct sockaddr*>(pAddress), nAddressLength) == 0)
    {
        nResult = 0;
    }
    else if (errno == EINPROGRESS || errno == EINTR)
    {
        // An interrupted connect goes on in the background like one in progress.
        struct pollfd sPoll = {nSocket, POLLOUT, 0};
        if (_PollRetry(&sPoll, 1, c_nConnectTimeOutMs) > 0)
        {
            int nError = -1;
            socklen_t nLength = sizeof(nError);
            if (getsockopt(nSocket, SOL_SOCKET, SO_ERROR, &nError, &nLength) == 0 && nError == 0)
                nResult = 0;
        }
    }

    fcntl(nSocket, F_SETFL, nFlags);
    return nResult;
}

bool CKoRobotMovementTCPClient::_PlatformOpen(const char* szIP, unsigned int nPort, KoSocket& nSocket)
{
    struct sockaddr_in sAddress = {};
    sAddress.sin_family = AF_INET;
    sAddress.sin_port = htons(static_cast<uint16_t>(nPort));
    if (inet_pton(AF_INET, szIP, &sAddress.sin_addr) != 1)
        return false;

    const int nNew = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nNew == -1)
        return false;
    const int nRecvBuffer = 0x400000;
    setsockopt(nNew, SOL_SOCKET, SO_RCVBUF, &nRecvBuffer, sizeof(nRecvBuffer));
    const int nNoDelay = 1;
    setsockopt(nNew, IPPROTO_TCP, TCP_NODELAY, &nNoDelay, sizeof(nNoDelay));

    if (connect_timeout(nNew, &sAddress, sizeof(sAddress)) != 0)
    {
        _CloseRetry(nNew);
        return false;
    }

    // The receive thread waits in the read itself; the bound lets it look
    // at the stop request now and then even if no wake-up reached it.
    struct timeval sWait = {};
    sWait.tv_sec = c_nRecvWaitMs / 1000;
    sWait.tv_usec = (c_nRecvWaitMs % 1000) * 1000;
    setsockopt(nNew, SOL_SOCKET, SO_RCVTIMEO, &sWait, sizeof(sWait));
    nSocket = nNew;
    return true;
}

void CKoRobotMovementTCPClient::_PlatformWakeRecv(KoSocket nSocket)
{
    // Ends a read that waits on the socket at once (it returns 0, which the
    // loop, seeing the closing flag, takes for the end, not for a loss).
    // Only the receiving half: nothing is sent after DisConnect anyway.
    if (nSocket != c_nInvalidSocket)
        shutdown(nSocket, SHUT_RD);
}

void CKoRobotMovementTCPClient::_PlatformCloseRecvWait()
{
}

void CKoRobotMovementTCPClient::_PlatformCloseSocket(KoSocket nSocket)
{
    _CloseRetry(nSocket);
}

int CKoRobotMovementTCPClient::_PlatformSendAll(KoSocket nSocket, const unsigned char* pData, unsigned int nLen,
                                                std::chrono::steady_clock::time_point tDeadline)
{
    unsigned int nSent = 0;
    while (nSent < nLen)
    {
        // MSG_NOSIGNAL: a peer that closed gives EPIPE, not the signal that
        // would end the process. MSG_DONTWAIT: a full socket buffer is waited
        // for below, within the send's time budget.
        const ssize_t nCount = send(nSocket, pData + nSent, nLen - nSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (nCount > 0)
        {
            nSent += static_cast<unsigned int>(nCount);
            continue;
        }
        if (nCount < 0 && errno == EINTR)
            continue;
        if (nCount < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            const auto tLeft =
                std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - std::chrono::steady_clock::now());
            struct pollfd sPoll = {nSocket, POLLOUT, 0};
            if (tLeft.count() > 0 && _PollRetry(&sPoll, 1, static_cast<int>(tLeft.count())) > 0 &&
                (sPoll.revents & POLLOUT) != 0)
                continue;
        }
        return -3;
    }
    return 0;
}

CKoRobotMovementTCPClient::EKoRecvWait CKoRobotMovementTCPClient::_PlatformWaitRecv(KoSocket /*nSocket*/,
                                                                                    bool& /*bPeerClosed*/)
{
    // The read waits by itself (SO_RCVTIMEO bounds it, DisConnect's shutdown
    // ends it): a poll before it would be a second system call per wake-up.
    return eKoRecvReady;
}

int CKoRobotMovementTCPClient::_PlatformReadSome(KoSocket nSocket, unsigned char* pBuffer, unsigned int nSize)
{
    for (;;)
    {
        const ssize_t nCount = recv(nSocket, pBuffer, nSize, 0);
        if (nCount >= 0)
            return static_cast<int>(nCount);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return CKoRobotMovementFrameCutter::c_nReadIdle; // the wait's bound passed
        return -1;
    }
}
