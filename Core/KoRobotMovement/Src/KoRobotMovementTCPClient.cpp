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
    {
        // A caller reading the socket sees the close within its wait; the
        // socket is not closed under its read.
        std::unique_lock<std::mutex> lock(m_mutexReader);
        m_cvReader.wait(lock, [this]() { return m_eReader != eKoReaderCaller; });
    }
    if (m_pRecvThread != nullptr)
    {
        m_pRecvThread->Stop();
        m_pRecvThread->Exit(2000);
        KoRefRelease(&m_pRecvThread);
    }
    m_FrameCutter.Reset();
    _DropHandedReports();

    {
        std::lock_guard<std::mutex> lock(m_mutexSend);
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
        std::lock_guard<std::mutex> lock(m_mutexSend);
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

void CKoRobotMovementTCPClient::_DropHandedReports()
{
    std::vector<IKoRobotMemoryBlock*> vecReports;
    {
        std::lock_guard<std::mutex> lock(m_mutexReader);
        vecReports.swap(m_vecHanded);
    }
    for (IKoRobotMemoryBlock*& pReport : vecReports)
        KoRefRelease(&pReport);
}

bool CKoRobotMovementTCPClient::_TakeReading(std::vector<IKoRobotMemoryBlock*>& vecReports, bool& bFailed)
{
    std::lock_guard<std::mutex> lock(m_mutexReader);
    if (m_eReader == eKoReaderCaller)
    {
        // Decided under the lock the caller gives the reading back under:
        // the caller nudges the thread once it is done.
        m_bRecvAside = true;
        return false;
    }
    m_eReader = eKoReaderRecvThread;
    m_bRecvAside = false;
    bFailed = m_bReadFailed;
    vecReports.swap(m_vecHanded);
    return true;
}

bool CKoRobotMovementTCPClient::ReadForAnswer(const std::function<bool()>& fnDone, const FnKoIsReport& fnIsReport,
                                              unsigned int nMaxMs, unsigned int nSpinUs)
{
    if (!_PlatformCanLead() || !fnDone || !fnIsReport)
        return false;
    const KoSocket nSocket = m_nSocket.load();
    if (nSocket == c_nInvalidSocket)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_mutexReader);
        if (m_eReader != eKoReaderNone || m_bReadFailed || m_bClosing.load())
            return false;
        m_eReader = eKoReaderCaller;
    }

    // A local controller answers within tens of microseconds, and a thread
    // that sleeps in the read pays a wake-up longer than that: the caller
    // first looks at the socket without sleeping for nSpinUs, then sleeps in
    // the read.
    const auto tStart = std::chrono::steady_clock::now();
    const auto tSpinEnd = tStart + std::chrono::microseconds(nSpinUs);
    bool bSpin = nSpinUs != 0;
    const CKoRobotMovementFrameCutter::FnKoReadSome fnRead = [&](unsigned char* pBuffer, unsigned int nSize) -> int {
        if (!bSpin)
            return _PlatformReadWait(nSocket, pBuffer, nSize);
        const int nRead = _PlatformReadSome(nSocket, pBuffer, nSize);
        if (nRead == CKoRobotMovementFrameCutter::c_nReadIdle)
        {
            // A short pause between looks keeps the system calls few.
            for (int i = 0; i < 256; ++i)
            {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
            if (std::chrono::steady_clock::now() >= tSpinEnd)
                bSpin = false;
        }
        return nRead;
    };
    const CKoRobotMovementFrameCutter::FnKoFrame fnFrame = [&](IKoRobotMemoryBlock* pFrame) {
        if (!fnIsReport(pFrame))
        {
            if (m_pNotify != nullptr)
                m_pNotify->OnReceiveData(pFrame);
            return;
        }
        // Reports run on the receive thread, after those it read before.
        pFrame->AddRef();
        std::lock_guard<std::mutex> lock(m_mutexReader);
        try
        {
            m_vecHanded.push_back(pFrame);
        }
        catch (const std::bad_alloc&)
        {
            pFrame->Release(); // lost like a frame the pool cannot hold
        }
    };

    const auto tEnd = tStart + std::chrono::milliseconds(nMaxMs);
    bool bFailed = false;
    while (!fnDone() && !m_bClosing.load())
    {
        if (m_FrameCutter.Feed(fnRead, fnFrame) == CKoRobotMovementFrameCutter::eKoCutBroken)
        {
            // A read DisConnect ended is no loss; any other end of the stream
            // is the receive thread's to report.
            bFailed = !m_bClosing.load();
            break;
        }
        if (std::chrono::steady_clock::now() >= tEnd)
            break;
    }

    {
        // The nudge goes out under the lock: DisConnect, waiting for the
        // reading below, closes what it writes to only afterwards.
        std::lock_guard<std::mutex> lock(m_mutexReader);
        m_eReader = eKoReaderNone;
        if (bFailed)
            m_bReadFailed = true;
        // Bytes still in the socket wake a receive thread that watches it;
        // one that stepped aside, reports to deliver and a failure need the
        // nudge.
        if (m_bRecvAside || !m_vecHanded.empty() || bFailed)
            _PlatformNudgeRecv();
        m_bRecvAside = false;
        m_cvReader.notify_all();
    }
    return true;
}

void CKoRobotMovementTCPClient::_OnRecvProcLoop(IKoRobotEvent* pStopEvent)
{
    const KoSocket nSocket = m_nSocket.load();
    if (nSocket == c_nInvalidSocket)
        return;
    {
        // State of one call: a partial frame of an earlier call is not
        // resumed. A caller may read already (Connect has returned): then
        // the cutter is its, and new since Connect.
        std::lock_guard<std::mutex> lock(m_mutexReader);
        if (m_eReader == eKoReaderNone)
            m_FrameCutter.Reset();
    }

    const CKoRobotMovementFrameCutter::FnKoReadSome fnRead = [nSocket](unsigned char* pBuffer,
                                                                        unsigned int nSize) -> int {
        return _PlatformReadSome(nSocket, pBuffer, nSize);
    };
    const CKoRobotMovementFrameCutter::FnKoFrame fnFrame = [this](IKoRobotMemoryBlock* pFrame) {
        if (m_pNotify != nullptr)
            m_pNotify->OnReceiveData(pFrame);
    };

    const bool bShared = _PlatformCanLead();
    std::vector<IKoRobotMemoryBlock*> vecReports;
    bool bWait = true;
    // Set while a caller reads the socket: the thread then waits only for
    // the caller's nudge, and takes the reading back after it.
    bool bAside = false;
    // Where the peer's close is signalled only once, the bytes the peer sent
    // before it are still read, then the loss is reported.
    bool bPeerClosed = false;
    for (;;)
    {
        if (pStopEvent == nullptr || pStopEvent->WaitEvent(0) || m_bClosing.load())
            return;
        if (bWait || bAside)
        {
            const EKoRecvWait eWait = _PlatformWaitRecv(nSocket, bPeerClosed, !bAside);
            if (eWait == eKoRecvStop)
                return;
            if (eWait == eKoRecvBroken)
            {
                if (!m_bClosing.load())
                    _ReportBroken();
                return;
            }
            if (eWait == eKoRecvIdle)
                continue;
        }
        if (bShared)
        {
            bool bFailed = false;
            if (!_TakeReading(vecReports, bFailed))
            {
                bAside = true;
                continue;
            }
            bAside = false;
            // What a caller read for this thread comes first, in its order.
            for (IKoRobotMemoryBlock*& pReport : vecReports)
            {
                fnFrame(pReport);
                KoRefRelease(&pReport);
            }
            vecReports.clear();
            if (bFailed)
            {
                // No caller reads again (the failure stays noted).
                m_FrameCutter.Reset();
                {
                    std::lock_guard<std::mutex> lock(m_mutexReader);
                    m_eReader = eKoReaderNone;
                }
                if (!m_bClosing.load())
                    _ReportBroken();
                return;
            }
        }
        // Everything that has arrived, in one read, cut whole.
        const CKoRobotMovementFrameCutter::EKoCutResult eResult = m_FrameCutter.Feed(fnRead, fnFrame);
        const bool bBroken = eResult == CKoRobotMovementFrameCutter::eKoCutBroken ||
                             (bPeerClosed && eResult == CKoRobotMovementFrameCutter::eKoCutWait);
        if (bBroken)
            m_FrameCutter.Reset();
        if (bShared)
        {
            // Given back only after the cutter is done with; a lost stream
            // is read by nobody any more.
            std::lock_guard<std::mutex> lock(m_mutexReader);
            if (bBroken)
                m_bReadFailed = true;
            m_eReader = eKoReaderNone;
        }
        if (bBroken)
        {
            // A read that DisConnect ended is no loss of the connection.
            if (!m_bClosing.load())
                _ReportBroken();
            return;
        }
        bWait = eResult == CKoRobotMovementFrameCutter::eKoCutWait;
    }
}
