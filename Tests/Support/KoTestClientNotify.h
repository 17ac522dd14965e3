/*
 * The client calls OnReceiveData and OnSocketBroken from its own thread. Each appends under one
 * mutex and wakes every waiter, while the test thread blocks in WaitFrames or WaitBroken until a
 * count is reached and then reads snapshots through Frames or Broken.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "KoRobotMovementTCPClient.h"

// Records what a socket client hands its owner, so that a test can wait for
// frames or losses as events instead of polling.
class CKoTestClientNotify : public IKoTCPClientNotify
{
public:
    typedef std::vector<unsigned char> Bytes;

    void OnReceiveData(IKoRobotMemoryBlock* pBlock) override
    {
        unsigned int nSize = 0;
        // The bytes are copied into a new vector, so a recorded frame does not depend on what
        // happens to the block after this call.
        unsigned char* p = pBlock->QueryMemory(nSize);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecFrames.emplace_back(p, p + nSize);
        m_cv.notify_all();
    }
    void OnSocketBroken(EKoNotifySocketFailed eReason) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecBroken.push_back(eReason);
        m_cv.notify_all();
    }
    bool CanUseCircleBuffer(unsigned char*, unsigned int) override { return true; }

    bool WaitFrames(size_t nCount)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Counts are cumulative: WaitFrames(2) holds once two frames have arrived in total, not
        // two more; false after 10 seconds.
        return m_cv.wait_for(lock, std::chrono::seconds(10), [&]() { return m_vecFrames.size() >= nCount; });
    }
    bool WaitBroken(size_t nCount)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(10), [&]() { return m_vecBroken.size() >= nCount; });
    }
    std::vector<Bytes> Frames()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy, so the caller can inspect it while the client thread keeps appending.
        return m_vecFrames;
    }
    std::vector<EKoNotifySocketFailed> Broken()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecBroken;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Bytes> m_vecFrames;
    std::vector<EKoNotifySocketFailed> m_vecBroken;
};
