// Hand-overs between threads that rest on an acquire or release order of
// their own rather than on a lock. On x86 the processor keeps these orders
// whatever the code asks for, and so does qemu emulating arm64 there: these
// tests fail on a weaker order only under ThreadSanitizer, which judges the
// order the code asks for, or on a weakly ordered processor itself.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "IKoRobotMemoryBlock.h"
#include "KoRobotRandomMemBlockPool.h"
#include "KoTestTornReader.h"
#include "KoTestWatchdog.h"

namespace
{

const unsigned int c_nBlockSize = 256;
const int c_nRounds = 20000;

}  // namespace

// Two holders of one block on two threads let go at the same moment. The
// second to let go hands the block back without a locked decrement, on a
// read of the count (the depot's fast path); the next query on its thread
// gets the same block and writes it. The other holder's reads of the block
// must come before that write: the read of the count is what orders them.
TEST(MemoryOrder, ABlockComesBackOnlyAfterItsOtherHolderHasReadIt)
{
    KoRunGuarded("two holders letting go of one block", []() {
        IKoRobotMemoryBlockPool* pPool = nullptr;
        ASSERT_TRUE(CKoRobotRandomMemBlockPool::CreateInstance(3600.0, &pPool));
        std::atomic<IKoRobotMemoryBlock*> pMailbox{nullptr};
        std::atomic<bool> bDone{false};
        std::atomic<int> nTorn{0};
        std::atomic<int> nSpin{0};  // a delay of a few steps, varied by round
        std::thread reader([&]() { KoReadMarkedBuffers(pMailbox, bDone, nTorn); });
        for (int nRound = 0; nRound < c_nRounds; ++nRound)
        {
            IKoRobotMemoryBlock* pBlock = nullptr;
            ASSERT_TRUE(pPool->QueryMemBuff(c_nBlockSize, &pBlock));
            unsigned int nSize = 0;
            unsigned char* pData = pBlock->QueryMemory(nSize);
            std::memset(pData, nRound & 0xFF, nSize);
            pBlock->AddRef();
            while (pMailbox.load() != nullptr)
                std::this_thread::yield();
            pMailbox.store(pBlock);
            // Let go once the reader has the block, racing its reads and its
            // release: whichever of the two lets go second hands it back.
            while (pMailbox.load() != nullptr)
                std::this_thread::yield();
            for (int i = 0; i < (nRound % 8) * 16; ++i)
                nSpin.fetch_add(1, std::memory_order_relaxed);
            pBlock->Release();
        }
        bDone.store(true);
        reader.join();
        KoRefRelease(&pPool);
        EXPECT_EQ(0, nTorn.load()) << "a block was written again while its other holder still read it";
    });
}
