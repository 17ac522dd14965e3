/*
 * Wraps one job as a task runner. CreateInstance refuses an empty job. The task thread calls Init
 * at each run's start, which clears the stop flag. Execute sets the flag and calls the job once,
 * so IsStop reports the run done after that first Execute.
 */
#include "KoRobotTaskRunner.h"

#include <exception>

bool CKoRobotTaskRunner::CreateInstance(const KoRobotThreadJob& job, IKoRobotTaskRunner** ppRunner)
{
    if (ppRunner == nullptr)
        return false;
    CKoRobotTaskRunner* pRunner = KO_NEW CKoRobotTaskRunner();
    if (pRunner != nullptr && !pRunner->_Init(job))
        KoRefRelease(&pRunner);
    *ppRunner = pRunner;
    return pRunner != nullptr;
}

CKoRobotTaskRunner::CKoRobotTaskRunner() : m_bStop(false)
{
}

CKoRobotTaskRunner::~CKoRobotTaskRunner()
{
}

// Copying the job may throw; that failure becomes false, and CreateInstance then releases the
// runner.
bool CKoRobotTaskRunner::_Init(const KoRobotThreadJob& job)
{
    if (!job)
        return false;
    try
    {
        m_job = job;
    }
    catch (const std::exception&)
    {
        return false;
    }
    return true;
}

void CKoRobotTaskRunner::Init()
{
    m_bStop.store(false);
}

int CKoRobotTaskRunner::Execute(IKoRobotEvent* pRunEvent)
{
    // Set before the job runs, so after this one call IsStop ends the run for the task thread.
    m_bStop.store(true);
    // A clone carries no job: the run ends without calling anything.
    if (!m_job)
        return -1;
    m_job(pRunEvent);
    return 0;
}

void CKoRobotTaskRunner::ClearResource()
{
}

bool CKoRobotTaskRunner::IsStop()
{
    return m_bStop.load();
}

void CKoRobotTaskRunner::Copy(IKoRobotTaskRunner* pRunner)
{
    (void)pRunner;
}

IKoRobotTaskRunner* CKoRobotTaskRunner::Clone()
{
    CKoRobotTaskRunner* pRunner = KO_NEW CKoRobotTaskRunner();
    if (pRunner != nullptr)
        pRunner->Copy(this);
    return pRunner;
}
