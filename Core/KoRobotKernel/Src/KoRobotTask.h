#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "IKoRobotTask.h"

class CKoRobotTaskPool;

// A thread of its own that runs its bound runner once each time it is
// started. The thread is created at the first Start and kept until the task
// is deleted; between runs it sleeps on the task's condition, so an idle
// task costs no processor time.
//
// References: the pool holds one, the user who got the task from the pool a
// second, each pending stop notice one more. The release that leaves only
// the pool's reference hands the task back to the pool.
class CKoRobotTask : public IKoRobotTask
{
public:
    static bool CreateInstance(IKoRobotTaskParent* pParent, CKoRobotTask** ppTask);

    ~CKoRobotTask() override;

    uint32_t Release() override;

    bool Start() override;
    void Stop() override;
    bool IsRunning() override;

    // Binds a runner (with a reference of its own); true when one is bound.
    bool BindRunner(IKoRobotTaskRunner* pRunner);
    // Cuts the task off its pool; returns once no call into the pool is in
    // flight, so the pool may go away afterwards.
    void FreeParent();

private:
    friend class CKoRobotTaskPool;

    enum
    {
        KO_TASK_IDLE = 0,
        KO_TASK_STARTED = 1,
        KO_TASK_NO_THREAD = 2
    };

    CKoRobotTask();
    CKoRobotTask(const CKoRobotTask&) = delete;
    CKoRobotTask& operator=(const CKoRobotTask&) = delete;

    bool _Init(IKoRobotTaskParent* pParent);
    void _OnTaskWork();
    void _StopLocked(std::unique_lock<std::mutex>& lock);
    // Calls the parent without holding the lock; false when there is none.
    bool _CallParent(std::unique_lock<std::mutex>& lock, void (IKoRobotTaskParent::*pfnCall)(IKoRobotTask*));

    // For the pool. A stop notice takes its reference only while someone
    // besides the pool still holds the task: a task already handed back
    // must not be handed back a second time when the notice is dropped.
    bool _AddStopNoticeRef();
    // Stops the current run only if its job has returned, so that a notice
    // raised for an earlier run cannot stop a later one.
    void _StopFinishedRun();
    // A run started by the pool on nobody's behalf holds the reference the
    // pool took for it until its stop notice is handled.
    void _SetPoolOwnedRun(bool bOwned);
    bool _TakePoolOwnedRun();

    std::atomic<bool> m_bExit;
    IKoRobotEvent* m_pRunEvent;
    // Written by the task thread under m_mutex; read by anyone.
    std::atomic<int32_t> m_nState;
    std::thread* m_pTaskThread;
    IKoRobotTaskRunner* m_pRunner;
    IKoRobotTaskParent* m_pParent;

    // Guards everything below and the run event's transitions, and carries
    // every request to the task thread and every answer back.
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_bRun;                // a run is requested; the run event mirrors it
    uint64_t m_nRunId;          // counts the runs started
    // The run the task thread has started, 0 for none; read without the
    // lock by a Start that looks for it before going to sleep.
    std::atomic<uint64_t> m_nActiveRunId;
    uint64_t m_nFinishedRunId;  // the last run whose job has returned
    uint32_t m_nParentCalls;    // calls into the parent in flight
    bool m_bPoolOwnedRun;
    uint32_t m_nStartWaiters;   // Starts asleep until their run starts
};
