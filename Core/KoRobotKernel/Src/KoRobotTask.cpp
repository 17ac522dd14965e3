#include "KoRobotTask.h"

#include <exception>

#include "KoRobotManualEvent.h"

namespace
{
// How often a Start looks for its run before it sleeps.
const int kStartLookups = 64;
}  // namespace

bool CKoRobotTask::CreateInstance(IKoRobotTaskParent* pParent, CKoRobotTask** ppTask)
{
    if (ppTask == nullptr)
        return false;
    CKoRobotTask* pTask = KO_NEW CKoRobotTask();
    if (pTask != nullptr && !pTask->_Init(pParent))
        KoRefRelease(&pTask);
    *ppTask = pTask;
    return pTask != nullptr;
}

CKoRobotTask::CKoRobotTask()
    : m_bExit(false),
      m_pRunEvent(nullptr),
      m_nState(KO_TASK_NO_THREAD),
      m_pTaskThread(nullptr),
      m_pRunner(nullptr),
      m_pParent(nullptr),
      m_bRun(false),
      m_nRunId(0),
      m_nActiveRunId(0),
      m_nFinishedRunId(0),
      m_nParentCalls(0),
      m_bPoolOwnedRun(false),
      m_nStartWaiters(0)
{
}

CKoRobotTask::~CKoRobotTask()
{
    std::thread* pThread = nullptr;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        _StopLocked(lock);
        m_bExit.store(true);
        m_condition.notify_all();
        pThread = m_pTaskThread;
        m_pTaskThread = nullptr;
    }
    if (pThread != nullptr)
    {
        pThread->join();
        delete pThread;
    }
    KoRefRelease(&m_pRunEvent);
    KoRefRelease(&m_pRunner);
}

bool CKoRobotTask::_Init(IKoRobotTaskParent* pParent)
{
    if (pParent == nullptr)
        return false;
    m_pParent = pParent;
    return CKoRobotManualEvent::CreateInstance(false, &m_pRunEvent);
}

uint32_t CKoRobotTask::Release()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Decremented under the lock so that FreeParent either sees the
    // hand-back in flight or the hand-back sees no parent: the pool never
    // drops its reference under a release that is still using the task.
    const uint32_t nPrev = _DecrementRef();
    if (nPrev == 2)
    {
        _CallParent(lock, &IKoRobotTaskParent::RecoveryTask);
    }
    else if (nPrev == 1)
    {
        lock.unlock();
        delete this;
    }
    return nPrev - 1;
}

bool CKoRobotTask::Start()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Already started (possibly with its job done and the stop not yet
    // handled): the job does not run again.
    if (m_bRun)
        return true;
    if (m_pRunner == nullptr || m_bExit.load())
        return false;
    if (m_pTaskThread == nullptr)
    {
        m_nState.store(KO_TASK_IDLE);
        try
        {
            // The thread's first step takes m_mutex, so it starts working
            // only once m_pTaskThread is published.
            m_pTaskThread = KO_NEW std::thread(&CKoRobotTask::_OnTaskWork, this);
        }
        catch (const std::exception&)
        {
            m_pTaskThread = nullptr;
        }
        if (m_pTaskThread == nullptr)
        {
            m_nState.store(KO_TASK_NO_THREAD);
            return false;
        }
    }
    m_bRun = true;
    const uint64_t nRun = ++m_nRunId;
    m_pRunEvent->SetEvent();
    // Woken after the unlock, the thread finds the lock free instead of
    // going back to sleep on it.
    lock.unlock();
    m_condition.notify_all();
    // The thread takes a run up within microseconds. Looking for that for a
    // moment before going to sleep spares the thread a wake-up call (and a
    // lock hand-over) on its way to the job; a Start that does sleep is
    // woken by the thread.
    for (int i = 0; i < kStartLookups; ++i)
    {
        if (m_nActiveRunId.load() == nRun)
            return true;
        std::this_thread::yield();
    }
    lock.lock();
    // Until the thread has started this run, or another thread has stopped
    // it in the meantime.
    ++m_nStartWaiters;
    m_condition.wait(lock, [&]() { return m_nActiveRunId.load() == nRun || !m_bRun || m_nRunId != nRun; });
    --m_nStartWaiters;
    return true;
}

void CKoRobotTask::Stop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    _StopLocked(lock);
}

void CKoRobotTask::_StopLocked(std::unique_lock<std::mutex>& lock)
{
    const uint64_t nRun = m_nRunId;
    if (m_bRun)
    {
        m_bRun = false;
        m_pRunEvent->ResetEvent();
        m_condition.notify_all();
    }
    // The thread either finishes off this run (after its job returns) or,
    // if it never took it up, never will now that the request is gone. A run
    // that another caller stopped is waited for too: its job may still run.
    m_condition.wait(lock, [&]() {
        const uint64_t nActive = m_nActiveRunId.load();
        return nActive == 0 || nActive > nRun;
    });
}

bool CKoRobotTask::IsRunning()
{
    return m_pRunEvent->WaitEvent(0);
}

bool CKoRobotTask::BindRunner(IKoRobotTaskRunner* pRunner)
{
    IKoRobotTaskRunner* pOld = nullptr;
    bool bBound = false;
    KoRefAdd(pRunner);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pOld = m_pRunner;
        m_pRunner = pRunner;
        bBound = m_pRunner != nullptr;
    }
    // Dropping a runner may destroy its job and whatever the job holds:
    // never under our lock.
    KoRefRelease(&pOld);
    return bBound;
}

void CKoRobotTask::FreeParent()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_pParent = nullptr;
    m_condition.wait(lock, [this]() { return m_nParentCalls == 0; });
}

bool CKoRobotTask::_CallParent(std::unique_lock<std::mutex>& lock,
                               void (IKoRobotTaskParent::*pfnCall)(IKoRobotTask*))
{
    IKoRobotTaskParent* pParent = m_pParent;
    if (pParent == nullptr)
        return false;
    ++m_nParentCalls;
    lock.unlock();
    (pParent->*pfnCall)(this);
    lock.lock();
    if (--m_nParentCalls == 0)
        m_condition.notify_all();
    return true;
}

bool CKoRobotTask::_AddStopNoticeRef()
{
    uint32_t nCount = m_nRefCount.load();
    while (nCount >= 2)
    {
        if (m_nRefCount.compare_exchange_weak(nCount, nCount + 1))
            return true;
    }
    return false;
}

void CKoRobotTask::_StopFinishedRun()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_bRun && m_nFinishedRunId == m_nRunId)
        _StopLocked(lock);
}

void CKoRobotTask::_SetPoolOwnedRun(bool bOwned)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bPoolOwnedRun = bOwned;
}

bool CKoRobotTask::_TakePoolOwnedRun()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool bOwned = m_bPoolOwnedRun;
    m_bPoolOwnedRun = false;
    return bOwned;
}

void CKoRobotTask::_OnTaskWork()
{
    // The runner of the started run, with a reference of this thread's own,
    // so that a BindRunner meanwhile cannot pull it away under the job.
    IKoRobotTaskRunner* pRunner = nullptr;
    uint64_t nRun = 0;
    bool bStarted = false;
    bool bExecuted = false;

    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        if (m_bExit.load())
            break;

        // The run was stopped (or stopped and started again): finish it off.
        if (bStarted && (!m_bRun || m_nRunId != nRun))
        {
            lock.unlock();
            if (pRunner != nullptr)
                pRunner->ClearResource();
            KoRefRelease(&pRunner);
            lock.lock();
            bStarted = false;
            m_nActiveRunId = 0;
            m_nState.store(KO_TASK_IDLE);
            m_condition.notify_all();
            continue;
        }

        if (m_bRun && !bStarted)
        {
            nRun = m_nRunId;
            pRunner = m_pRunner;
            KoRefAdd(pRunner);
            lock.unlock();
            if (pRunner != nullptr)
                pRunner->Init();
            lock.lock();
            bStarted = true;
            bExecuted = false;
            m_nActiveRunId = nRun;
            m_nState.store(KO_TASK_STARTED);
            if (m_nStartWaiters != 0)
                m_condition.notify_all();
            continue;
        }

        if (bStarted && pRunner != nullptr)
        {
            // The runner is outside code: ask it without holding the lock,
            // then look at the requests again.
            lock.unlock();
            const bool bRunnerDone = pRunner->IsStop();
            if (!bRunnerDone)
            {
                bExecuted = true;
                pRunner->Execute(m_pRunEvent);
            }
            lock.lock();
            if (!bRunnerDone)
            {
                m_nFinishedRunId = nRun;
                continue;
            }
            if (bExecuted && m_bRun && m_nRunId == nRun && !m_bExit.load())
            {
                bExecuted = false;
                _CallParent(lock, &IKoRobotTaskParent::OnNotifyStop);
                continue;
            }
            if (m_bExit.load() || !m_bRun || m_nRunId != nRun)
                continue;
        }

        // Idle, or started with the job done: sleep until a request comes.
        m_condition.wait(lock);
    }

    if (bStarted)
    {
        lock.unlock();
        if (pRunner != nullptr)
            pRunner->ClearResource();
        KoRefRelease(&pRunner);
        lock.lock();
        m_nActiveRunId = 0;
    }
    m_nState.store(KO_TASK_NO_THREAD);
    m_condition.notify_all();
}
