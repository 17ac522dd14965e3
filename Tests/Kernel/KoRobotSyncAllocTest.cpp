#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "IKoRobotEvent.h"
#include "IKoRobotThread.h"

// The kernel allocates through the non-throwing new. This executable
// replaces it so that a chosen allocation can be made to fail; the other
// forms of new and every delete stay the library's own.
namespace
{
std::atomic<bool> g_bCounting{false};
std::atomic<int> g_nNothrowCount{0};
std::atomic<int> g_nFailAt{-1};
}  // namespace

void* operator new(std::size_t nSize, const std::nothrow_t&) noexcept
{
    if (g_bCounting.load())
    {
        const int nIndex = g_nNothrowCount.fetch_add(1);
        if (nIndex == g_nFailAt.load())
            return nullptr;
    }
    try
    {
        return ::operator new(nSize);
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

namespace
{

struct SFactoryCase
{
    const char* szName;
    // Creates into its own variable, returns the factory's result and
    // whether the out-pointer was left non-null; releases what it got.
    std::function<bool(bool& bOutSet)> fnCreate;
};

template <typename T>
bool CreateAndRelease(const std::function<bool(T**)>& fnFactory, bool& bOutSet)
{
    T* p = reinterpret_cast<T*>(static_cast<uintptr_t>(0x1));  // must be overwritten
    const bool bResult = fnFactory(&p);
    bOutSet = p != nullptr;
    if (bOutSet && bResult)
        KoRefRelease(&p);
    return bResult;
}

std::vector<SFactoryCase> FactoryCases()
{
    return {
        {"manual event",
         [](bool& bOutSet) {
             return CreateAndRelease<IKoRobotEvent>([](IKoRobotEvent** pp) { return KoCreateRobotManualEvent(true, pp); },
                                                    bOutSet);
         }},
        {"alarm clock",
         [](bool& bOutSet) {
             return CreateAndRelease<IKoRobotAlarmClock>(
                 [](IKoRobotAlarmClock** pp) { return KoCreateRobotAlarmClock(pp); }, bOutSet);
         }},
        {"thread",
         [](bool& bOutSet) {
             return CreateAndRelease<IKoRobotThread>([](IKoRobotThread** pp) { return KoCreateRobotThread(pp); },
                                                     bOutSet);
         }},
    };
}

int CountAllocations(const SFactoryCase& c)
{
    g_nFailAt = -1;
    g_nNothrowCount = 0;
    g_bCounting = true;
    bool bOutSet = false;
    const bool bResult = c.fnCreate(bOutSet);
    g_bCounting = false;
    EXPECT_TRUE(bResult);
    EXPECT_TRUE(bOutSet);
    return g_nNothrowCount.load();
}

}  // namespace

// Whichever allocation fails, the factory returns false, leaves null and
// leaks nothing (the sanitizer build checks the last part).
TEST(SyncFactories, ReturnFalseAndNullWhenAnyAllocationFails)
{
    for (const SFactoryCase& c : FactoryCases())
    {
        SCOPED_TRACE(c.szName);
        const int nAllocations = CountAllocations(c);
        ASSERT_GT(nAllocations, 0);
        for (int nFail = 0; nFail < nAllocations; ++nFail)
        {
            SCOPED_TRACE("failing allocation " + std::to_string(nFail));
            g_nFailAt = nFail;
            g_nNothrowCount = 0;
            g_bCounting = true;
            bool bOutSet = true;
            const bool bResult = c.fnCreate(bOutSet);
            g_bCounting = false;
            EXPECT_FALSE(bResult);
            EXPECT_FALSE(bOutSet);
        }
    }
}

TEST(SyncFactories, RunReportsFailureInsteadOfThrowingWhenThreadCannotBeMade)
{
    IKoRobotThread* pThread = nullptr;
    ASSERT_TRUE(KoCreateRobotThread(&pThread));
    ASSERT_TRUE(pThread->SetWorkJob([](IKoRobotEvent*) {}));
    // The work thread's holder is the next non-throwing allocation.
    g_nFailAt = 0;
    g_nNothrowCount = 0;
    g_bCounting = true;
    const bool bRun = pThread->Run();
    g_bCounting = false;
    EXPECT_FALSE(bRun);
    // Nothing was left half made: a later Run works.
    EXPECT_TRUE(pThread->Run());
    KoRefRelease(&pThread);
}

TEST(SyncFactories, NullOutPointerIsRefusedBeforeAnythingIsAllocated)
{
    g_nFailAt = -1;
    g_nNothrowCount = 0;
    g_bCounting = true;
    const bool bEvent = KoCreateRobotManualEvent(true, nullptr);
    const bool bClock = KoCreateRobotAlarmClock(nullptr);
    const bool bThread = KoCreateRobotThread(nullptr);
    g_bCounting = false;
    EXPECT_FALSE(bEvent);
    EXPECT_FALSE(bClock);
    EXPECT_FALSE(bThread);
    EXPECT_EQ(0, g_nNothrowCount.load());
}
