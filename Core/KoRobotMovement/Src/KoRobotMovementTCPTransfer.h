#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <shared_mutex>

#include "IKoRobotEvent.h"
#include "IKoRobotMemoryBlock.h"
#include "IKoRobotMovementTCPTransferCallBack.h"
#include "IKoUnknown.h"
#include "KoRobotLock.h"
#include "KoRobotMovementProtocolDefine.h"
#include "KoRobotMovementTCPClient.h"

class CKoRobotMovementTCPRequestData;
class CKoRobotMovementFrameView;

// One request of a pipelined batch: what SendData would take, and what it
// would give back once the batch has returned.
struct SKoRobotMovementTCPBatchItem
{
    unsigned short eCmd;
    unsigned short SubCmd;
    unsigned char byGroup;
    unsigned char byMotor;
    void* pData;
    unsigned int nLen;
    unsigned char* pPrefix;
    unsigned int nPrefixLen;
    // Out: SendData's result, and the answer's payload with a reference
    // when an answer came (null otherwise); the caller releases it.
    int nResult;
    IKoRobotMemoryBlock* pReply;
};

// Turns the client's frames into request and answer pairs: a request gets a
// fresh sequence id, is filed under it and sent, and its sender waits until
// the matching answer comes, the time-out runs out or the connection breaks.
// Pushed frames go to the one callback (the register executor). Keeps the
// connection's broken flag and rebuilds the client on reconnect.
class CKoRobotMovementTCPTransfer : public IKoTCPClientNotify, public IKoUnknown
{
public:
    static bool CreateInstance(IKoRobotMemoryBlockPool* pPool, const char* szIP, unsigned int nPort,
                               CKoRobotMovementTCPTransfer** ppTransfer);
    // Whether a transfer exists: a host may hold devices, and through them a
    // transfer whose requests check the profile's motor list, after the
    // library stopped.
    static bool AnyAlive();

    // The one callback, replacing any earlier one; null removes it.
    void Register(IKoRobotMovementTCPTransferCallBack* pCallBack);
    // Not marked broken.
    bool IsConnect();
    // One request and its answer: the answer's code, or -20, -7, -8, -9, -6.
    // ppReply (when given) receives the answer's payload with a reference
    // when an answer came (whatever its code), null when the connection
    // broke while waiting; after other failures it is not written.
    int SendData(unsigned short eCmd, unsigned short SubCmd, unsigned char byGroup, unsigned char byMotor,
                 void* pData, unsigned int nLen, IKoRobotMemoryBlock** ppReply, unsigned int nTimeOutMs,
                 unsigned char* pPrefix, unsigned int nPrefixLen);
    // Several requests, every one sent before the first answer is awaited:
    // each gets its sequence id in the order given, all go out back to back,
    // and the call returns once each has its answer or failure. Every item
    // ends as SendData would have ended it, with the same time-out each.
    void SendBatch(SKoRobotMovementTCPBatchItem* pItems, unsigned int nCount, unsigned int nTimeOutMs);
    // One push frame, no answer: 0, -7, -8 or -9.
    int PushData(unsigned short eCmd, unsigned short SubCmd, unsigned char byGroup, unsigned char byMotor,
                 const void* pData, unsigned int nLen);
    // 0, -1 (another reconnect runs), -4 or -5; -5 once closed.
    int ReConnect();
    // For good: every waiting request ends at once with -7, and every later
    // request, push or reconnect fails without touching the network. The
    // connection itself stays until the last holder lets go, so a sender
    // still inside a call never finds the client gone.
    void Close();

    void OnReceiveData(IKoRobotMemoryBlock* pBlock) override;
    void OnSocketBroken(EKoNotifySocketFailed eReason) override;
    bool CanUseCircleBuffer(unsigned char* pData, unsigned int nSize) override;

private:
    // Tests look at the pending map and the sequence counter through it.
    friend class CKoRobotMovementTCPTransferProbe;

    CKoRobotMovementTCPTransfer();
    ~CKoRobotMovementTCPTransfer() override;
    CKoRobotMovementTCPTransfer(const CKoRobotMovementTCPTransfer&) = delete;
    CKoRobotMovementTCPTransfer& operator=(const CKoRobotMovementTCPTransfer&) = delete;

    // A request filed and ready to go, with what its sender holds of it.
    struct SKoFiledRequest
    {
        CKoRobotMovementTCPRequestData* pRequest = nullptr;
        IKoRobotAlarmClock* pClock = nullptr;
        IKoRobotMemoryBlock* pFrame = nullptr;
        uint32_t nSeqID = 0;
        void Release();
    };

    int _Init(IKoRobotMemoryBlockPool* pPool, const char* szIP, unsigned int nPort);
    // Checks, numbers, packs and files one request with its clock running:
    // 0, or the code SendData returns for it (nothing is left filed then).
    int _FileRequest(unsigned short eCmd, unsigned short SubCmd, unsigned char byGroup, unsigned char byMotor,
                     void* pData, unsigned int nLen, unsigned int nTimeOutMs, unsigned char* pPrefix,
                     unsigned int nPrefixLen, SKoFiledRequest& sFiled);
    // Waits for a sent request: its result, or -6 with the record taken out.
    int _AwaitResult(SKoFiledRequest& sFiled, IKoRobotMemoryBlock** ppReply);
    void _LogFailure(unsigned short eCmd, unsigned short SubCmd, unsigned char byGroup, unsigned char byMotor);
    // Sends the frames that are present, in order, nBytes in all.
    bool _SendFrames(SKoFiledRequest* pFiled, unsigned int nCount, unsigned int nBytes);
    bool _ReqGenerateCommand(unsigned short eCmd, unsigned short SubCmd, unsigned char byGroup,
                             unsigned char byMotor, void* pData, unsigned int nLen, unsigned char* pPrefix,
                             unsigned int nPrefixLen, SKoRobotMovementEthernetProtocolData& sRequest,
                             SKoRobotMovementEthernetProtocolData& sExpected);
    void _RecviceDataWithCheck(IKoRobotMemoryBlock* pBlock, const SKoRobotMovementEthernetProtocolData& sHeader);
    int _ReConnect();
    // Packs a frame into a pooled block of its exact size: 0, -8 or -9.
    int _PackFrame(SKoRobotMovementEthernetProtocolData& sFrame, IKoRobotMemoryBlock** ppBlock);
    // Sends through the current client, which cannot be replaced meanwhile.
    bool _SendFrame(IKoRobotMemoryBlock* pFrame);
    // How long a sender watches for its answer before it sleeps.
    static constexpr unsigned int c_nAnswerSpinUs = 60;
    // A batch's last answer comes after the controller has handled the
    // others: the watch grows with the batch, up to a bound.
    static constexpr unsigned int c_nBatchSpinUsPerRequest = 10;
    static constexpr unsigned int c_nMaxSpinUs = 250;
    static constexpr unsigned int c_nMaxSpinning = 1;
    // Watches the request's readable flag for up to nSpinUs before its
    // sender sleeps on the clock, but only in a burst (the last answer came
    // less than c_nBurstGapNs ago) or for a batch (bBatch).
    void _SpinForResult(CKoRobotMovementTCPRequestData* pRequest, unsigned int nTimeOutMs,
                        unsigned int nSpinUs = c_nAnswerSpinUs, bool bBatch = false);
    // Notes that a sender has just had its answer.
    void _NoteAnswer();
    // Tells the callback that the connection is lost.
    void _NotifyLost();
    // Removes the request filed under nSeqID if it is still pRequest.
    void _RemoveRequest(uint32_t nSeqID, CKoRobotMovementTCPRequestData* pRequest);
    // Ends every filed request with nCode.
    void _FailAllRequests(int nCode);

    // The view a pushed frame is handed out in, kept for the next frame
    // while no callback kept it: a report stream then allocates nothing per
    // frame. Taken out while in use, so two receive threads (an old and a
    // new connection) never share it.
    std::atomic<CKoRobotMovementFrameView*> m_pSpareView;
    CKoRobotMovementTCPClient* m_pClient;
    IKoRobotMemoryBlockPool* m_pPool;
    std::atomic<IKoRobotMovementTCPTransferCallBack*> m_pCallBack;
    std::atomic<bool> m_bBroken;
    std::atomic<bool> m_bClosed;
    char m_szServerIP[16];
    unsigned int m_nServerPort;
    CKoRobotLock m_mutexRequest;
    std::map<uint32_t, CKoRobotMovementTCPRequestData*> m_mapRequest;
    CKoRobotLock m_mutexReConnect;
    std::atomic<uint32_t> m_nSeqID;
    // Senders hold it shared while they use the client; a reconnect holds it
    // exclusively only to take the client out or put the new one in, so no
    // sender uses a client that is being released, and a loss that an old
    // client reports comes before the new client is in place. Nothing is
    // called out to while it is held.
    std::shared_mutex m_mutexClient;
    // Senders watching for their answer right now.
    std::atomic<unsigned int> m_nSpinning;
    // When a sender last had its answer (steady clock, nanoseconds). A
    // sender in a burst of requests (back to back, a batch) watches for its
    // answer before it sleeps; one that comes after a pause (a paced
    // control loop) sleeps at once: on a shared processor its watch would
    // only delay the threads that make the answer.
    std::atomic<long long> m_nLastAnswerNs{0};
    static constexpr long long c_nBurstGapNs = 250000;
    // Losses reported so far: tells a reconnect whether its new client
    // reported one before the connection was put in place.
    std::atomic<uint32_t> m_nLossCount;
    // When the receive thread last purged records whose time ran out, in
    // steady-clock ticks. Atomic only because an old connection's receive
    // thread may still be finishing a frame when the new one starts.
    std::atomic<int64_t> m_nLastPurge;
};
