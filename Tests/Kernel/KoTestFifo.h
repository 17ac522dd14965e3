#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "KoTestWatchdog.h"

// Runs fnCall, which works on a FIFO that nobody writes to. Opening such a
// FIFO for reading blocks until a writer comes; should the call block, the
// helper plays that writer, so that the test fails instead of hanging. True
// when the call returned by itself.
inline bool KoTestReturnsWithoutAWriter(const std::string& strFifo, const std::function<void()>& fnCall)
{
    std::atomic<bool> bDone{false};
    std::thread caller([&]() {
        fnCall();
        bDone = true;
    });
    const bool bByItself = KoWaitUntil([&]() { return bDone.load(); }, std::chrono::seconds(10));
    while (!bDone.load())
    {
        const int fd = open(strFifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
        std::this_thread::yield();
    }
    caller.join();
    return bByItself;
}
