#include "KoRobotMovementTCPClient.h"

#include <chrono>

#include <winsock2.h>
#include <ws2tcpip.h>

#include "KoRobotMovementInnerUtils.h"

namespace
{

void _CloseSocket(SOCKET nSocket)
{
    if (nSocket != INVALID_SOCKET)
        closesocket(nSocket);
}

// Waits up to nTimeOutMs for the socket to take more bytes: 1 writable,
// 0 time-out, -1 failure.
int _WaitWritable(SOCKET nSocket, int nTimeOutMs)
{
    fd_set sWrite;
    fd_set sError;
    FD_ZERO(&sWrite);
    FD_ZERO(&sError);
    FD_SET(nSocket, &sWrite);
    FD_SET(nSocket, &sError);
    timeval sTimeOut;
    sTimeOut.tv_sec = nTimeOutMs / 1000;
    sTimeOut.tv_usec = (nTimeOutMs % 1000) * 1000;
    const int nResult = select(0, nullptr, &sWrite, &sError, &sTimeOut);
    if (nResult < 0 || FD_ISSET(nSocket, &sError))
        return -1;
    return nResult > 0 && FD_ISSET(nSocket, &sWrite) ? 1 : 0;
}

} // namespace

CKoRobotMovementTCPClient::CKoRobotMovementTCPClient()
    : m_nSocket(c_nInvalidSocket),
      m_pRecvThread(nullptr),
      m_pNotify(nullptr),
      m_pPool(nullptr),
      m_sProtocolInfo(),
      m_hSocketEvent(nullptr),
      m_bWinsockStarted(false),
      m_bClosing(false),
      m_FrameCutter(nullptr)
{
}

CKoRobotMovementTCPClient::~CKoRobotMovementTCPClient()
{
    DisConnect();
    _CloseSocket(static_cast<SOCKET>(m_nSocket.exchange(c_nInvalidSocket)));
    if (m_hSocketEvent != nullptr)
    {
        WSACloseEvent(static_cast<WSAEVENT>(m_hSocketEvent));
        m_hSocketEvent = nullptr;
    }
    // A frame in progress holds a block of the pool: give it back first.
    m_FrameCutter.Reset();
    KoRefRelease(&m_pPool);
    if (m_bWinsockStarted)
        WSACleanup();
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
    if (!m_FrameCutter.SetProtocol(m_sProtocolInfo))
        return false;
    WSADATA sData;
    if (WSAStartup(MAKEWORD(2, 2), &sData) != 0)
        return false;
    m_bWinsockStarted = true;
    return true;
}

void CKoRobotMovementTCPClient::SetRecvProtocol(const SKoProtocolInfo& sInfo)
{
    m_sProtocolInfo = sInfo;
}

int CKoRobotMovementTCPClient::connect_timeout(KoSocket nSocket, const void* pAddress, unsigned int nAddressLength)
{
    const SOCKET hSocket = static_cast<SOCKET>(nSocket);
    u_long nNonBlocking = 1;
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
            if (getsockopt(hSocket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&nError), &nLength) == 0 &&
                nError == 0)
                nResult = 0;
        }
    }

    u_long nBlocking = 0;
    ioctlsocket(hSocket, FIONBIO, &nBlocking);
    return nResult;
}

bool CKoRobotMovementTCPClient::Connect(const char* szIP, unsigned int nPort, IKoTCPClientNotify* pNotify)
{
    if (m_nSocket.load() != c_nInvalidSocket)
        return true;
    if (szIP == nullptr || nPort > 0xFFFF || !m_FrameCutter.SetProtocol(m_sProtocolInfo))
        return false;

    sockaddr_in sAddress = {};
    sAddress.sin_family = AF_INET;
    sAddress.sin_port = htons(static_cast<u_short>(nPort));
    if (inet_pton(AF_INET, szIP, &sAddress.sin_addr) != 1)
        return false;

    const SOCKET hSocket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (hSocket == INVALID_SOCKET)
        return false;
    const int nRecvBuffer = 0x400000;
    setsockopt(hSocket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&nRecvBuffer), sizeof(nRecvBuffer));
    const int nNoDelay = 1;
    setsockopt(hSocket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nNoDelay), sizeof(nNoDelay));

    if (connect_timeout(hSocket, &sAddress, sizeof(sAddress)) != 0)
    {
        _CloseSocket(hSocket);
        return false;
    }

    // Selecting events puts the socket in non-blocking mode: sends wait for
    // room themselves.
    WSAEVENT hEvent = WSACreateEvent();
    if (hEvent == WSA_INVALID_EVENT || WSAEventSelect(hSocket, hEvent, FD_READ | FD_CLOSE) != 0)
    {
        if (hEvent != WSA_INVALID_EVENT)
            WSACloseEvent(hEvent);
        _CloseSocket(hSocket);
        return false;
    }

    m_hSocketEvent = hEvent;
    m_bClosing.store(false);
    m_pNotify = pNotify;
    m_nSocket.store(hSocket);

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
    if (m_nSocket.load() == c_nInvalidSocket)
        return;

    m_bClosing.store(true);
    if (m_pRecvThread != nullptr)
    {
        m_pRecvThread->Stop();
        m_pRecvThread->Exit(2000);
        KoRefRelease(&m_pRecvThread);
    }
    m_FrameCutter.Reset();

    {
        std::lock_guard<std::mutex> lock(m_mutexSend);
        _CloseSocket(static_cast<SOCKET>(m_nSocket.exchange(c_nInvalidSocket)));
    }
    if (m_hSocketEvent != nullptr)
    {
        WSACloseEvent(static_cast<WSAEVENT>(m_hSocketEvent));
        m_hSocketEvent = nullptr;
    }
}

bool CKoRobotMovementTCPClient::IsConnect()
{
    return m_nSocket.load() != c_nInvalidSocket;
}

bool CKoRobotMovementTCPClient::SendData(unsigned char* pData, unsigned int nLen)
{
    if (m_nSocket.load() == c_nInvalidSocket)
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
        const SOCKET hSocket = static_cast<SOCKET>(m_nSocket.load());
        if (hSocket == INVALID_SOCKET)
            return -3; // closed by DisConnect: nothing left to report

        const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(c_nSendTimeOutMs);
        unsigned int nSent = 0;
        while (nSent < nLen)
        {
            const auto tLeft =
                std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - std::chrono::steady_clock::now());
            if (tLeft.count() <= 0 || _WaitWritable(hSocket, static_cast<int>(tLeft.count())) <= 0)
            {
                nResult = -3;
                break;
            }
            const int nCount = send(hSocket, reinterpret_cast<const char*>(pData + nSent),
                                    static_cast<int>(nLen - nSent), 0);
            if (nCount > 0)
            {
                nSent += static_cast<unsigned int>(nCount);
                continue;
            }
            if (nCount < 0 && WSAGetLastError() == WSAEWOULDBLOCK)
                continue;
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
    const SOCKET hSocket = static_cast<SOCKET>(m_nSocket.load());
    const WSAEVENT hEvent = static_cast<WSAEVENT>(m_hSocketEvent);
    if (hSocket == INVALID_SOCKET || hEvent == nullptr)
        return;
    // State of one call: a partial frame of an earlier call is not resumed.
    m_FrameCutter.Reset();

    const CKoRobotMovementFrameCutter::FnKoAvailable fnAvailable = [hSocket]() -> int {
        u_long nAvailable = 0;
        if (ioctlsocket(hSocket, FIONREAD, &nAvailable) != 0)
            return -1;
        return nAvailable > 0x7FFFFFFFul ? 0x7FFFFFFF : static_cast<int>(nAvailable);
    };
    const CKoRobotMovementFrameCutter::FnKoRead fnRead = [hSocket](unsigned char* pBuffer, unsigned int nSize) -> int {
        return recv(hSocket, reinterpret_cast<char*>(pBuffer), static_cast<int>(nSize), 0);
    };
    const CKoRobotMovementFrameCutter::FnKoFrame fnFrame = [this](IKoRobotMemoryBlock* pFrame) {
        if (m_pNotify != nullptr)
            m_pNotify->OnReceiveData(pFrame);
    };

    bool bWait = true;
    // The close event is signalled once: the bytes the peer sent before it
    // are still read, then the loss is reported.
    bool bPeerClosed = false;
    for (;;)
    {
        if (pStopEvent == nullptr || pStopEvent->WaitEvent(0) || m_bClosing.load())
            return;
        if (bWait)
        {
            const DWORD nWait = WSAWaitForMultipleEvents(1, &hEvent, FALSE, c_nRecvWaitMs, FALSE);
            if (nWait == WSA_WAIT_FAILED)
            {
                _ReportBroken();
                return;
            }
            if (nWait == WSA_WAIT_TIMEOUT)
                continue;
            WSANETWORKEVENTS sEvents = {};
            if (WSAEnumNetworkEvents(hSocket, hEvent, &sEvents) != 0)
                continue;
            if ((sEvents.lNetworkEvents & FD_CLOSE) != 0)
                bPeerClosed = true;
            if ((sEvents.lNetworkEvents & (FD_READ | FD_CLOSE)) == 0)
                continue;
        }
        const CKoRobotMovementFrameCutter::EKoCutResult eResult = m_FrameCutter.Pump(fnAvailable, fnRead, fnFrame);
        if (eResult == CKoRobotMovementFrameCutter::eKoCutBroken ||
            (bPeerClosed && eResult == CKoRobotMovementFrameCutter::eKoCutWait))
        {
            m_FrameCutter.Reset();
            _ReportBroken();
            return;
        }
        bWait = eResult == CKoRobotMovementFrameCutter::eKoCutWait;
    }
}
