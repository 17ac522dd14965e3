// Loads the kernel's shared object the way a host does, so that its load and
// unload hooks run inside the test. Nothing of the kernel is linked in here;
// every call goes through the loaded library.

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

#include "IKoRobotDataValue.h"
#include "KoTestTempDir.h"

#ifndef KO_KERNEL_LIBRARY_PATH
#error "KO_KERNEL_LIBRARY_PATH must name the kernel's shared object"
#endif

namespace
{

using FGetWorkDir = const char* (*)();
using FCreateIntData = int (*)(int, IKoRobotDataValue**);

class KernelLoadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char szCwd[PATH_MAX];
        ASSERT_NE(nullptr, getcwd(szCwd, sizeof(szCwd)));
        m_strOldCwd = szCwd;
    }

    void TearDown() override { EXPECT_EQ(0, chdir(m_strOldCwd.c_str())); }

    std::string m_strOldCwd;
};

}  // namespace

// Each load runs the start-up afresh: it fixes the work directory of that
// moment and creates the value pool. A pool that a load created twice, or an
// unload left behind, is unreachable once the library is unmapped, and the
// leak check of the sanitizer build reports it.
TEST_F(KernelLoadTest, EachLoadStartsTheLibraryAndEachUnloadShutsItDown)
{
    CKoTestTempDir first, second;
    ASSERT_TRUE(first.IsValid() && second.IsValid());

    for (const CKoTestTempDir* pDir : {&first, &second})
    {
        SCOPED_TRACE(pDir->Path());
        ASSERT_EQ(0, chdir(pDir->Path().c_str()));
        ASSERT_EQ(nullptr, dlopen(KO_KERNEL_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD)) << "already loaded";
        void* pLibrary = dlopen(KO_KERNEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, pLibrary) << dlerror();

        auto pGetWorkDir = reinterpret_cast<FGetWorkDir>(dlsym(pLibrary, "_ZN12KoRobotUtils10GetWorkDirEv"));
        ASSERT_NE(nullptr, pGetWorkDir) << dlerror();
        // A later change of directory does not move it.
        ASSERT_EQ(0, chdir("/"));
        EXPECT_EQ(pDir->Path(), pGetWorkDir());

        auto pCreateIntData =
            reinterpret_cast<FCreateIntData>(dlsym(pLibrary, "_Z20KoCreateRobotIntDataiPP17IKoRobotDataValue"));
        ASSERT_NE(nullptr, pCreateIntData) << dlerror();
        IKoRobotDataValue* pValue = nullptr;
        EXPECT_EQ(0, pCreateIntData(7, &pValue));
        ASSERT_NE(nullptr, pValue);
        // Back to the pool before the pool goes.
        pValue->Release();

        EXPECT_EQ(0, dlclose(pLibrary));
        EXPECT_EQ(nullptr, dlopen(KO_KERNEL_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD)) << "still loaded after dlclose";
    }
}
