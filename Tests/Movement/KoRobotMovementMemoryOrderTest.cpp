// Hand-overs between threads that rest on an acquire or release order of
// their own rather than on a lock. On x86 the processor keeps these orders
// whatever the code asks for, and so does qemu emulating arm64 there: these
// tests fail on a weaker order only under ThreadSanitizer, which judges the
// order the code asks for, or on a weakly ordered processor itself.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "KoRobotMovementFrameView.h"
#include "KoTestTornReader.h"
#include "KoTestWatchdog.h"

// The frame cutter and the transfer write the bytes under a view again, or
// bind the view to the next frame, once IsOnlyHolder says that a receiver
// who kept it has let go. What that receiver read through the view on its
// own thread must come before those writes: the read of the count is what
// orders them.
TEST(MemoryOrder, AViewIsBoundAgainOnlyAfterAReceiverThatKeptItHasReadIt)
{
    KoRunGuarded("a receiver keeping a view on another thread", []() {
        const int c_nRounds = 20000;
        std::vector<unsigned char> vetStage(256);
        CKoRobotMovementFrameView* pView = KO_NEW CKoRobotMovementFrameView();
        ASSERT_NE(nullptr, pView);
        std::atomic<CKoRobotMovementFrameView*> pMailbox{nullptr};
        std::atomic<bool> bDone{false};
        std::atomic<int> nTorn{0};
        std::thread receiver([&]() { KoReadMarkedBuffers(pMailbox, bDone, nTorn); });
        for (int nRound = 0; nRound < c_nRounds; ++nRound)
        {
            // The next frame, where the last one was.
            std::memset(vetStage.data(), nRound & 0xFF, vetStage.size());
            pView->Bind(nullptr, vetStage.data(), static_cast<unsigned int>(vetStage.size()));
            pView->AddRef();
            pMailbox.store(pView);
            while (pMailbox.load() != nullptr)
                std::this_thread::yield();
            while (!pView->IsOnlyHolder())
                std::this_thread::yield();
        }
        bDone.store(true);
        receiver.join();
        KoRefRelease(&pView);
        EXPECT_EQ(0, nTorn.load()) << "a frame was written again while a receiver that kept it still read it";
    });
}
