#include "KoRobotMovementTCPClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "KoRobotMovementInnerUtils.h"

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
        const auto tLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - std::chrono::steady_clock::now());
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

CKoRobotMovementTCPClient::CKoRobotMovementTCPClient()
    : m_nSocket(-1),
      m_pRecvThread(nullptr),
      m_pNotify(nullptr),
      m_pPool(nullptr),
      m_sProtocolInfo(),
      m_nWakeFd(-1),
      m_bClosing(false),
      m_FrameCutter(nullptr)
{
}

CKoRobotMovementTCPClient::~CKoRobotMovementTCPClient()
{
    DisConnect();
    const int nSocket = m_nSocket.exchange(-1);
    _CloseRetry(nSocket);
    // A frame in progress holds a block of the pool: give it back first.
    m_FrameCutter.Reset();
    KoRefRelease(&m_pPool);
}

bool CKoRobotMovementTCPClient::CreateInstance(IKoRobotMemoryBlockPool* pPool, CKoRobotMovementTCPClient** ppClient)
{
    if (ppClient == nullptr)
        return false;
    *ppClient = nullptr;
    CKoRobotMovementTCPClient* pClient = KO_NEW CKoRobotMovementTCPClient();
    if (pClient == nullptr)
        return false;
    if (!pClient->_Init(pPool))
    {
        KoRefRelease(&pClient);
        return false;
    }
    *ppClient = pClient;
    return true;
}

bool CKoRobotMovementTCPClient::_Init(IKoRobotMemoryBlockPool* pPool)
{
    if (pPool == nullptr)
        return false;
    m_pPool = pPool;
    KoRefAdd(m_pPool);
    m_FrameCutter.SetPool(m_pPool);
    KoRobotMovementInnerUtils::GetDefaultProtocolInfo(m_sProtocolInfo);
    return m_FrameCutter.SetProtocol(m_sProtocolInfo);
}

void CKoRobotMovementTCPClient::SetRecvProtocol(const SKoProtocolInfo& sInfo)
{
    m_sProtocolInfo = sInfo;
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

bool CKoRobotMovementTCPClient::Connect(const char* szIP, unsigned int nPort, IKoTCPClientNotify* pNotify)
{
    if (m_nSocket.load() != -1)
        return true;
    if (szIP == nullptr || nPort > 0xFFFF || !m_FrameCutter.SetProtocol(m_sProtocolInfo))
        return false;

    struct sockaddr_in sAddress = {};
    sAddress.sin_family = AF_INET;
    sAddress.sin_port = htons(static_cast<uint16_t>(nPort));
    if (inet_pton(AF_INET, szIP, &sAddress.sin_addr) != 1)
        return false;

    const int nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nSocket == -1)
        return false;
    const int nRecvBuffer = 0x400000;
    setsockopt(nSocket, SOL_SOCKET, SO_RCVBUF, &nRecvBuffer, sizeof(nRecvBuffer));
    const int nNoDelay = 1;
    setsockopt(nSocket, IPPROTO_TCP, TCP_NODELAY, &nNoDelay, sizeof(nNoDelay));

    if (connect_timeout(nSocket, &sAddress, sizeof(sAddress)) != 0)
    {
        _CloseRetry(nSocket);
        return false;
    }

    m_nWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_bClosing.store(false);
    m_pNotify = pNotify;
    m_nSocket.store(nSocket);

    if (!KoCreateRobotThread(&m_pRecvThread))
        return false; // the owner releases the client, which closes the socket
    if (!m_pRecvThread->SetWorkJob([this](IKoRobotEvent* pStopEvent) { _OnRecvProcLoop(pStopEvent); }) ||
        !m_pRecvThread->Run())
    {
        KoRefRelease(&m_pRecvThread);
        return false;
    }
    return true;
}

void CKoRobotMovementTCPClient::DisConnect()
{
    if (m_nSocket.load() == -1)
        return;

    m_bClosing.store(true);
    if (m_nWakeFd != -1)
    {
        const uint64_t nOne = 1;
        ssize_t nWritten;
        do
            nWritten = write(m_nWakeFd, &nOne, sizeof(nOne));
        while (nWritten < 0 && errno == EINTR);
    }
    if (m_pRecvThread != nullptr)
    {
        m_pRecvThread->Stop();
        m_pRecvThread->Exit(2000);
        KoRefRelease(&m_pRecvThread);
    }
    m_FrameCutter.Reset();

    {
        std::lock_guard<std::mutex> lock(m_mutexSend);
        const int nSocket = m_nSocket.exchange(-1);
        _CloseRetry(nSocket);
    }
    _CloseRetry(m_nWakeFd);
    m_nWakeFd = -1;
}

bool CKoRobotMovementTCPClient::IsConnect()
{
    return m_nSocket.load() != -1;
}

bool CKoRobotMovementTCPClient::SendData(unsigned char* pData, unsigned int nLen)
{
    if (m_nSocket.load() == -1)
        return false;
    if (pData == nullptr || nLen == 0)
        return true;
    return _OnSendData(pData, nLen) == 0;
}

int CKoRobotMovementTCPClient::_OnSendData(unsigned char* pData, unsigned int nLen)
{
    if (nLen == 0)
        return 0;
    if (pData == nullptr)
        return -2;

    int nResult = 0;
    bool bReport = false;
    {
        std::lock_guard<std::mutex> lock(m_mutexSend);
        const int nSocket = m_nSocket.load();
        if (nSocket == -1)
            return -3; // closed by DisConnect: nothing left to report

        const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(c_nSendTimeOutMs);
        unsigned int nSent = 0;
        while (nSent < nLen)
        {
            // MSG_NOSIGNAL: a peer that closed gives EPIPE, not the signal
            // that would end the process. MSG_DONTWAIT: a full socket buffer
            // is waited for below, within the send's time budget.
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
                const auto tLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
                    tDeadline - std::chrono::steady_clock::now());
                struct pollfd sPoll = {nSocket, POLLOUT, 0};
                if (tLeft.count() > 0 && _PollRetry(&sPoll, 1, static_cast<int>(tLeft.count())) > 0 &&
                    (sPoll.revents & POLLOUT) != 0)
                    continue;
            }
            nResult = -3;
            break;
        }
        bReport = nResult == -3;
    }
    if (bReport)
        _ReportBroken();
    return nResult;
}

void CKoRobotMovementTCPClient::_ReportBroken()
{
    if (m_pNotify != nullptr)
        m_pNotify->OnSocketBroken(eKoNotifySocketClientFailed);
}

void CKoRobotMovementTCPClient::_OnRecvProcLoop(IKoRobotEvent* pStopEvent)
{
    const int nSocket = m_nSocket.load();
    if (nSocket == -1)
        return;
    // State of one call: a partial frame of an earlier call is not resumed.
    m_FrameCutter.Reset();

    const CKoRobotMovementFrameCutter::FnKoAvailable fnAvailable = [nSocket]() -> int {
        int nAvailable = 0;
        if (ioctl(nSocket, FIONREAD, &nAvailable) < 0)
            return -1;
        return nAvailable;
    };
    const CKoRobotMovementFrameCutter::FnKoRead fnRead = [nSocket](unsigned char* pBuffer, unsigned int nSize) -> int {
        for (;;)
        {
            const ssize_t nCount = recv(nSocket, pBuffer, nSize, 0);
            if (nCount < 0 && errno == EINTR)
                continue;
            return static_cast<int>(nCount);
        }
    };
    const CKoRobotMovementFrameCutter::FnKoFrame fnFrame = [this](IKoRobotMemoryBlock* pFrame) {
        if (m_pNotify != nullptr)
            m_pNotify->OnReceiveData(pFrame);
    };

    bool bWait = true;
    for (;;)
    {
        if (pStopEvent == nullptr || pStopEvent->WaitEvent(0) || m_bClosing.load())
            return;
        if (bWait)
        {
            struct pollfd sPoll[2] = {{nSocket, POLLIN, 0}, {m_nWakeFd, POLLIN, 0}};
            const int nReady = _PollRetry(sPoll, m_nWakeFd != -1 ? 2 : 1, c_nRecvWaitMs);
            if (nReady < 0)
            {
                _ReportBroken();
                return;
            }
            if (nReady == 0 || sPoll[1].revents != 0)
                continue; // a time-out, or DisConnect: seen at the top
            if ((sPoll[0].revents & POLLNVAL) != 0)
            {
                _ReportBroken();
                return;
            }
            if ((sPoll[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
        }
        const CKoRobotMovementFrameCutter::EKoCutResult eResult = m_FrameCutter.Pump(fnAvailable, fnRead, fnFrame);
        if (eResult == CKoRobotMovementFrameCutter::eKoCutBroken)
        {
            m_FrameCutter.Reset();
            _ReportBroken();
            return;
        }
        bWait = eResult == CKoRobotMovementFrameCutter::eKoCutWait;
    }
}
