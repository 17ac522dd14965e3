#pragma once

#include "IKoRobotEvent.h"
#include "IKoRobotThread.h"
#include "IKoUnknown.h"
#include "KoRobotKernelDefine.h"

// Short jobs on pooled threads. A runner wraps one job; a task is a thread
// of its own that runs its bound runner once each time it is started; the
// pool hands tasks out, takes them back when their users release them, and
// stops tasks whose job has finished. The job receives the task's run
// event, which is cleared when the task is stopped.

class IKoRobotTaskRunner : public IKoUnknown
{
public:
    virtual ~IKoRobotTaskRunner() {}
    // Prepares one run: the next Execute calls the job.
    virtual void Init() = 0;
    virtual int Execute(IKoRobotEvent* pRunEvent) = 0;
    virtual void ClearResource() = 0;
    // True once this run's job has been called.
    virtual bool IsStop() = 0;
    virtual void Copy(IKoRobotTaskRunner* pRunner) = 0;
    virtual IKoRobotTaskRunner* Clone() = 0;
};

class IKoRobotTask : public IKoUnknown
{
public:
    virtual ~IKoRobotTask() {}
    // Returns once the task runs (its job is called on the task's thread).
    virtual bool Start() = 0;
    // Returns once the task has stopped and its job has returned.
    virtual void Stop() = 0;
    virtual bool IsRunning() = 0;
};

// The pool as its tasks see it; not counted.
class IKoRobotTaskParent
{
public:
    virtual ~IKoRobotTaskParent() {}
    // A task's users have all released it: file it as free.
    virtual void RecoveryTask(IKoRobotTask* pTask) = 0;
    // A task's job has finished: stop the task.
    virtual void OnNotifyStop(IKoRobotTask* pTask) = 0;
};

class IKoRobotTaskPool : public IKoUnknown
{
public:
    virtual ~IKoRobotTaskPool() {}
    // Hands out a task bound to the runner; the caller starts it.
    virtual bool CreateTask(IKoRobotTaskRunner* pRunner, IKoRobotTask** ppTask) = 0;
    // Runs the job once on a pooled task; the task goes back to the pool
    // by itself once the job has returned.
    virtual bool CreateTask(const KoRobotThreadJob& job) = 0;
    // The number of free tasks.
    virtual unsigned int GetTaskCount() = 0;
};

KO_ROBOT_KERNEL_API bool KoCreateRobotTaskPool(IKoRobotTaskPool** ppPool);
