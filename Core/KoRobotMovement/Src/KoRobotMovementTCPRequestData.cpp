/*
 * Implements the record of one waiting request. CreateInstance builds it around an alarm clock it
 * keeps a reference to, plus the expected answer header. SetResultData stores the result under the
 * result lock, raises the readable flag, then stops the clock so the sender's Wait ends.
 * QueryResultBlock hands the result back to the sender, and the timing calls pass straight to the
 * clock.
 */
#include "KoRobotMovementTCPRequestData.h"

CKoRobotMovementTCPRequestData::CKoRobotMovementTCPRequestData()
    : m_nResult(0), m_pResultBlock(nullptr), m_pClock(nullptr), m_sExpected(), m_bReadable(false)
{
}

CKoRobotMovementTCPRequestData::~CKoRobotMovementTCPRequestData()
{
    KoRefRelease(&m_pResultBlock);
    KoRefRelease(&m_pClock);
}

bool CKoRobotMovementTCPRequestData::CreateInstance(IKoRobotAlarmClock* pClock,
                                                    const SKoRobotMovementEthernetProtocolData& sExpected,
                                                    CKoRobotMovementTCPRequestData** ppRequest)
{
    if (ppRequest == nullptr)
        return false;
    *ppRequest = nullptr;
    CKoRobotMovementTCPRequestData* pRequest = KO_NEW CKoRobotMovementTCPRequestData();
    if (pRequest == nullptr)
        return false;
    // A clock-less record is released at once and *ppRequest stays null.
    if (!pRequest->_Init(pClock, sExpected))
    {
        KoRefRelease(&pRequest);
        return false;
    }
    *ppRequest = pRequest;
    return true;
}

bool CKoRobotMovementTCPRequestData::_Init(IKoRobotAlarmClock* pClock,
                                           const SKoRobotMovementEthernetProtocolData& sExpected)
{
    if (pClock == nullptr)
        return false;
    m_pClock = pClock;
    KoRefAdd(m_pClock);
    m_sExpected = sExpected;
    return true;
}

bool CKoRobotMovementTCPRequestData::IsEquReqData(const SKoRobotMovementEthernetProtocolData& sAnswer)
{
    // Opera is not compared, so a working notice with the same SeqID, command, motor and group
    // matches as well as the answer does.
    return sAnswer.SeqID == m_sExpected.SeqID && sAnswer.eCmd == m_sExpected.eCmd &&
           sAnswer.SubCmd == m_sExpected.SubCmd && sAnswer.Motor == m_sExpected.Motor &&
           sAnswer.Group == m_sExpected.Group;
}

void CKoRobotMovementTCPRequestData::SetResultData(IKoRobotMemoryBlock* pBlock, int nCode)
{
    IKoRobotMemoryBlock* pOld = nullptr;
    {
        std::lock_guard<CKoRobotLock> lock(m_mutexResult);
        // The replaced block is released only after the lock is left, so its release never runs
        // under m_mutexResult.
        pOld = m_pResultBlock;
        m_pResultBlock = pBlock;
        KoRefAdd(m_pResultBlock);
        m_nResult = nCode;
    }
    KoRefRelease(&pOld);
    // The flag is raised and the clock stopped only after the result is stored, so a sender that
    // sees either one reads the final result.
    m_bReadable.store(true);
    m_pClock->StopRecord();
}

int CKoRobotMovementTCPRequestData::QueryResultBlock(IKoRobotMemoryBlock** ppBlock)
{
    std::lock_guard<CKoRobotLock> lock(m_mutexResult);
    if (ppBlock != nullptr)
    {
        *ppBlock = m_pResultBlock;
        KoRefAdd(*ppBlock);
    }
    return m_nResult;
}

bool CKoRobotMovementTCPRequestData::IsTimeOut()
{
    bool bStopped = false;
    return m_pClock->IsTimeOut(bStopped);
}

void CKoRobotMovementTCPRequestData::ResetTimeOut()
{
    m_pClock->ReStartRecord();
}

bool CKoRobotMovementTCPRequestData::Wait()
{
    return m_pClock->Wait();
}

bool CKoRobotMovementTCPRequestData::CanReadResult()
{
    return m_bReadable.load();
}

void CKoRobotMovementTCPRequestData::GetRequestData(SKoRobotMovementEthernetProtocolData& sExpected)
{
    sExpected = m_sExpected;
}
