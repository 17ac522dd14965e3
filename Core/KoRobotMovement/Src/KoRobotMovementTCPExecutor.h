#pragma once

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "IKoRobotMemoryBlock.h"
#include "IKoRobotMovementTCPTransferCallBack.h"
#include "IKoUnknown.h"
#include "KoRobotLock.h"

class CKoRobotMovementTCPTransfer;

// A register number, carried in the sub-command of the set (1) and get (2)
// commands. The device headers name the registers they use.
enum EKoRobotMovementProtocolRegister : unsigned short
{
};

// One register read of a pipelined set: GetRegister's arguments and result.
struct SKoRobotMovementRegisterRead
{
    EKoRobotMovementProtocolRegister eReg;
    unsigned char byGroup;
    unsigned char byMotor;
    void* pDst;
    unsigned int nLen;
    unsigned char* pPrefix;
    unsigned int nPrefixLen;
    int nResult;  // out
};

// The one object through which every device talks to the controller: register
// reads and writes with fixed time-outs, custom requests, the CAN debug push,
// the connection state and the reconnect. It is also the hub that fans every
// pushed frame and connection notice out to the registered device callbacks.
class CKoRobotMovementTCPExecutor : public IKoUnknown, public IKoRobotMovementTCPTransferCallBack
{
public:
    // Time-out of every waiting call; working notices restart it.
    static constexpr unsigned int c_nRequestTimeOutMs = 5000;

    static bool CreateInstance(IKoRobotMemoryBlockPool* pPool, const char* szIP, unsigned int nPort,
                               CKoRobotMovementTCPExecutor** ppExecutor);

    // The reply block (the answer's data after its result code) is the
    // caller's to release.
    int GetCustomMsg(unsigned short eCmd, unsigned short SubCmd, unsigned char byGroup, unsigned char byMotor,
                     void* pData, unsigned int nLen, IKoRobotMemoryBlock** ppReply, unsigned char* pPrefix,
                     unsigned int nPrefixLen);
    // Copies the first nLen bytes of the register's value to pDst; -12 when
    // the answer carries fewer, -16 for a null pDst. pDst is left alone on
    // any failure.
    int GetRegister(EKoRobotMovementProtocolRegister eReg, unsigned char byGroup, unsigned char byMotor, void* pDst,
                    unsigned int nLen, unsigned char* pPrefix = nullptr, unsigned int nPrefixLen = 0);
    // The reads one GetRegister each would make, in the same order on the
    // wire and with the same results, but all sent before the first answer
    // is awaited: the whole set costs about one round trip.
    void GetRegisters(SKoRobotMovementRegisterRead* pReads, unsigned int nCount);
    // Without bWait the request waits about 1 ms: the answer's code when it
    // is already in, else 0.
    int SetCustomMsg(unsigned short eCmd, unsigned short SubCmd, unsigned char byGroup, unsigned char byMotor,
                     void* pData, unsigned int nLen, bool bWait, unsigned char* pPrefix, unsigned int nPrefixLen);
    int SetRegister(EKoRobotMovementProtocolRegister eReg, unsigned char byGroup, unsigned char byMotor,
                    const void* pData, unsigned int nLen, bool bWait, unsigned char* pPrefix = nullptr,
                    unsigned int nPrefixLen = 0);
    int SendDebugCanData(unsigned char byGroup, unsigned char byMotor, void* pData, unsigned int nLen);
    bool IsConnect();
    int ReConnect();
    // Shutting down: every waiting request ends at once with -7 and later
    // ones fail without waiting. The devices holding this executor stay
    // usable objects, only answerless.
    void Close();

    // A callback must not register or unregister callbacks from inside a
    // fan-out. After UnRegisterCB returns the callback is not called again.
    void RegisterCB(IKoRobotMovementTCPTransferCallBack* pCallBack);
    void UnRegisterCB(IKoRobotMovementTCPTransferCallBack* pCallBack);

    int OnTransData(const SKoRobotMovementEthernetProtocolData& sHeader, IKoRobotMemoryBlock* pData) override;
    void OnNotifyDeviceWorkStatus(EKoNotifySocketFailed eStatus) override;

private:
    CKoRobotMovementTCPExecutor();
    ~CKoRobotMovementTCPExecutor() override;
    CKoRobotMovementTCPExecutor(const CKoRobotMovementTCPExecutor&) = delete;
    CKoRobotMovementTCPExecutor& operator=(const CKoRobotMovementTCPExecutor&) = delete;

    bool _Init(IKoRobotMemoryBlockPool* pPool, const char* szIP, unsigned int nPort);
    // GetRegister's handling of an answer: copies the value or says why not.
    static int _CopyRegister(int nResult, IKoRobotMemoryBlock* pReply, void* pDst, unsigned int nLen);
    bool _IsFanOutThread() const;
    // Runs under the hub lock, on the fan-out's thread.
    void _DeliverDeferredStatus();
    // Under the hub lock; false (the set put back as it was) without memory.
    bool _RebuildSnapshot();

    CKoRobotMovementTCPTransfer* m_pTransfer;
    // Held for the whole fan-out, callbacks included: callbacks run under it
    // by design, so that UnRegisterCB can promise no later call.
    CKoRobotLock m_mutexHub;
    std::set<IKoRobotMovementTCPTransferCallBack*> m_setCallBack;
    // The same callbacks in the same order, laid out flat for the fan-out
    // that walks them at every frame; rebuilt whenever the set changes.
    std::vector<IKoRobotMovementTCPTransferCallBack*> m_vecCallBack;
    // The thread running a fan-out, and the connection notices that arrived
    // on that same thread while it ran (a send failing inside a callback):
    // they are delivered once the running fan-out has finished instead of
    // locking the hub a second time.
    std::atomic<std::thread::id> m_idFanOutThread;
    std::vector<EKoNotifySocketFailed> m_vecDeferredStatus;
};
