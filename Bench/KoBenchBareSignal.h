#pragma once

#include <condition_variable>
#include <mutex>

namespace KoBench
{
// The hand-written counterpart of the kit's signals and events: one flag
// under a mutex and condition variable, the waiter clearing it in the same
// critical section. The baseline the kit's ping-pongs are measured against.
struct SBareSignal
{
    std::mutex mutex;
    std::condition_variable condition;
    bool bSet = false;

    void Set()
    {
        std::lock_guard<std::mutex> lock(mutex);
        bSet = true;
        condition.notify_all();
    }

    void WaitAndClear()
    {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this]() { return bSet; });
        bSet = false;
    }
};
}  // namespace KoBench
