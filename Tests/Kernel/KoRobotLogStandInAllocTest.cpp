// Our log library's factory when memory runs out: it reports the failure and
// throws nothing. This executable replaces the global allocation functions,
// so the library (found through LD_LIBRARY_PATH, see LogFixtures) allocates
// through them.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "KoRobotLogUtils.h"

namespace
{

// While set, every replacement allocation below fails; the count of refusals shows that the
// library really allocated through this executable.
std::atomic<bool> g_bRefuseAlloc{false};
std::atomic<int> g_nRefused{0};

// Shared by the throwing and the nothrow forms; a zero size asks malloc for one byte so that a
// successful new never returns null.
void* Allocate(std::size_t nSize)
{
    if (g_bRefuseAlloc.load())
    {
        ++g_nRefused;
        return nullptr;
    }
    return std::malloc(nSize != 0 ? nSize : 1);
}

// The throwing forms of operator new must report failure by std::bad_alloc, never by a null
// pointer.
void* AllocateOrThrow(std::size_t nSize)
{
    void* p = Allocate(nSize);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

// With RTLD_NOLOAD, dlopen returns a handle only when the library is already in the process, so
// this tells whether Init left it loaded; the dlclose drops the reference this check took.
bool IsLogLibraryLoaded()
{
    void* hModule = dlopen("libKoRobotLog.so", RTLD_LAZY | RTLD_NOLOAD);
    if (hModule == nullptr)
        return false;
    dlclose(hModule);
    return true;
}

}  // namespace

// Defined in the executable, these replace the global operators for the whole process, so the
// library's new and delete come here as well; every delete form pairs with malloc through free.
void* operator new(std::size_t nSize) { return AllocateOrThrow(nSize); }
void* operator new[](std::size_t nSize) { return AllocateOrThrow(nSize); }
void* operator new(std::size_t nSize, const std::nothrow_t&) noexcept { return Allocate(nSize); }
void* operator new[](std::size_t nSize, const std::nothrow_t&) noexcept { return Allocate(nSize); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace
{

TEST(StandInLogger, FactoryReportsAllocationFailureWithoutThrowing)
{
    g_bRefuseAlloc = true;
    int nResult = 0;
    bool bThrew = false;
    try
    {
        // Init runs with every allocation refused; the catch records any exception that leaves the
        // library.
        nResult = KoRobotLogUtils::Init();
    }
    catch (...)
    {
        bThrew = true;
    }
    // Allocation is switched back on before any expectation runs, since gtest itself allocates
    // when it reports.
    g_bRefuseAlloc = false;

    EXPECT_FALSE(bThrew);
    EXPECT_GE(g_nRefused.load(), 1) << "the library did not allocate through this executable";
    EXPECT_NE(0, nResult);
    EXPECT_FALSE(IsLogLibraryLoaded());
    KoRobotLogUtils::PrintLog(1, "off");
    KoRobotLogUtils::Destroy();

    // With memory back, the library loads normally.
    ASSERT_EQ(0, KoRobotLogUtils::Init()) << "libKoRobotLog.so not found: run through ctest";
    KoRobotLogUtils::SetLogParam(0, 0);
    KoRobotLogUtils::Destroy();
    EXPECT_FALSE(IsLogLibraryLoaded());
}

}  // namespace
