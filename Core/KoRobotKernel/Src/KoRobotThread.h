#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "IKoRobotEvent.h"
#include "IKoRobotThread.h"
#include "KoRobotLock.h"

// What the work loop keeps on its own stack. When the job drops the last
// reference to its thread object, the destructor (running on the work
// thread, inside the job) hands the job and the events over here, so that
// the loop can finish the current call and end without touching the freed
// object.
struct SKoRobotThreadLoopLeftover
{
    bool bOrphaned = false;
    KoRobotThreadJob* pJob = nullptr;
    IKoRobotEvent* pStopEvent = nullptr;
    IKoRobotEvent* pExitEvent = nullptr;
};

// Worker thread that calls one job again and again until it is stopped; it
// can be stopped, run again and finally ended.
class CKoRobotThread : public IKoRobotThread
{
public:
    static bool CreateInstance(IKoRobotThread** ppThread);

    ~CKoRobotThread() override;

    bool SetWorkJob(const KoRobotThreadJob& job) override;
    bool Run() override;
    void Stop() override;
    void Exit(unsigned int nMilliseconds) override;

private:
    enum
    {
        KO_THREAD_CREATED = 0,
        KO_THREAD_RUNNING = 1,
        KO_THREAD_STOPPED = 2,
        KO_THREAD_ENDED = 3
    };

    CKoRobotThread();
    CKoRobotThread(const CKoRobotThread&) = delete;
    CKoRobotThread& operator=(const CKoRobotThread&) = delete;

    bool _Init();
    // Whether Run has made the loop.
    bool _HasLoop();
    void _OnThreadWorkLoop();

    std::thread* m_pWorkThread;
    // Kept on the heap so that a job that ends its own thread object goes on
    // running from memory that outlives the object (see the leftover above).
    KoRobotThreadJob* m_pJob;
    IKoRobotEvent* m_pStopEvent;
    IKoRobotEvent* m_pExitEvent;
    // Written only by the work thread, polled by the callers.
    std::atomic<int32_t> m_nState;
    // Runs so far, each counted after its reset of the stop event: a Stop
    // waits only until the loop stops or a later Run has taken it back.
    std::atomic<uint64_t> m_nRuns{0};

    // Held while Run creates the work thread, so that the loop starts only
    // once m_pWorkThread is published; Run, Stop and Exit read the pointer
    // under it too, as they may run on several threads at once.
    CKoRobotLock m_mutexStart;
    // Points into the running loop's stack; used only on the work thread.
    SKoRobotThreadLoopLeftover* m_pLoopLeftover;
};
