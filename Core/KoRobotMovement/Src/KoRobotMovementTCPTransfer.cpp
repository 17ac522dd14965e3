#include "KoRobotMovementTCPTransfer.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <ctime>
#include <vector>

#include "IKoRobotEvent.h"
#include "KoRobotLogUtils.h"
#include "KoRobotMovementInnerUtils.h"
#include "KoRobotMovementProfile.h"
#include "KoRobotMovementTCPRequestData.h"

namespace
{

// Set while this thread sends through a client: where a loss reported from
// inside that send is noted.
thread_local bool* t_pLostDuringSend = nullptr;

// Sub-command of the limb's end-of-trajectory write, traced in debug mode.
const unsigned short c_nSubCmdEndPVT = 205;

struct tm _LocalNow()
{
    const time_t tNow = time(nullptr);
    struct tm sTime = {};
    localtime_r(&tNow, &sTime);
    return sTime;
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
    : m_pClient(nullptr),
      m_pPool(nullptr),
      m_pCallBack(nullptr),
      m_bBroken(false),
      m_bClosed(false),
      m_szServerIP(),
      m_nServerPort(0),
      m_nSeqID(0),
      m_nSpinning(0),
      m_nLossCount(0)
{
}

CKoRobotMovementTCPTransfer::~CKoRobotMovementTCPTransfer()
{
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
        std::lock_guard<std::mutex> lock(m_mutexRequest);
        KoRefReleaseAll(m_mapRequest);
    }
    KoRefRelease(&m_pPool);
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
        std::lock_guard<std::mutex> lock(m_mutexRequest);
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
    std::lock_guard<std::mutex> lock(m_mutexRequest);
    for (auto& entry : m_mapRequest)
        entry.second->SetResultData(nullptr, nCode);
    KoRefReleaseAll(m_mapRequest);
}

int CKoRobotMovementTCPTransfer::SendData(unsigned short eCmd, unsigned short SubCmd, unsigned char byGroup,
                                          unsigned char byMotor, void* pData, unsigned int nLen,
                                          IKoRobotMemoryBlock** ppReply, unsigned int nTimeOutMs,
                                          unsigned char* pPrefix, unsigned int nPrefixLen)
{
    const bool bDebug = KoRobotMovementInnerUtils::IsDebugMode();
    if (!KoRobotMovementProfile::IsSupportMotor(byGroup, byMotor))
    {
        if (bDebug)
            KoRobotLogUtils::PrintLog(1, "Group %d Motor %d Not Support", byGroup, byMotor);
        return -20;
    }

    int nResult = 0;
    IKoRobotMemoryBlock* pFrame = nullptr;
    IKoRobotAlarmClock* pClock = nullptr;
    CKoRobotMovementTCPRequestData* pRequest = nullptr;
    SKoRobotMovementEthernetProtocolData sRequest;
    SKoRobotMovementEthernetProtocolData sExpected;

    if (m_bBroken.load() || m_bClosed.load())
    {
        nResult = -7;
    }
    else
    {
        _ReqGenerateCommand(eCmd, SubCmd, byGroup, byMotor, pData, nLen, pPrefix, nPrefixLen, sRequest, sExpected);
        {
            // After 2^32 frames an id can meet a request that is still filed
            // (a long stream of working notices): take the next free one
            // instead of overwriting or dropping the waiting request.
            std::lock_guard<std::mutex> lock(m_mutexRequest);
            while (m_mapRequest.find(sRequest.SeqID) != m_mapRequest.end())
                sRequest.SeqID = m_nSeqID.fetch_add(1);
            sExpected.SeqID = sRequest.SeqID;
        }
        nResult = _PackFrame(sRequest, &pFrame);
    }

    if (nResult == 0)
    {
        // A request that cannot be tracked cannot be sent: -9 like any
        // other allocation that fails on the way.
        if (!KoCreateRobotAlarmClock(&pClock))
            nResult = -9;
        else
        {
            pClock->StartRecord(nTimeOutMs);
            if (!CKoRobotMovementTCPRequestData::CreateInstance(pClock, sExpected, &pRequest))
                nResult = -9;
        }
    }

    if (nResult == 0)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutexRequest);
            // The id was free when it was chosen and only this sender files
            // it; emplace never replaces a filed request.
            if (m_mapRequest.emplace(sRequest.SeqID, pRequest).second)
                pRequest->AddRef();
            else
                nResult = -9;
        }
        // The connection may have broken, or the transfer been closed, after
        // the first test: a request filed after the failing of all waiters
        // would wait for nothing.
        if (nResult == 0 && (m_bBroken.load() || m_bClosed.load()))
        {
            _RemoveRequest(sRequest.SeqID, pRequest);
            nResult = -7;
        }
    }

    if (nResult == 0)
    {
        if (bDebug)
        {
            if (SubCmd == c_nSubCmdEndPVT)
                _LogEndPVT("SendData", "End PVT Send", byGroup, byMotor, sRequest.SeqID);
            if (sRequest.nPrefixLength > 0)
                KoRobotLogUtils::PrintLog(3, "Send Cmd %d SubCmd %d Group %d Motor %d Finger ID %d SeqID %d", eCmd,
                                          SubCmd, byGroup, byMotor, pPrefix[0], static_cast<int>(sRequest.SeqID));
            else
                KoRobotLogUtils::PrintLog(3, "Send Cmd %d SubCmd %d Group %d Motor %d SeqID %d", eCmd, SubCmd,
                                          byGroup, byMotor, static_cast<int>(sRequest.SeqID));
        }

        if (_SendFrame(pFrame))
        {
            _SpinForResult(pRequest, nTimeOutMs);
            if (pClock->Wait())
            {
                IKoRobotMemoryBlock* pReply = nullptr;
                nResult = pRequest->QueryResultBlock(ppReply != nullptr ? &pReply : nullptr);
                if (ppReply != nullptr)
                    *ppReply = pReply;
            }
            else
            {
                // The sender takes its own record out: the map never grows
                // against a controller that stays silent.
                _RemoveRequest(sRequest.SeqID, pRequest);
                nResult = -6;
            }
            pClock->StopRecord();
        }
        else
        {
            _RemoveRequest(sRequest.SeqID, pRequest);
            nResult = -7;
        }
    }

    if (nResult != 0 && bDebug)
    {
        const struct tm sTime = _LocalNow();
        KoRobotLogUtils::PrintLog(1, "[%02d:%02d:%02d] eCmd %d SubCmd %d Group %d Motor %d", sTime.tm_hour,
                                  sTime.tm_min, sTime.tm_sec, eCmd, SubCmd, byGroup, byMotor);
    }

    KoRefRelease(&pRequest);
    KoRefRelease(&pClock);
    KoRefRelease(&pFrame);
    return nResult;
}

void CKoRobotMovementTCPTransfer::_SpinForResult(CKoRobotMovementTCPRequestData* pRequest, unsigned int nTimeOutMs)
{
    // An answer on a local network comes within tens of microseconds; a
    // sender that goes to sleep at once pays a thread wake-up on top of
    // every round trip. It watches for the answer a short while first and
    // only then waits on its alarm clock.
    // One sender at a time watches: with many callers the answers come in
    // a steady stream anyway, and watching threads would only take the
    // processor from the threads that produce them.
    if (nTimeOutMs == 0 || m_nSpinning.fetch_add(1) >= c_nMaxSpinning)
    {
        if (nTimeOutMs != 0)
            m_nSpinning.fetch_sub(1);
        return;
    }
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(c_nAnswerSpinUs);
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
        IKoRobotMemoryBlock* pView = nullptr;
        if (pCallBack != nullptr && KoCreateRobotCustomMemBlock(pBlock, sHeader.pData, sHeader.nDataLength, &pView) &&
            pView != nullptr)
            pCallBack->OnTransData(sHeader, pView);
        KoRefRelease(&pView);
        return;
    }

    // Records whose senders gave up are normally taken out by the senders;
    // whatever is left over is purged here. Reports do not need the purge.
    std::vector<CKoRobotMovementTCPRequestData*> vecExpired;
    {
        std::lock_guard<std::mutex> lock(m_mutexRequest);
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
            std::lock_guard<std::mutex> lock(m_mutexRequest);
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
            std::lock_guard<std::mutex> lock(m_mutexRequest);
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
    std::unique_lock<std::mutex> lock(m_mutexReConnect, std::try_to_lock);
    if (!lock.owns_lock())
        return -1;
    return _ReConnect();
}

void CKoRobotMovementTCPTransfer::Close()
{
    // The flag goes first: a sender that files its request after the
    // failing below sees it on its second test and does not wait.
    m_bClosed.store(true);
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
    // meanwhile stays reported.
    m_bBroken.store(false);
    if (m_nLossCount.load() != nLossesBefore)
        m_bBroken.store(true);
    return 0;
}
