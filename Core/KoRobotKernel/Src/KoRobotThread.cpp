#include "KoRobotThread.h"

#include <exception>
#include <new>

#include "KoRobotManualEvent.h"

bool CKoRobotThread::CreateInstance(IKoRobotThread** ppThread)
{
    if (ppThread == nullptr)
        return false;
    CKoRobotThread* pThread = KO_NEW CKoRobotThread();
    if (pThread != nullptr && !pThread->_Init())
        KoRefRelease(&pThread);
    *ppThread = pThread;
    return pThread != nullptr;
}

CKoRobotThread::CKoRobotThread()
    : m_pWorkThread(nullptr),
      m_pJob(nullptr),
      m_pStopEvent(nullptr),
      m_pExitEvent(nullptr),
      m_nState(KO_THREAD_CREATED),
      m_pLoopLeftover(nullptr)
{
}

CKoRobotThread::~CKoRobotThread()
{
    if (m_pWorkThread != nullptr)
    {
        if (m_pWorkThread->get_id() == std::this_thread::get_id())
        {
            // The job released the last reference: a thread cannot wait for
            // or join itself. Let the loop finish the current call with what
            // it needs and end on its own.
            SKoRobotThreadLoopLeftover* pLeftover = m_pLoopLeftover;
            pLeftover->bOrphaned = true;
            pLeftover->pJob = m_pJob;
            pLeftover->pStopEvent = m_pStopEvent;
            pLeftover->pExitEvent = m_pExitEvent;
            m_pJob = nullptr;
            m_pStopEvent = nullptr;
            m_pExitEvent = nullptr;
            m_pWorkThread->detach();
        }
        else
        {
            Exit(2000);
            m_pWorkThread->join();
        }
        KoPtrDelete(&m_pWorkThread);
    }
    KoRefRelease(&m_pStopEvent);
    KoRefRelease(&m_pExitEvent);
    KoPtrDelete(&m_pJob);
}

bool CKoRobotThread::_Init()
{
    m_pJob = KO_NEW KoRobotThreadJob();
    if (m_pJob == nullptr)
        return false;
    if (!CKoRobotManualEvent::CreateInstance(false, &m_pStopEvent))
        return false;
    return CKoRobotManualEvent::CreateInstance(false, &m_pExitEvent);
}

bool CKoRobotThread::SetWorkJob(const KoRobotThreadJob& job)
{
    try
    {
        // Copy-and-swap: on failure the stored job stays as it was.
        *m_pJob = job;
    }
    catch (const std::exception&)
    {
        return false;
    }
    return true;
}

bool CKoRobotThread::Run()
{
    if (!*m_pJob)
        return false;
    // Once ended (or asked to end) the loop never comes back; waiting for it
    // to run would wait forever.
    if (m_pExitEvent->WaitEvent(0) || m_nState.load() == KO_THREAD_ENDED)
        return false;
    {
        // Looked at under the lock it is made under: two Runs on two threads
        // would otherwise each find no loop and each start one.
        std::lock_guard<CKoRobotLock> lock(m_mutexStart);
        if (m_pWorkThread == nullptr)
        {
            try
            {
                m_pWorkThread = KO_NEW std::thread(&CKoRobotThread::_OnThreadWorkLoop, this);
            }
            catch (const std::exception&)
            {
                m_pWorkThread = nullptr;
            }
            if (m_pWorkThread == nullptr)
                return false;
        }
    }
    m_pStopEvent->ResetEvent();
    // After the reset: a Stop that read the count before this saw it change;
    // one that read it after comes after the reset, so its stop holds.
    m_nRuns.fetch_add(1);
    int32_t nState = m_nState.load();
    while (nState != KO_THREAD_RUNNING && nState != KO_THREAD_ENDED)
    {
        // A Stop on another thread since the reset above: the loop does not
        // run again until the next Run, so this one would wait for good.
        if (m_pStopEvent->WaitEvent(0))
            return false;
        KoSleep(1);
        nState = m_nState.load();
    }
    return nState == KO_THREAD_RUNNING;
}

void CKoRobotThread::Stop()
{
    const uint64_t nRunsSeen = m_nRuns.load();
    m_pStopEvent->SetEvent();
    // Only a running loop has a stop to report; a loop that never ran or has
    // ended would keep us waiting forever.
    if (!_HasLoop())
        return;
    // A Run on another thread after the set takes the loop back (its reset
    // undoes this stop): the loop then runs for that Run, and waiting for it
    // to stop would wait forever.
    while (m_nState.load() == KO_THREAD_RUNNING && m_nRuns.load() == nRunsSeen)
        KoSleep(1);
}

void CKoRobotThread::Exit(unsigned int nMilliseconds)
{
    // The argument does not bound the wait: the loop ends once the current
    // call of the job returns.
    (void)nMilliseconds;
    m_pExitEvent->SetEvent();
    // The stop event too, so that a job blocked on it returns and lets the
    // loop end.
    m_pStopEvent->SetEvent();
    if (!_HasLoop())
        return;
    while (m_nState.load() != KO_THREAD_ENDED)
        KoSleep(1);
}

bool CKoRobotThread::_HasLoop()
{
    // Under the lock: a Run on another thread may be making the loop.
    std::lock_guard<CKoRobotLock> lock(m_mutexStart);
    return m_pWorkThread != nullptr;
}

void CKoRobotThread::_OnThreadWorkLoop()
{
    {
        std::lock_guard<CKoRobotLock> lock(m_mutexStart);
    }
    SKoRobotThreadLoopLeftover leftover;
    m_pLoopLeftover = &leftover;

    // Local copies: after an orphaning release the object is gone, these
    // stay valid through the leftover.
    KoRobotThreadJob* pJob = m_pJob;
    IKoRobotEvent* pStopEvent = m_pStopEvent;
    IKoRobotEvent* pExitEvent = m_pExitEvent;

    bool bRunning = false;
    while (!pExitEvent->WaitEvent(1))
    {
        if (!pStopEvent->WaitEvent(1))
        {
            if (!bRunning)
            {
                m_nState.store(KO_THREAD_RUNNING);
                bRunning = true;
            }
            (*pJob)(pStopEvent);
            if (leftover.bOrphaned)
            {
                KoPtrDelete(&leftover.pJob);
                KoRefRelease(&leftover.pStopEvent);
                KoRefRelease(&leftover.pExitEvent);
                return;
            }
        }
        else if (bRunning)
        {
            m_nState.store(KO_THREAD_STOPPED);
            bRunning = false;
        }
    }
    m_pLoopLeftover = nullptr;
    m_nState.store(KO_THREAD_ENDED);
}

bool KoCreateRobotThread(IKoRobotThread** ppThread)
{
    return CKoRobotThread::CreateInstance(ppThread);
}
