#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "IKoRobotEvent.h"
#include "IKoUnknown.h"
#include "KoRobotKernelDefine.h"

// The job of a kernel thread: called again and again with the thread's stop
// event, which a job that blocks must watch.
typedef std::function<void(IKoRobotEvent*)> KoRobotThreadJob;

// Run, Stop and Exit may be called on several threads at once. Run returns
// true once the loop runs the job, false without a job, after Exit, or when
// a Stop or Exit on another thread overtook it.
class IKoRobotThread : public IKoUnknown
{
public:
    virtual ~IKoRobotThread() {}
    virtual bool SetWorkJob(const KoRobotThreadJob& job) = 0;
    virtual bool Run() = 0;
    virtual void Stop() = 0;
    virtual void Exit(unsigned int nMilliseconds) = 0;
};

KO_ROBOT_KERNEL_API bool KoCreateRobotThread(IKoRobotThread** ppThread);

// Sleeps in milliseconds; the duration is kept in 64 bits so that long
// sleeps do not wrap.
inline void KoSleep(unsigned int nMilliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(nMilliseconds)));
}
