#include "KoRobotMovementTCPTransfer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <ctime>
#include <vector>

#include "IKoRobotEvent.h"
#include "KoRobotLogUtils.h"
#include "KoRobotMovementFrameView.h"
#include "KoRobotMovementInnerUtils.h"
#include "KoRobotMovementProfile.h"
#include "KoRobotMovementTCPRequestData.h"

namespace
{

// Set while this thread sends through a client: where a loss reported from
// inside that send is noted.
thread_local bool* t_pLostDuringSend = nullptr;

// Transfers made and not yet destroyed.
std::atomic<unsigned int> g_nAlive{0};

// Sub-command of the limb's end-of-trajectory write, traced in debug mode.
const unsigned short c_nSubCmdEndPVT = 205;

struct tm _LocalNow()
{
    const time_t tNow = time(nullptr);
    struct tm sTime = {};
#if defined(_WIN32)
    localtime_s(&sTime, &tNow);
#else
    localtime_r(&tNow, &sTime);
#endif
    return sTime;
}

// Steady-clock time in nanoseconds, for the burst test of the answer watch.
long long _NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void _LogEndPVT(const char* szFunction, const char* szWhat, unsigned char byGroup, unsigned char byMotor,
                uint32_t nSeqID)
{
    const struct tm sTime = _LocalNow();
    KoRobotLogUtils::PrintLog(3, "%02d:%02d:%02d %s %s Group %d Motor %d SeqID %d", sTime.tm_hour, sTime.tm_min,
                              sTime.tm_sec, szFunction, szWhat, byGroup, byMotor, static_cast<int>(nSeqID));
}

} // namespace

CKoRobotMovementTCPTransfer::CKoRobotMovementTCPTransfer()
    : m_pSpareView(nullptr),
      m_pClient(nullptr),
      m_pPool(nullptr),
      m_pCallBack(nullptr),
      m_bBroken(false),
      m_bClosed(false),
      m_szServerIP(),
      m_nServerPort(0),
      m_nSeqID(0),
      m_nSpinning(0),
      m_nLossCount(0),
      m_nLastPurge(0)
{
    g_nAlive.fetch_add(1);
}

CKoRobotMovementTCPTransfer::~CKoRobotMovementTCPTransfer()
{
    // Counted out last, once nothing of this transfer runs any more.
    struct SCountOut
    {
        ~SCountOut() { g_nAlive.fetch_sub(1); }
    } countOut;
    CKoRobotMovementTCPClient* pClient = nullptr;
    {
        std::unique_lock<std::shared_mutex> lock(m_mutexClient);
        pClient = m_pClient;
        m_pClient = nullptr;
    }
    if (pClient != nullptr)
        pClient->DisConnect();
    KoRefRelease(&pClient);
    {
        std::lock_guard<CKoRobotLock> lock(m_mutexRequest);
        KoRefReleaseAll(m_mapRequest);
    }
    CKoRobotMovementFrameView* pView = m_pSpareView.exchange(nullptr);
    KoRefRelease(&pView);
    KoRefRelease(&m_pPool);
}

bool CKoRobotMovementTCPTransfer::AnyAlive()
{
    return g_nAlive.load() != 0;
}

bool CKoRobotMovementTCPTransfer::CreateInstance(IKoRobotMemoryBlockPool* pPool, const char* szIP, unsigned int nPort,
                                                 CKoRobotMovementTCPTransfer** ppTransfer)
{
    if (ppTransfer == nullptr)
        return false;
    *ppTransfer = nullptr;
    CKoRobotMovementTCPTransfer* pTransfer = KO_NEW CKoRobotMovementTCPTransfer();
    if (pTransfer == nullptr)
        return false;
    if (pTransfer->_Init(pPool, szIP, nPort) != 0)
    {
        KoRefRelease(&pTransfer);
        return false;
    }
    *ppTransfer = pTransfer;
    return true;
}

int CKoRobotMovementTCPTransfer::_Init(IKoRobotMemoryBlockPool* pPool, const char* szIP, unsigned int nPort)
{
    // An address text longer than 15 characters is no dotted IPv4 address;
    // cut to fit, it could name another host, so it is refused whole.
    if (pPool == nullptr || szIP == nullptr || strnlen(szIP, sizeof(m_szServerIP)) >= sizeof(m_szServerIP))
        return -5;
    m_pPool = pPool;
    KoRefAdd(m_pPool);
    // Bounded copy: the address text is at most 15 characters.
    std::strncpy(m_szServerIP, szIP, sizeof(m_szServerIP) - 1);
    m_szServerIP[sizeof(m_szServerIP) - 1] = '\0';
    m_nServerPort = nPort;

    CKoRobotMovementTCPClient* pClient = nullptr;
    if (!CKoRobotMovementTCPClient::CreateInstance(m_pPool, &pClient))
        return -5;
    SKoProtocolInfo sInfo;
    KoRobotMovementInnerUtils::GetControllerProtocolInfo(sInfo);
    pClient->SetRecvProtocol(sInfo);
    if (!pClient->Connect(m_szServerIP, m_nServerPort, this))
    {
        KoRefRelease(&pClient);
        return -5;
    }
    std::unique_lock<std::shared_mutex> lock(m_mutexClient);
    m_pClient = pClient;
    return 0;
}

void CKoRobotMovementTCPTransfer::Register(IKoRobotMovementTCPTransferCallBack* pCallBack)
{
    m_pCallBack.store(pCallBack);
}

bool CKoRobotMovementTCPTransfer::IsConnect()
{
    return !m_bBroken.load();
}

bool CKoRobotMovementTCPTransfer::CanUseCircleBuffer(unsigned char*, unsigned int)
{
    return true;
}

bool CKoRobotMovementTCPTransfer::_ReqGenerateCommand(unsigned short eCmd, unsigned short SubCmd,
                                                      unsigned char byGroup, unsigned char byMotor, void* pData,
                                                      unsigned int nLen, unsigned char* pPrefix,
                                                      unsigned int nPrefixLen,
                                                      SKoRobotMovementEthernetProtocolData& sRequest,
                                                      SKoRobotMovementEthernetProtocolData& sExpected)
{
    sRequest = SKoRobotMovementEthernetProtocolData();
    sRequest.eCmd = eCmd;
    sRequest.SubCmd = SubCmd;
    sRequest.Opera = EKoFrameOperaRequest;
    sRequest.Group = byGroup;
    sRequest.Motor = byMotor;
    sRequest.SeqID = m_nSeqID.fetch_add(1);
    sRequest.pData = static_cast<unsigned char*>(pData);
    sRequest.nDataLength = pData != nullptr ? nLen : 0;
    sRequest.pPrefix = pPrefix;
    sRequest.nPrefixLength = pPrefix != nullptr ? nPrefixLen : 0;
    sExpected = sRequest;
    sExpected.Opera = EKoFrameOperaAnswer;
    return true;
}

int CKoRobotMovementTCPTransfer::_PackFrame(SKoRobotMovementEthernetProtocolData& sFrame, IKoRobotMemoryBlock** ppBlock)
{
    unsigned int nSize = 0;
    if (!KoRobotMovementInnerUtils::PackageCommand(sFrame, nullptr, &nSize) || nSize == 0)
        return -8;
    IKoRobotMemoryBlock* pBlock = nullptr;
    if (!m_pPool->QueryMemBuff(nSize, &pBlock) || pBlock == nullptr)
        return -9;
    unsigned int nBlockSize = 0;
    unsigned char* pMemory = pBlock->QueryMemory(nBlockSize);
    if (pMemory == nullptr || nBlockSize != nSize)
    {
        KoRefRelease(&pBlock);
        return -9;
    }
    unsigned int nPacked = nSize;
    if (!KoRobotMovementInnerUtils::PackageCommand(sFrame, pMemory, &nPacked) || nPacked != nSize)
    {
        KoRefRelease(&pBlock);
        return -8;
    }
    *ppBlock = pBlock;
    return 0;
}

bool CKoRobotMovementTCPTransfer::_SendFrame(IKoRobotMemoryBlock* pFrame)
{
    unsigned int nSize = 0;
    unsigned char* pMemory = pFrame->QueryMemory(nSize);
    bool bSent = false;
    bool bLost = false;
    {
        std::shared_lock<std::shared_mutex> lock(m_mutexClient);
        if (m_pClient == nullptr)
            return false; // a reconnect is replacing the client
        // Tested under the client lock, which Close passes through once
        // after raising the flag: no frame leaves after Close has returned.
        if (m_bClosed.load())
            return false;
        // A failing send reports the loss from inside SendData on this
        // thread; the callbacks hear of it once the client is let go, so no
        // lock of ours is held while they run.
        bool* pOuter = t_pLostDuringSend;
        t_pLostDuringSend = &bLost;
        bSent = m_pClient->SendData(pMemory, nSize);
        t_pLostDuringSend = pOuter;
    }
    if (bLost)
        _NotifyLost();
    return bSent;
}

void CKoRobotMovementTCPTransfer::_NotifyLost()
{
    IKoRobotMovementTCPTransferCallBack* pCallBack = m_pCallBack.load();
    if (pCallBack != nullptr)
        pCallBack->OnNotifyDeviceWorkStatus(eKoNotifySocketConnectionLost);
}

void CKoRobotMovementTCPTransfer::_RemoveRequest(uint32_t nSeqID, CKoRobotMovementTCPRequestData* pRequest)
{
    CKoRobotMovementTCPRequestData* pFiled = nullptr;
    {
        std::lock_guard<CKoRobotLock> lock(m_mutexRequest);
        auto it = m_mapRequest.find(nSeqID);
        if (it != m_mapRequest.end() && it->second == pRequest)
        {
            pFiled = it->second;
            m_mapRequest.erase(it);
        }
    }
    KoRefRelease(&pFiled);
}

void CKoRobotMovementTCPTransfer::_FailAllRequests(int nCode)
{
    std::lock_guard<CKoRobotLock> lock(m_mutexRequest);
    for (auto& entry : m_mapRequest)
        entry.second->SetResultData(nullptr, nCode);
    KoRefReleaseAll(m_mapRequest);
}

int CKoRobotMovementTCPTransfer::_FileRequest(unsigned short eCmd, unsigned short SubCmd, unsigned char byGroup,
                                              unsigned char byMotor, void* pData, unsigned int nLen,
                                              unsigned int nTimeOutMs, unsigned char* pPrefix,
                                              unsigned int nPrefixLen, SKoFiledRequest& sFiled)
{
    const bool bDebug = KoRobotMovementInnerUtils::IsDebugMode();
    if (!KoRobotMovementProfile::IsSupportMotor(byGroup, byMotor))
    {
        if (bDebug)
            KoRobotLogUtils::PrintLog(1, "Group %d Motor %d Not Support", byGroup, byMotor);
        return -20;
    }
    if (m_bBroken.load() || m_bClosed.load())
        return -7;

    SKoRobotMovementEthernetProtocolData sRequest;
    SKoRobotMovementEthernetProtocolData sExpected;
    _ReqGenerateCommand(eCmd, SubCmd, byGroup, byMotor, pData, nLen, pPrefix, nPrefixLen, sRequest, sExpected);
    {
        // After 2^32 frames an id can meet a request that is still filed
        // (a long stream of working notices): take the next free one
        // instead of overwriting or dropping the waiting request.
        std::lock_guard<CKoRobotLock> lock(m_mutexRequest);
        while (m_mapRequest.find(sRequest.SeqID) != m_mapRequest.end())
            sRequest.SeqID = m_nSeqID.fetch_add(1);
        sExpected.SeqID = sRequest.SeqID;
    }
    sFiled.nSeqID = sRequest.SeqID;
    int nResult = _PackFrame(sRequest, &sFiled.pFrame);
    if (nResult == 0)
    {
        // A request that cannot be tracked cannot be sent: -9 like any
        // other allocation that fails on the way.
        if (!KoCreateRobotAlarmClock(&sFiled.pClock))
            nResult = -9;
        else
        {
            sFiled.pClock->StartRecord(nTimeOutMs);
            if (!CKoRobotMovementTCPRequestData::CreateInstance(sFiled.pClock, sExpected, &sFiled.pRequest))
                nResult = -9;
        }
    }
    if (nResult == 0)
    {
        {
            std::lock_guard<CKoRobotLock> lock(m_mutexRequest);
            // The id was free when it was chosen and only this sender files
            // it; emplace never replaces a filed request.
            if (m_mapRequest.emplace(sFiled.nSeqID, sFiled.pRequest).second)
                sFiled.pRequest->AddRef();
            else
                nResult = -9;
        }
        // The connection may have broken, or the transfer been closed, after
        // the first test: a request filed after the failing of all waiters
        // would wait for nothing.
        if (nResult == 0 && (m_bBroken.load() || m_bClosed.load()))
        {
            _RemoveRequest(sFiled.nSeqID, sFiled.pRequest);
            nResult = -7;
        }
    }
    if (nResult == 0 && bDebug)
    {
        if (SubCmd == c_nSubCmdEndPVT)
            _LogEndPVT("SendData", "End PVT Send", byGroup, byMotor, sFiled.nSeqID);
        if (sRequest.nPrefixLength > 0)
            KoRobotLogUtils::PrintLog(3, "Send Cmd %d SubCmd %d Group %d Motor %d Finger ID %d SeqID %d", eCmd,
                                      SubCmd, byGroup, byMotor, pPrefix[0], static_cast<int>(sFiled.nSeqID));
        else
            KoRobotLogUtils::PrintLog(3, "Send Cmd %d SubCmd %d Group %d Motor %d SeqID %d", eCmd, SubCmd, byGroup,
                                      byMotor, static_cast<int>(sFiled.nSeqID));
    }
    return nResult;
}

int CKoRobotMovementTCPTransfer::_AwaitResult(SKoFiledRequest& sFiled, IKoRobotMemoryBlock** ppReply)
{
    int nResult = 0;
    if (sFiled.pClock->Wait())
    {
        _NoteAnswer();
        IKoRobotMemoryBlock* pReply = nullptr;
        nResult = sFiled.pRequest->QueryResultBlock(ppReply != nullptr ? &pReply : nullptr);
        if (ppReply != nullptr)
            *ppReply = pReply;
    }
    else
    {
        // The sender takes its own record out: the map never grows
        // against a controller that stays silent.
        _RemoveRequest(sFiled.nSeqID, sFiled.pRequest);
        nResult = -6;
    }
    sFiled.pClock->StopRecord();
    return nResult;
}

void CKoRobotMovementTCPTransfer::_LogFailure(unsigned short eCmd, unsigned short SubCmd, unsigned char byGroup,
                                              unsigned char byMotor)
{
    if (!KoRobotMovementInnerUtils::IsDebugMode())
        return;
    const struct tm sTime = _LocalNow();
    KoRobotLogUtils::PrintLog(1, "[%02d:%02d:%02d] eCmd %d SubCmd %d Group %d Motor %d", sTime.tm_hour, sTime.tm_min,
                              sTime.tm_sec, eCmd, SubCmd, byGroup, byMotor);
}

void CKoRobotMovementTCPTransfer::SKoFiledRequest::Release()
{
    KoRefRelease(&pRequest);
    KoRefRelease(&pClock);
    KoRefRelease(&pFrame);
}

int CKoRobotMovementTCPTransfer::SendData(unsigned short eCmd, unsigned short SubCmd, unsigned char byGroup,
                                          unsigned char byMotor, void* pData, unsigned int nLen,
                                          IKoRobotMemoryBlock** ppReply, unsigned int nTimeOutMs,
                                          unsigned char* pPrefix, unsigned int nPrefixLen)
{
    SKoFiledRequest sFiled;
    int nResult =
        _FileRequest(eCmd, SubCmd, byGroup, byMotor, pData, nLen, nTimeOutMs, pPrefix, nPrefixLen, sFiled);
    if (nResult == 0)
    {
        if (_SendFrame(sFiled.pFrame))
        {
            _SpinForResult(sFiled.pRequest, nTimeOutMs);
            nResult = _AwaitResult(sFiled, ppReply);
        }
        else
        {
            _RemoveRequest(sFiled.nSeqID, sFiled.pRequest);
            nResult = -7;
        }
    }
    if (nResult != 0 && nResult != -20)
        _LogFailure(eCmd, SubCmd, byGroup, byMotor);
    sFiled.Release();
    return nResult;
}

void CKoRobotMovementTCPTransfer::SendBatch(SKoRobotMovementTCPBatchItem* pItems, unsigned int nCount,
                                            unsigned int nTimeOutMs)
{
    if (pItems == nullptr || nCount == 0)
        return;
    std::vector<SKoFiledRequest> vecFiled;
    try
    {
        vecFiled.resize(nCount);
    }
    catch (const std::bad_alloc&)
    {
        for (unsigned int i = 0; i < nCount; ++i)
            pItems[i].nResult = -9;
        return;
    }

    // Filed in the callers' order, so that the sequence ids, and with them
    // the frames on the wire, come in that order.
    unsigned int nFiled = 0;
    unsigned int nBytes = 0;
    for (unsigned int i = 0; i < nCount; ++i)
    {
        SKoRobotMovementTCPBatchItem& sItem = pItems[i];
        sItem.pReply = nullptr;
        sItem.nResult = _FileRequest(sItem.eCmd, sItem.SubCmd, sItem.byGroup, sItem.byMotor, sItem.pData,
                                     sItem.nLen, nTimeOutMs, sItem.pPrefix, sItem.nPrefixLen, vecFiled[i]);
        if (sItem.nResult != 0)
            vecFiled[i].Release(); // nothing of it is filed: no frame to send
        else
        {
            unsigned int nSize = 0;
            vecFiled[i].pFrame->QueryMemory(nSize);
            nBytes += nSize;
            ++nFiled;
        }
    }

    bool bSent = nFiled == 0;
    if (nFiled > 0)
        bSent = _SendFrames(vecFiled.data(), nCount, nBytes);

    SKoFiledRequest* pLast = nullptr;
    for (unsigned int i = 0; i < nCount; ++i)
    {
        if (pItems[i].nResult != 0)
            continue;
        if (!bSent)
        {
            _RemoveRequest(vecFiled[i].nSeqID, vecFiled[i].pRequest);
            pItems[i].nResult = -7;
        }
        else
            pLast = &vecFiled[i];
    }
    // The controller answers in order: once the last answer is in, so are
    // the others. The sender waits for that one first, so that it wakes
    // once for the whole batch instead of once per answer, and every wait
    // below returns at once. Its clock ran from its filing like the others',
    // so the batch stays bounded by about one time-out.
    if (pLast != nullptr)
    {
        const unsigned int nSpinUs =
            std::min(c_nMaxSpinUs, c_nAnswerSpinUs + c_nBatchSpinUsPerRequest * (nFiled - 1));
        _SpinForResult(pLast->pRequest, nTimeOutMs, nSpinUs, nFiled > 1);
        if (nFiled > 1)
            pLast->pClock->Wait();
    }
    for (unsigned int i = 0; i < nCount; ++i)
    {
        SKoRobotMovementTCPBatchItem& sItem = pItems[i];
        // The clocks all run from their filing, so waiting for one after
        // another bounds the whole batch by about one time-out.
        if (sItem.nResult == 0 && bSent)
            sItem.nResult = _AwaitResult(vecFiled[i], &sItem.pReply);
        if (sItem.nResult != 0 && sItem.nResult != -20)
            _LogFailure(sItem.eCmd, sItem.SubCmd, sItem.byGroup, sItem.byMotor);
        vecFiled[i].Release();
    }
}

bool CKoRobotMovementTCPTransfer::_SendFrames(SKoFiledRequest* pFiled, unsigned int nCount, unsigned int nBytes)
{
    // One write for the whole batch: the frames go out back to back, none
    // of another sender's between them, for one system call.
    IKoRobotMemoryBlock* pAll = nullptr;
    unsigned char* pMemory = nullptr;
    unsigned int nSize = 0;
    if (m_pPool->QueryMemBuff(nBytes, &pAll) && pAll != nullptr)
        pMemory = pAll->QueryMemory(nSize);
    if (pMemory == nullptr || nSize != nBytes)
    {
        // No room for the joined frames: one by one, still in order.
        KoRefRelease(&pAll);
        for (unsigned int i = 0; i < nCount; ++i)
        {
            if (pFiled[i].pFrame != nullptr && !_SendFrame(pFiled[i].pFrame))
                return false;
        }
        return true;
    }
    unsigned int nOffset = 0;
    for (unsigned int i = 0; i < nCount; ++i)
    {
        if (pFiled[i].pFrame == nullptr)
            continue;
        unsigned int nFrame = 0;
        const unsigned char* pFrame = pFiled[i].pFrame->QueryMemory(nFrame);
        std::memcpy(pMemory + nOffset, pFrame, nFrame);
        nOffset += nFrame;
    }
    const bool bSent = _SendFrame(pAll);
    KoRefRelease(&pAll);
    return bSent;
}

void CKoRobotMovementTCPTransfer::_NoteAnswer()
{
    // Relaxed: a hint for the next sender whether to watch or to sleep
    // (_SpinForResult); the answer itself reaches its sender through the
    // request record's lock and flag, never through this clock.
    m_nLastAnswerNs.store(_NowNs(), std::memory_order_relaxed);
}

void CKoRobotMovementTCPTransfer::_SpinForResult(CKoRobotMovementTCPRequestData* pRequest, unsigned int nTimeOutMs,
                                                 unsigned int nSpinUs, bool bBatch)
{
    // An answer on a local network comes within tens of microseconds; a
    // sender that goes to sleep at once pays a thread wake-up on top of
    // every round trip. In a burst it watches for the answer a short while
    // first and only then waits on its alarm clock; after a pause (a paced
    // control loop) it sleeps at once, since on a shared processor its
    // watch would take time from the threads that make the answer.
    // One sender at a time watches: with many callers the answers come in
    // a steady stream anyway, and watching threads would only take the
    // processor from the threads that produce them. A watcher that loses
    // its processor holds up nobody: the others sleep on their clocks.
    if (nTimeOutMs == 0)
        return;
    // Relaxed: only a hint (see _NoteAnswer); a stale time costs one watch
    // or one sleep too many, never a wrong result.
    if (!bBatch && _NowNs() - m_nLastAnswerNs.load(std::memory_order_relaxed) > c_nBurstGapNs)
        return;
    if (m_nSpinning.fetch_add(1) >= c_nMaxSpinning)
    {
        m_nSpinning.fetch_sub(1);
        return;
    }
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(nSpinUs);
    unsigned int nTurn = 0;
    while (!pRequest->CanReadResult())
    {
        if ((++nTurn & 63) == 0)
        {
            if (std::chrono::steady_clock::now() >= tEnd)
                break;
            std::this_thread::yield();
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    m_nSpinning.fetch_sub(1);
}

int CKoRobotMovementTCPTransfer::PushData(unsigned short eCmd, unsigned short SubCmd, unsigned char byGroup,
                                          unsigned char byMotor, const void* pData, unsigned int nLen)
{
    if (m_bBroken.load() || m_bClosed.load())
        return -7;
    SKoRobotMovementEthernetProtocolData sPush;
    SKoRobotMovementEthernetProtocolData sExpected;
    _ReqGenerateCommand(eCmd, SubCmd, byGroup, byMotor, const_cast<void*>(pData), nLen, nullptr, 0, sPush,
                        sExpected);
    sPush.Opera = EKoFrameOperaPush;
    IKoRobotMemoryBlock* pFrame = nullptr;
    const int nResult = _PackFrame(sPush, &pFrame);
    if (nResult != 0)
        return nResult;
    const bool bSent = _SendFrame(pFrame);
    KoRefRelease(&pFrame);
    return bSent ? 0 : -7;
}

void CKoRobotMovementTCPTransfer::OnReceiveData(IKoRobotMemoryBlock* pBlock)
{
    if (pBlock == nullptr)
        return;
    unsigned int nSize = 0;
    unsigned char* pMemory = pBlock->QueryMemory(nSize);
    SKoRobotMovementEthernetProtocolData sHeader;
    if (pMemory == nullptr || !KoRobotMovementInnerUtils::ParseCommand(pMemory, nSize, sHeader))
        return;

    if (sHeader.Opera == EKoFrameOperaPush)
    {
        IKoRobotMovementTCPTransferCallBack* pCallBack = m_pCallBack.load();
        if (pCallBack == nullptr)
            return;
        CKoRobotMovementFrameView* pView = m_pSpareView.exchange(nullptr);
        if (pView == nullptr)
            pView = KO_NEW CKoRobotMovementFrameView();
        if (pView == nullptr)
            return;
        pView->Bind(pBlock, sHeader.pData, sHeader.nDataLength);
        pCallBack->OnTransData(sHeader, pView);
        if (pView->IsOnlyHolder())
        {
            // The received block goes back to its pool now, as it would with
            // a fresh view per frame.
            pView->Bind(nullptr, nullptr, 0);
            pView = m_pSpareView.exchange(pView);
        }
        // A view a callback kept is the keeper's now; the next frame gets
        // a new one.
        KoRefRelease(&pView);
        return;
    }

    // Records whose senders gave up are normally taken out by the senders;
    // whatever is left over is purged here. Reports do not need the purge,
    // and the clocks count in whole milliseconds: a burst of answers (a
    // batch) checks every record once, not once per answer.
    const int64_t nNow = std::chrono::steady_clock::now().time_since_epoch().count();
    const int64_t nPeriod = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::milliseconds(1))
                                .count();
    // Relaxed: the time only spaces the purges out, and the purge itself
    // reads the records under m_mutexRequest; two receive threads (an old
    // and a new connection) that both purge once do no harm.
    if (nNow - m_nLastPurge.load(std::memory_order_relaxed) < nPeriod)
    {
        _RecviceDataWithCheck(pBlock, sHeader);
        return;
    }
    m_nLastPurge.store(nNow, std::memory_order_relaxed);
    std::vector<CKoRobotMovementTCPRequestData*> vecExpired;
    {
        std::lock_guard<CKoRobotLock> lock(m_mutexRequest);
        for (auto it = m_mapRequest.begin(); it != m_mapRequest.end();)
        {
            if (it->second->IsTimeOut())
            {
                vecExpired.push_back(it->second);
                it = m_mapRequest.erase(it);
            }
            else
                ++it;
        }
    }
    for (CKoRobotMovementTCPRequestData* pExpired : vecExpired)
        pExpired->Release();

    _RecviceDataWithCheck(pBlock, sHeader);
}

void CKoRobotMovementTCPTransfer::_RecviceDataWithCheck(IKoRobotMemoryBlock* pBlock,
                                                        const SKoRobotMovementEthernetProtocolData& sHeader)
{
    const bool bDebug = KoRobotMovementInnerUtils::IsDebugMode();
    if (bDebug)
        KoRobotLogUtils::PrintLog(3, "Recv Command: eCmd %d SubCmd %d Opera %d Group %d Motor %d SeqID %d",
                                  sHeader.eCmd, sHeader.SubCmd, sHeader.Opera, sHeader.Group, sHeader.Motor,
                                  static_cast<int>(sHeader.SeqID));

    if (sHeader.Opera == EKoFrameOperaWorking)
    {
        CKoRobotMovementTCPRequestData* pRequest = nullptr;
        {
            std::lock_guard<CKoRobotLock> lock(m_mutexRequest);
            auto it = m_mapRequest.find(sHeader.SeqID);
            if (it != m_mapRequest.end())
            {
                pRequest = it->second;
                pRequest->AddRef();
            }
        }
        if (bDebug && sHeader.SubCmd == c_nSubCmdEndPVT)
            _LogEndPVT("_RecviceDataWithCheck", "End PVT Work", sHeader.Group, sHeader.Motor, sHeader.SeqID);
        if (pRequest != nullptr && pRequest->IsEquReqData(sHeader))
            pRequest->ResetTimeOut();
        KoRefRelease(&pRequest);
    }
    else if (sHeader.Opera == EKoFrameOperaAnswer)
    {
        CKoRobotMovementTCPRequestData* pRequest = nullptr;
        {
            std::lock_guard<CKoRobotLock> lock(m_mutexRequest);
            auto it = m_mapRequest.find(sHeader.SeqID);
            if (it != m_mapRequest.end())
            {
                pRequest = it->second;
                m_mapRequest.erase(it);
            }
        }
        if (bDebug && sHeader.SubCmd == c_nSubCmdEndPVT)
            _LogEndPVT("_RecviceDataWithCheck", "End PVT Respond", sHeader.Group, sHeader.Motor, sHeader.SeqID);
        if (pRequest != nullptr && pRequest->IsEquReqData(sHeader))
        {
            int nCode = 0;
            unsigned char* pPayload = nullptr;
            unsigned int nPayload = 0;
            if (KoRobotMovementInnerUtils::ParseAnswer(sHeader, nCode, pPayload, nPayload))
            {
                IKoRobotMemoryBlock* pView = nullptr;
                if (KoCreateRobotCustomMemBlock(pBlock, pPayload, nPayload, &pView) && pView != nullptr)
                    pRequest->SetResultData(pView, nCode);
                else
                    pRequest->SetResultData(nullptr, -9);
                KoRefRelease(&pView);
            }
            else
            {
                // Shorter than its result code: refused, nothing past the
                // frame is read.
                pRequest->SetResultData(nullptr, nCode);
            }
        }
        KoRefRelease(&pRequest);
    }
}

void CKoRobotMovementTCPTransfer::OnSocketBroken(EKoNotifySocketFailed)
{
    m_nLossCount.fetch_add(1);
    m_bBroken.store(true);
    _FailAllRequests(-7);
    if (t_pLostDuringSend != nullptr)
        *t_pLostDuringSend = true; // told by _SendFrame once it let the client go
    else
        _NotifyLost();
}

int CKoRobotMovementTCPTransfer::ReConnect()
{
    if (m_bClosed.load())
        return -5;
    std::unique_lock<CKoRobotLock> lock(m_mutexReConnect, std::try_to_lock);
    if (!lock.owns_lock())
        return -1;
    return _ReConnect();
}

void CKoRobotMovementTCPTransfer::Close()
{
    // The flag goes first: a sender that files its request after the
    // failing below sees it on its second test and does not wait.
    m_bClosed.store(true);
    // Waits for sends already under way (each is bounded by the client's
    // send time-out); every later one sees the flag under the same lock, so
    // the controller gets nothing more once Close returns.
    {
        std::unique_lock<std::shared_mutex> lock(m_mutexClient);
    }
    _FailAllRequests(-7);
}

int CKoRobotMovementTCPTransfer::_ReConnect()
{
    CKoRobotMovementTCPClient* pOld = nullptr;
    {
        // Waits for senders still using the old client; later ones find no
        // client and fail with -7 until the new one is in.
        std::unique_lock<std::shared_mutex> lock(m_mutexClient);
        pOld = m_pClient;
        m_pClient = nullptr;
    }
    if (pOld != nullptr)
        pOld->DisConnect();
    KoRefRelease(&pOld);

    // The old connection's receive thread has ended: nothing filed so far
    // can be answered any more (a reconnect may run while the connection
    // was not marked broken, e.g. during a firmware update).
    _FailAllRequests(-7);

    CKoRobotMovementTCPClient* pClient = nullptr;
    if (!CKoRobotMovementTCPClient::CreateInstance(m_pPool, &pClient))
    {
        m_bBroken.store(true);
        return -4;
    }
    SKoProtocolInfo sInfo;
    KoRobotMovementInnerUtils::GetControllerProtocolInfo(sInfo);
    pClient->SetRecvProtocol(sInfo);
    // The old client's receive thread has ended and its senders are gone,
    // so from here on only the new client can report a loss.
    const uint32_t nLossesBefore = m_nLossCount.load();
    if (!pClient->Connect(m_szServerIP, m_nServerPort, this))
    {
        m_bBroken.store(true);
        KoRefRelease(&pClient);
        return -5;
    }
    {
        std::unique_lock<std::shared_mutex> lock(m_mutexClient);
        m_pClient = pClient;
    }
    // Cleared only once connected, so that the connection never shows as
    // up while an attempt is still running; a loss the new client reported
    // meanwhile stays reported. Both orders stay sequentially consistent,
    // here and in OnSocketBroken: a store followed by a load of another
    // word is the one reordering that even x86 makes, and with acquire and
    // release this load could miss a loss whose broken flag our store of
    // false then overwrites.
    m_bBroken.store(false);
    if (m_nLossCount.load() != nLossesBefore)
        m_bBroken.store(true);
    return 0;
}
