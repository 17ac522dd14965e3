/*
 * Gives devices one request API over a single TCP transfer, and fans out the transfer's frames and
 * status notices to every registered device callback. CreateInstance builds the transfer and
 * registers this executor with it; the destructor unregisters before releasing it. Callbacks sit
 * in a set, which rejects duplicates, and a vector copy of that set is what each fan-out walks
 * under the hub lock. A status notice raised on the fan-out thread itself is queued. It is
 * delivered after the running fan-out, so the lock is never taken twice on one thread.
 */
#include "KoRobotMovementTCPExecutor.h"

#include <cstring>
#include <new>

#include "KoRobotMovementProtocolDefine.h"
#include "KoRobotMovementTCPTransfer.h"

CKoRobotMovementTCPExecutor::CKoRobotMovementTCPExecutor() : m_pTransfer(nullptr) {}

CKoRobotMovementTCPExecutor::~CKoRobotMovementTCPExecutor()
{
    // Ends the receive thread (when this was the transfer's last holder)
    // while the hub is still whole: a fan-out may be running on it.
    if (m_pTransfer != nullptr)
        m_pTransfer->Register(nullptr);
    KoRefRelease(&m_pTransfer);
}

bool CKoRobotMovementTCPExecutor::CreateInstance(IKoRobotMemoryBlockPool* pPool, const char* szIP, unsigned int nPort,
                                                 CKoRobotMovementTCPExecutor** ppExecutor)
{
    // The out pointer is cleared first, so the caller sees nullptr on every failure path after
    // this.
    if (ppExecutor == nullptr)
        return false;
    *ppExecutor = nullptr;
    CKoRobotMovementTCPExecutor* pExecutor = KO_NEW CKoRobotMovementTCPExecutor();
    if (pExecutor == nullptr)
        return false;
    if (!pExecutor->_Init(pPool, szIP, nPort))
    {
        // Releasing the half-built object runs the destructor, which checks m_pTransfer for null
        // before using it.
        KoRefRelease(&pExecutor);
        return false;
    }
    *ppExecutor = pExecutor;
    return true;
}

bool CKoRobotMovementTCPExecutor::_Init(IKoRobotMemoryBlockPool* pPool, const char* szIP, unsigned int nPort)
{
    if (!CKoRobotMovementTCPTransfer::CreateInstance(pPool, szIP, nPort, &m_pTransfer))
        return false;
    // From here on the transfer calls OnTransData and OnNotifyDeviceWorkStatus on this executor.
    m_pTransfer->Register(this);
    return true;
}

int CKoRobotMovementTCPExecutor::GetCustomMsg(unsigned short eCmd, unsigned short SubCmd, unsigned char byGroup,
                                              unsigned char byMotor, void* pData, unsigned int nLen,
                                              IKoRobotMemoryBlock** ppReply, unsigned char* pPrefix,
                                              unsigned int nPrefixLen)
{
    return m_pTransfer->SendData(eCmd, SubCmd, byGroup, byMotor, pData, nLen, ppReply, c_nRequestTimeOutMs, pPrefix,
                                 nPrefixLen);
}

int CKoRobotMovementTCPExecutor::GetRegister(EKoRobotMovementProtocolRegister eReg, unsigned char byGroup,
                                             unsigned char byMotor, void* pDst, unsigned int nLen,
                                             unsigned char* pPrefix, unsigned int nPrefixLen)
{
    IKoRobotMemoryBlock* pReply = nullptr;
    int nResult = GetCustomMsg(EKoFrameCmdGetRegister, static_cast<unsigned short>(eReg), byGroup, byMotor, nullptr,
                               0, &pReply, pPrefix, nPrefixLen);
    // The transfer's code is kept unless it is 0 and a reply exists; only then does the reply
    // decide the result.
    nResult = _CopyRegister(nResult, pReply, pDst, nLen);
    KoRefRelease(&pReply);
    return nResult;
}

int CKoRobotMovementTCPExecutor::_CopyRegister(int nResult, IKoRobotMemoryBlock* pReply, void* pDst,
                                               unsigned int nLen)
{
    // Examples: with nLen 4 and pDst null, the result is -16. A 4-byte reply for nLen 8 gives -12.
    // nLen 0 succeeds with no copy. A reply longer than nLen copies only its first nLen bytes.
    if (nResult == 0 && pReply != nullptr)
    {
        unsigned int nSize = 0;
        const unsigned char* pValue = pReply->QueryMemory(nSize);
        if (nLen > 0 && pDst == nullptr)
            nResult = -16;
        else if (nSize < nLen || (nLen > 0 && pValue == nullptr))
            nResult = -12;
        else if (nLen > 0)
            std::memcpy(pDst, pValue, nLen);
    }
    return nResult;
}

void CKoRobotMovementTCPExecutor::GetRegisters(SKoRobotMovementRegisterRead* pReads, unsigned int nCount)
{
    // With no reads there is nothing to send and nothing to write back.
    if (pReads == nullptr || nCount == 0)
        return;
    // A handful of reads (a limb's joints) fit on the stack.
    const unsigned int c_nStackItems = 32;
    // Up to 32 items live on the stack; more go to a heap vector. If that vector cannot be
    // allocated, every read gets -9 and nothing is sent.
    SKoRobotMovementTCPBatchItem sStack[c_nStackItems];
    std::vector<SKoRobotMovementTCPBatchItem> vecHeap;
    SKoRobotMovementTCPBatchItem* pItems = sStack;
    if (nCount > c_nStackItems)
    {
        try
        {
            vecHeap.resize(nCount);
        }
        catch (const std::bad_alloc&)
        {
            for (unsigned int i = 0; i < nCount; ++i)
                pReads[i].nResult = -9;
            return;
        }
        pItems = vecHeap.data();
    }
    for (unsigned int i = 0; i < nCount; ++i)
    {
        const SKoRobotMovementRegisterRead& sRead = pReads[i];
        // Each item is a get-register request with no payload. Its nResult and pReply start at 0
        // and null and are read back once SendBatch returns.
        pItems[i] = SKoRobotMovementTCPBatchItem{EKoFrameCmdGetRegister,
                                                 static_cast<unsigned short>(sRead.eReg),
                                                 sRead.byGroup,
                                                 sRead.byMotor,
                                                 nullptr,
                                                 0,
                                                 sRead.pPrefix,
                                                 sRead.nPrefixLen,
                                                 0,
                                                 nullptr};
    }
    m_pTransfer->SendBatch(pItems, nCount, c_nRequestTimeOutMs);
    for (unsigned int i = 0; i < nCount; ++i)
    {
        // Each item's result is copied as in GetRegister, and its reply reference is released
        // right after.
        pReads[i].nResult = _CopyRegister(pItems[i].nResult, pItems[i].pReply, pReads[i].pDst, pReads[i].nLen);
        KoRefRelease(&pItems[i].pReply);
    }
}

int CKoRobotMovementTCPExecutor::SetCustomMsg(unsigned short eCmd, unsigned short SubCmd, unsigned char byGroup,
                                              unsigned char byMotor, void* pData, unsigned int nLen, bool bWait,
                                              unsigned char* pPrefix, unsigned int nPrefixLen)
{
    const int nResult = m_pTransfer->SendData(eCmd, SubCmd, byGroup, byMotor, pData, nLen, nullptr,
                                              bWait ? c_nRequestTimeOutMs : 0, pPrefix, nPrefixLen);
    // With bWait false the wait is 0. A -6 from the transfer then counts as success, while any
    // other code passes through unchanged.
    if (!bWait && nResult == -6)
        return 0;
    return nResult;
}

int CKoRobotMovementTCPExecutor::SetRegister(EKoRobotMovementProtocolRegister eReg, unsigned char byGroup,
                                             unsigned char byMotor, const void* pData, unsigned int nLen, bool bWait,
                                             unsigned char* pPrefix, unsigned int nPrefixLen)
{
    // A set-register is a custom message with EKoFrameCmdSetRegister as the command and the
    // register id as the sub-command.
    return SetCustomMsg(EKoFrameCmdSetRegister, static_cast<unsigned short>(eReg), byGroup, byMotor,
                        const_cast<void*>(pData), nLen, bWait, pPrefix, nPrefixLen);
}

int CKoRobotMovementTCPExecutor::SendDebugCanData(unsigned char byGroup, unsigned char byMotor, void* pData,
                                                  unsigned int nLen)
{
    // Pushed with no reply and no wait.
    return m_pTransfer->PushData(EKoFrameCmdCanDebug, 0, byGroup, byMotor, pData, nLen);
}

bool CKoRobotMovementTCPExecutor::IsConnect()
{
    return m_pTransfer->IsConnect();
}

int CKoRobotMovementTCPExecutor::ReConnect()
{
    return m_pTransfer->ReConnect();
}

void CKoRobotMovementTCPExecutor::Close()
{
    m_pTransfer->Close();
}

void CKoRobotMovementTCPExecutor::RegisterCB(IKoRobotMovementTCPTransferCallBack* pCallBack)
{
    if (pCallBack == nullptr)
        return;
    std::lock_guard<CKoRobotLock> lock(m_mutexHub);
    try
    {
        // A callback that is already registered is left as it is and not added twice.
        if (!m_setCallBack.insert(pCallBack).second)
            return;
    }
    catch (const std::bad_alloc&)
    {
        // Not registered: the device hears no reports, nothing else breaks.
        return;
    }
    // If the copy cannot grow, the insert is rolled back so that the set and the copy keep the
    // same members.
    if (!_RebuildSnapshot())
        m_setCallBack.erase(pCallBack);
}

bool CKoRobotMovementTCPExecutor::_RebuildSnapshot()
{
    try
    {
        // Never shrinks below what it held: an unregistering device always
        // finds room, so a removal cannot fail.
        m_vecCallBack.reserve(m_setCallBack.size());
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    // After reserve, the capacity is at least the set's size, so assign needs no new memory here.
    m_vecCallBack.assign(m_setCallBack.begin(), m_setCallBack.end());
    return true;
}

void CKoRobotMovementTCPExecutor::UnRegisterCB(IKoRobotMovementTCPTransferCallBack* pCallBack)
{
    if (pCallBack == nullptr)
        return;
    std::lock_guard<CKoRobotLock> lock(m_mutexHub);
    // The copy is only rebuilt when something was actually removed. A smaller set always fits, so
    // this rebuild cannot fail.
    if (m_setCallBack.erase(pCallBack) != 0)
        _RebuildSnapshot();
}

bool CKoRobotMovementTCPExecutor::_IsFanOutThread() const
{
    // Read without the hub lock: only the thread that holds the lock writes
    // its own id here, so the comparison is true exactly on that thread.
    // Relaxed is enough: a thread always sees its own last store, and no
    // other thread ever stores this thread's id.
    return m_idFanOutThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

int CKoRobotMovementTCPExecutor::OnTransData(const SKoRobotMovementEthernetProtocolData& sHeader,
                                             IKoRobotMemoryBlock* pData)
{
    // The hub lock is held while the devices' callbacks run: that is what
    // lets UnRegisterCB promise that a callback is not called afterwards.
    std::lock_guard<CKoRobotLock> lock(m_mutexHub);
    // Records which thread runs this fan-out, so that a notice raised from inside a callback is
    // queued instead of taking the lock again.
    m_idFanOutThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    for (IKoRobotMovementTCPTransferCallBack* pCallBack : m_vecCallBack)
        pCallBack->OnTransData(sHeader, pData);
    _DeliverDeferredStatus();
    // A default id matches no thread, which marks that no fan-out is running.
    m_idFanOutThread.store(std::thread::id(), std::memory_order_relaxed);
    return 0;
}

void CKoRobotMovementTCPExecutor::OnNotifyDeviceWorkStatus(EKoNotifySocketFailed eStatus)
{
    if (_IsFanOutThread())
    {
        // A send failed inside a callback of the fan-out running on this
        // thread: the hub lock is ours already. The notice waits until the
        // running fan-out has finished.
        try
        {
            // If the queue cannot grow, this notice is dropped.
            m_vecDeferredStatus.push_back(eStatus);
        }
        catch (const std::bad_alloc&)
        {
        }
        return;
    }
    // A notice from any other thread waits here until a running fan-out releases the hub lock.
    std::lock_guard<CKoRobotLock> lock(m_mutexHub);
    m_idFanOutThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    for (IKoRobotMovementTCPTransferCallBack* pCallBack : m_vecCallBack)
        pCallBack->OnNotifyDeviceWorkStatus(eStatus);
    _DeliverDeferredStatus();
    m_idFanOutThread.store(std::thread::id(), std::memory_order_relaxed);
}

void CKoRobotMovementTCPExecutor::_DeliverDeferredStatus()
{
    // Notices raised by the callbacks below land in the vector again and are
    // delivered by the next turn of the loop.
    while (!m_vecDeferredStatus.empty())
    {
        const EKoNotifySocketFailed eStatus = m_vecDeferredStatus.front();
        // Notices leave from the front, in the order they were raised. If A and B were queued, A
        // reaches every callback before B.
        m_vecDeferredStatus.erase(m_vecDeferredStatus.begin());
        for (IKoRobotMovementTCPTransferCallBack* pCallBack : m_vecCallBack)
            pCallBack->OnNotifyDeviceWorkStatus(eStatus);
    }
}
