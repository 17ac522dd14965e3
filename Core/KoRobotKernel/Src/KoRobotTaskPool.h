#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "IKoRobotTask.h"
#include "KoRobotTask.h"

// Hands out tasks, takes them back when their users release them, and has a
// thread of its own that stops tasks whose job has finished. The pool thread
// sleeps until a stop notice or the pool's end wakes it.
class CKoRobotTaskPool : public IKoRobotTaskPool, public IKoRobotTaskParent
{
public:
    static bool CreateInstance(IKoRobotTaskPool** ppPool);

    ~CKoRobotTaskPool() override;

    bool CreateTask(IKoRobotTaskRunner* pRunner, IKoRobotTask** ppTask) override;
    bool CreateTask(const KoRobotThreadJob& job) override;
    unsigned int GetTaskCount() override;

    void RecoveryTask(IKoRobotTask* pTask) override;
    void OnNotifyStop(IKoRobotTask* pTask) override;

private:
    CKoRobotTaskPool();
    CKoRobotTaskPool(const CKoRobotTaskPool&) = delete;
    CKoRobotTaskPool& operator=(const CKoRobotTaskPool&) = delete;

    bool _Init();
    // A free task (or a new one) bound to the runner, with a reference for
    // the caller.
    bool _ObtainTask(IKoRobotTaskRunner* pRunner, CKoRobotTask** ppTask);
    void _OnThreadPoolWork();
    static void _HandleStopNotice(IKoRobotTask* pTask);

    std::mutex m_mutexList;
    std::deque<CKoRobotTask*> m_dequeFree;
    // Holds the pool's reference to every task it made.
    std::deque<CKoRobotTask*> m_dequeAll;

    std::mutex m_mutexStop;
    // Tasks whose job finished, each with the reference its notice took.
    std::deque<IKoRobotTask*>* m_pStopQueue;
    std::atomic<bool> m_bStopRequested;
    std::thread m_threadPool;
    IKoRobotEvent* m_pExitEvent;
    // Wakes the pool thread for a stop notice or for the pool's end.
    std::condition_variable m_condStop;
};
