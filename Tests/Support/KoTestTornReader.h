#pragma once

#include <atomic>
#include <thread>

// The reading side of the memory-order tests: takes each buffer handed over
// through the mailbox, checks that its bytes are all one mark (a buffer
// refilled while this thread still reads it shows two), counts what is torn,
// and lets go of it. The buffer's own count is the only thing that may order
// these reads before the buffer's reuse: the loop looks before it takes, as
// an idle take would store into the mailbox after the reads, and the other
// thread, which watches the mailbox, would be ordered after them by that.
template <class TBuffer>
void KoReadMarkedBuffers(std::atomic<TBuffer*>& pMailbox, const std::atomic<bool>& bDone, std::atomic<int>& nTorn)
{
    for (;;)
    {
        if (pMailbox.load() == nullptr)
        {
            if (bDone.load())
                return;
            std::this_thread::yield();
            continue;
        }
        TBuffer* pBuffer = pMailbox.exchange(nullptr);
        unsigned int nSize = 0;
        const unsigned char* pData = pBuffer->QueryMemory(nSize);
        const unsigned char byMark = pData[0];
        for (unsigned int i = 1; i < nSize; ++i)
        {
            if (pData[i] != byMark)
            {
                ++nTorn;
                break;
            }
        }
        pBuffer->Release();
    }
}
