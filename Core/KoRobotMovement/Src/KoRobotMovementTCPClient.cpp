#include "KoRobotMovementTCPClient.h"

#include "KoRobotMovementInnerUtils.h"

// The logic both platforms share: creation, connection bookkeeping, the send
// lock and the receive loop around the frame cutter. The socket calls are
// behind the _Platform hooks in the Linux and Windows source files.

CKoRobotMovementTCPClient::CKoRobotMovementTCPClient()
    : m_nSocket(c_nInvalidSocket),
      m_pRecvThread(nullptr),
      m_pNotify(nullptr),
      m_pPool(nullptr),
      m_sProtocolInfo(),
      m_bClosing(false),
      m_FrameCutter(nullptr)
{
}

CKoRobotMovementTCPClient::~CKoRobotMovementTCPClient()
{
    DisConnect();
    _PlatformCloseSocket(m_nSocket.exchange(c_nInvalidSocket));
    _PlatformCloseRecvWait();
    // A frame in progress and the stage hold blocks of the pool: give them
    // back first.
    m_FrameCutter.SetPool(nullptr);
    KoRefRelease(&m_pPool);
    _PlatformRelease();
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
    return _PlatformInit();
}

void CKoRobotMovementTCPClient::SetRecvProtocol(const SKoProtocolInfo& sInfo)
{
    m_sProtocolInfo = sInfo;
}

bool CKoRobotMovementTCPClient::Connect(const char* szIP, unsigned int nPort, IKoTCPClientNotify* pNotify)
{
    if (m_nSocket.load() != c_nInvalidSocket)
        return true;
    if (szIP == nullptr || nPort > 0xFFFF || !m_FrameCutter.SetProtocol(m_sProtocolInfo))
        return false;

    KoSocket nSocket = c_nInvalidSocket;
    if (!_PlatformOpen(szIP, nPort, nSocket))
        return false;

    m_bClosing.store(false);
    m_pNotify = pNotify;
    // A new stream starts at a frame boundary. Emptied here, before the
    // receive thread exists, and never at the thread's start: bytes the
    // thread has already cut must not depend on when it was scheduled.
    m_FrameCutter.Reset();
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
    if (m_nSocket.load() == c_nInvalidSocket)
        return;

    m_bClosing.store(true);
    _PlatformWakeRecv(m_nSocket.load());
    if (m_pRecvThread != nullptr)
    {
        m_pRecvThread->Stop();
        m_pRecvThread->Exit(2000);
        KoRefRelease(&m_pRecvThread);
    }
    m_FrameCutter.Reset();

    {
        std::lock_guard<CKoRobotSystemCallLock> lock(m_mutexSend);
        _PlatformCloseSocket(m_nSocket.exchange(c_nInvalidSocket));
    }
    _PlatformCloseRecvWait();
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
    {
        std::lock_guard<CKoRobotSystemCallLock> lock(m_mutexSend);
        const KoSocket nSocket = m_nSocket.load();
        if (nSocket == c_nInvalidSocket)
            return -3; // closed by DisConnect: nothing left to report

        const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(c_nSendTimeOutMs);
        nResult = _PlatformSendAll(nSocket, pData, nLen, tDeadline);
    }
    // Reported outside the lock: the owner's notice may send again.
    if (nResult == -3)
        _ReportBroken();
    return nResult;
}

void CKoRobotMovementTCPClient::_ReportBroken()
{
    if (m_pNotify != nullptr)
        m_pNotify->OnSocketBroken(eKoNotifySocketClientFailed);
}

// The receive path. One thread reads the socket: this one, the client's
// receive thread. It cuts every frame of each read in stream order and
// hands each to the owner before it reads again, so the owner (the
// transfer) runs every report callback here, in the order the frames
// arrived, and files each answer only after the reports that came before
// it have been delivered. Senders never read: each waits on its own
// request's alarm clock, which the filing of its answer (or a loss, or
// Stop) ends; a sender in a burst first watches its request's readable
// flag for a moment. Reports keep flowing while any answer is late. A
// waiting sender still takes its clock's locks for a moment each
// millisecond, and this thread takes them to file that answer and, under
// the request table's lock, to purge timed-out requests: a sender that
// loses its processor just then holds this thread up until it runs again.
void CKoRobotMovementTCPClient::_OnRecvProcLoop(IKoRobotEvent* pStopEvent)
{
    const KoSocket nSocket = m_nSocket.load();
    if (nSocket == c_nInvalidSocket)
        return;

    const CKoRobotMovementFrameCutter::FnKoReadSome fnRead = [nSocket](unsigned char* pBuffer,
                                                                        unsigned int nSize) -> int {
        return _PlatformReadSome(nSocket, pBuffer, nSize);
    };
    const CKoRobotMovementFrameCutter::FnKoFrame fnFrame = [this](IKoRobotMemoryBlock* pFrame) {
        if (m_pNotify != nullptr)
            m_pNotify->OnReceiveData(pFrame);
    };

    bool bWait = true;
    // Where the peer's close is signalled only once, the bytes the peer sent
    // before it are still read, then the loss is reported.
    bool bPeerClosed = false;
    for (;;)
    {
        if (pStopEvent == nullptr || pStopEvent->WaitEvent(0) || m_bClosing.load())
            return;
        if (bWait)
        {
            const EKoRecvWait eWait = _PlatformWaitRecv(nSocket, bPeerClosed);
            if (eWait == eKoRecvStop)
                return;
            if (eWait == eKoRecvBroken)
            {
                m_FrameCutter.Reset();
                if (!m_bClosing.load())
                    _ReportBroken();
                return;
            }
            if (eWait == eKoRecvIdle)
                continue;
        }
        // Everything that has arrived, in one read, cut whole.
        const CKoRobotMovementFrameCutter::EKoCutResult eResult = m_FrameCutter.Feed(fnRead, fnFrame);
        if (eResult == CKoRobotMovementFrameCutter::eKoCutBroken ||
            (bPeerClosed && eResult == CKoRobotMovementFrameCutter::eKoCutWait))
        {
            // The next call of the job starts afresh on what follows.
            m_FrameCutter.Reset();
            // A read that DisConnect ended is no loss of the connection.
            if (!m_bClosing.load())
                _ReportBroken();
            return;
        }
        bWait = eResult == CKoRobotMovementFrameCutter::eKoCutWait;
    }
}
