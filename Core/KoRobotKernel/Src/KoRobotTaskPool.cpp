#include "KoRobotTaskPool.h"

#include <exception>

#include "KoRobotTaskRunner.h"

bool CKoRobotTaskPool::CreateInstance(IKoRobotTaskPool** ppPool)
{
    if (ppPool == nullptr)
        return false;
    CKoRobotTaskPool* pPool = KO_NEW CKoRobotTaskPool();
    if (pPool != nullptr && !pPool->_Init())
        KoRefRelease(&pPool);
    *ppPool = pPool;
    return pPool != nullptr;
}

CKoRobotTaskPool::CKoRobotTaskPool() : m_pStopQueue(nullptr), m_bStopRequested(false), m_pExitEvent(nullptr)
{
}

CKoRobotTaskPool::~CKoRobotTaskPool()
{
    // The pool thread goes first: once it is joined nothing but this
    // destructor stops or releases tasks on the pool's behalf.
    if (m_pExitEvent != nullptr)
    {
        std::lock_guard<std::mutex> lock(m_mutexStop);
        m_pExitEvent->SetEvent();
        m_condStop.notify_all();
    }
    if (m_threadPool.joinable())
        m_threadPool.join();

    std::deque<CKoRobotTask*> dequeAll;
    {
        std::lock_guard<std::mutex> lock(m_mutexList);
        dequeAll.swap(m_dequeAll);
        m_dequeFree.clear();
    }
    // After this no task calls into the pool any more, and every notice
    // that was on its way has reached the stop queue.
    for (CKoRobotTask* pTask : dequeAll)
        pTask->FreeParent();

    // Notices nobody will handle now: drop their references. Tasks a user
    // still holds survive without a pool; the others end below.
    std::deque<IKoRobotTask*> dequePending;
    if (m_pStopQueue != nullptr)
    {
        std::lock_guard<std::mutex> lock(m_mutexStop);
        dequePending.swap(*m_pStopQueue);
    }
    KoRefReleaseAll(dequePending);
    for (CKoRobotTask* pTask : dequeAll)
    {
        // A job the pool started on nobody's behalf is stopped (its run
        // event cleared) and waited for when its task is deleted.
        if (pTask->_TakePoolOwnedRun())
            pTask->Release();
        pTask->Release();
    }

    KoPtrDelete(&m_pStopQueue);
    KoRefRelease(&m_pExitEvent);
}

bool CKoRobotTaskPool::_Init()
{
    m_pStopQueue = KO_NEW std::deque<IKoRobotTask*>();
    if (m_pStopQueue == nullptr)
        return false;
    if (!KoCreateRobotManualEvent(false, &m_pExitEvent))
        return false;
    try
    {
        m_threadPool = std::thread(&CKoRobotTaskPool::_OnThreadPoolWork, this);
    }
    catch (const std::exception&)
    {
        return false;
    }
    return true;
}

bool CKoRobotTaskPool::_ObtainTask(IKoRobotTaskRunner* pRunner, CKoRobotTask** ppTask)
{
    CKoRobotTask* pTask = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutexList);
        if (!m_dequeFree.empty())
        {
            pTask = m_dequeFree.front();
            m_dequeFree.pop_front();
        }
        else
        {
            if (!CKoRobotTask::CreateInstance(this, &pTask))
                return false;
            try
            {
                m_dequeAll.push_back(pTask);
            }
            catch (const std::exception&)
            {
                // Never started, so it makes no call into the pool.
                pTask->FreeParent();
                KoRefRelease(&pTask);
                return false;
            }
        }
    }
    pTask->BindRunner(pRunner);
    pTask->AddRef();
    *ppTask = pTask;
    return true;
}

bool CKoRobotTaskPool::CreateTask(IKoRobotTaskRunner* pRunner, IKoRobotTask** ppTask)
{
    if (ppTask == nullptr)
        return false;
    CKoRobotTask* pTask = nullptr;
    const bool bObtained = _ObtainTask(pRunner, &pTask);
    *ppTask = pTask;
    return bObtained;
}

bool CKoRobotTaskPool::CreateTask(const KoRobotThreadJob& job)
{
    IKoRobotTaskRunner* pRunner = nullptr;
    if (!CKoRobotTaskRunner::CreateInstance(job, &pRunner))
        return false;
    CKoRobotTask* pTask = nullptr;
    const bool bObtained = _ObtainTask(pRunner, &pTask);
    KoRefRelease(&pRunner);
    if (!bObtained)
        return false;
    // The caller gets no task, so the pool keeps the caller's reference for
    // the run and drops it once the job has returned (or the pool ends).
    pTask->_SetPoolOwnedRun(true);
    if (!pTask->Start())
    {
        pTask->_TakePoolOwnedRun();
        pTask->Release();
        return false;
    }
    return true;
}

unsigned int CKoRobotTaskPool::GetTaskCount()
{
    std::lock_guard<std::mutex> lock(m_mutexList);
    return static_cast<unsigned int>(m_dequeFree.size());
}

void CKoRobotTaskPool::RecoveryTask(IKoRobotTask* pTask)
{
    CKoRobotTask* pOwnTask = dynamic_cast<CKoRobotTask*>(pTask);
    if (pOwnTask == nullptr)
        return;
    // Outside the list lock: a running job is waited for here.
    pOwnTask->Stop();
    std::lock_guard<std::mutex> lock(m_mutexList);
    m_dequeFree.push_back(pOwnTask);
}

void CKoRobotTaskPool::OnNotifyStop(IKoRobotTask* pTask)
{
    if (pTask == nullptr)
        return;
    CKoRobotTask* pOwnTask = dynamic_cast<CKoRobotTask*>(pTask);
    if (pOwnTask != nullptr)
    {
        // Its users have let it go: the hand-back already stopped it.
        if (!pOwnTask->_AddStopNoticeRef())
            return;
    }
    else
    {
        pTask->AddRef();
    }
    std::lock_guard<std::mutex> lock(m_mutexStop);
    try
    {
        m_pStopQueue->push_back(pTask);
    }
    catch (const std::exception&)
    {
        // Unqueued, the notice is lost; the task stays started until its
        // user stops or releases it. Its reference cannot be dropped here,
        // under the lock, without risking a hand-back into this pool.
        return;
    }
    m_bStopRequested.store(true);
    m_condStop.notify_one();
}

void CKoRobotTaskPool::_HandleStopNotice(IKoRobotTask* pTask)
{
    CKoRobotTask* pOwnTask = dynamic_cast<CKoRobotTask*>(pTask);
    if (pOwnTask == nullptr)
    {
        if (pTask->IsRunning())
            pTask->Stop();
        pTask->Release();
        return;
    }
    pOwnTask->_StopFinishedRun();
    const bool bPoolOwned = pOwnTask->_TakePoolOwnedRun();
    // The notice's reference first: with a pool-owned run the second
    // release is the one that hands the task back.
    pOwnTask->Release();
    if (bPoolOwned)
        pOwnTask->Release();
}

void CKoRobotTaskPool::_OnThreadPoolWork()
{
    std::deque<IKoRobotTask*> dequeWork;
    for (;;)
    {
        {
            std::unique_lock<std::mutex> lock(m_mutexStop);
            m_condStop.wait(lock, [this]() { return m_bStopRequested.load() || m_pExitEvent->WaitEvent(0); });
            // Notices still queued at the end are dropped by the destructor.
            if (m_pExitEvent->WaitEvent(0))
                return;
            dequeWork.swap(*m_pStopQueue);
            m_bStopRequested.store(false);
        }
        while (!dequeWork.empty())
        {
            IKoRobotTask* pTask = dequeWork.front();
            dequeWork.pop_front();
            _HandleStopNotice(pTask);
        }
    }
}

bool KoCreateRobotTaskPool(IKoRobotTaskPool** ppPool)
{
    return CKoRobotTaskPool::CreateInstance(ppPool);
}
