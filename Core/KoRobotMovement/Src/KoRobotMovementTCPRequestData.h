#pragma once

#include <atomic>

#include "IKoRobotEvent.h"
#include "IKoRobotMemoryBlock.h"
#include "IKoUnknown.h"
#include "KoRobotLock.h"
#include "KoRobotMovementProtocolDefine.h"

// The record of one waiting request: the answer it expects, the alarm clock
// its sender waits on, and the result once the answer (or a failure) is in.
// Shared by the sender, the pending map and the receive thread, each with
// its own reference.
class CKoRobotMovementTCPRequestData : public IKoUnknown
{
public:
    static bool CreateInstance(IKoRobotAlarmClock* pClock, const SKoRobotMovementEthernetProtocolData& sExpected,
                               CKoRobotMovementTCPRequestData** ppRequest);

    // SeqID, eCmd, SubCmd, Motor and Group equal the expected answer's.
    bool IsEquReqData(const SKoRobotMovementEthernetProtocolData& sAnswer);
    // Stores the result (the block may be null) and wakes the sender.
    void SetResultData(IKoRobotMemoryBlock* pBlock, int nCode);
    // The result code; ppBlock, when given, receives the result block with a
    // reference (null when there is none).
    int QueryResultBlock(IKoRobotMemoryBlock** ppBlock);
    // The clock ran out; false once a result was set.
    bool IsTimeOut();
    // Gives the request its whole time-out again from now.
    void ResetTimeOut();
    // True when a result came, false on time-out.
    bool Wait();
    bool CanReadResult();
    void GetRequestData(SKoRobotMovementEthernetProtocolData& sExpected);

private:
    CKoRobotMovementTCPRequestData();
    ~CKoRobotMovementTCPRequestData() override;
    CKoRobotMovementTCPRequestData(const CKoRobotMovementTCPRequestData&) = delete;
    CKoRobotMovementTCPRequestData& operator=(const CKoRobotMovementTCPRequestData&) = delete;

    bool _Init(IKoRobotAlarmClock* pClock, const SKoRobotMovementEthernetProtocolData& sExpected);

    int m_nResult;
    IKoRobotMemoryBlock* m_pResultBlock;
    IKoRobotAlarmClock* m_pClock;
    SKoRobotMovementEthernetProtocolData m_sExpected;
    std::atomic<bool> m_bReadable;
    // Guards the result: it is set on the receive thread (or by whoever
    // fails the request) and read by the sender.
    CKoRobotLock m_mutexResult;
};
