/*
 * Checks the built movement library's dynamic symbol table against the kernel library's, using nm.
 * The movement library may import exactly eight named kernel functions, must export six entry
 * points, and must not export any name containing CKoRobotMovement. DynamicSymbols runs nm on one
 * shared object and reduces each output line to a bare demangled name. Both tests then compare
 * sets of those names. Kernel imports are found by intersecting the movement library's undefined
 * symbols with the kernel's defined ones, so imports from any other library drop out before the
 * comparison.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

// The shared objects as built; set by the test folder's CMakeLists.txt.
#ifndef KO_MOVEMENT_SO
#error "KO_MOVEMENT_SO must name the built movement library"
#endif
#ifndef KO_KERNEL_SO
#error "KO_KERNEL_SO must name the built kernel library"
#endif

namespace
{

// Demangled names of the dynamic symbols nm lists with the given filter,
// without their parameter lists.
std::set<std::string> DynamicSymbols(const std::string& szLibrary, const char* szFilter)
{
    std::set<std::string> names;
    // -C demangles, so a member function comes back as Class::Method(args). Once the parameter
    // list is cut below, it matches the plain names in the expected sets.
    const std::string szCommand = std::string("nm -D -C ") + szFilter + " '" + szLibrary + "'";
    FILE* pPipe = popen(szCommand.c_str(), "r");
    if (pPipe == nullptr)
        return names;
    char szLine[4096];
    while (std::fgets(szLine, sizeof(szLine), pPipe) != nullptr)
    {
        std::string szEntry(szLine);
        while (!szEntry.empty() && (szEntry.back() == '\n' || szEntry.back() == '\r'))
            szEntry.pop_back();
        // "<address> <type> <name>" or "                 U <name>"
        const size_t nType = szEntry.find_first_not_of(' ', szEntry.find_first_not_of("0123456789abcdef"));
        // Blank or malformed lines with nothing after the type letter are skipped rather than read
        // past the end.
        if (nType == std::string::npos || nType + 2 > szEntry.size())
            continue;
        std::string szName = szEntry.substr(nType + 2);
        const size_t nParen = szName.find('(');
        if (nParen != std::string::npos)
            szName.erase(nParen);
        // nm -D appends a symbol version after '@'. Cutting it lets a versioned entry compare
        // equal to the bare expected name.
        const size_t nVersion = szName.find('@');
        if (nVersion != std::string::npos)
            szName.erase(nVersion);
        names.insert(szName);
    }
    pclose(pPipe);
    return names;
}

}  // namespace

TEST(MovementLibrary, ImportsExactlyTheEightKernelFunctions)
{
    const std::set<std::string> kernelDefined = DynamicSymbols(KO_KERNEL_SO, "--defined-only");
    // An empty set means nm could not run or the path is wrong. Stopping here gives that message
    // instead of a set mismatch that hides the cause.
    ASSERT_FALSE(kernelDefined.empty()) << "nm found no symbols in " << KO_KERNEL_SO;
    const std::set<std::string> movementUndefined = DynamicSymbols(KO_MOVEMENT_SO, "--undefined-only");
    ASSERT_FALSE(movementUndefined.empty()) << "nm found no symbols in " << KO_MOVEMENT_SO;

    std::set<std::string> fromKernel;
    for (const std::string& szName : movementUndefined)
    {
        if (kernelDefined.count(szName) != 0)
            fromKernel.insert(szName);
    }
    const std::set<std::string> expected = {
        "KoRobotLogUtils::Init",
        "KoRobotLogUtils::SetLogParam",
        "KoRobotLogUtils::PrintLog",
        "KoRobotLogUtils::Destroy",
        "KoCreateRobotMemoryBlockPool",
        "KoCreateRobotCustomMemBlock",
        "KoCreateRobotThread",
        "KoCreateRobotAlarmClock",
    };
    // Set equality fails on a missing import and on an extra one alike.
    EXPECT_EQ(fromKernel, expected);
}

TEST(MovementLibrary, ExportsItsSixFunctions)
{
    const std::set<std::string> defined = DynamicSymbols(KO_MOVEMENT_SO, "--defined-only");
    for (const char* szName : {"KoRobotMovementInit", "KoRobotMovementUninit", "KoCreateRobotMovementFactory",
                               "KoCreateRobotRegisterSysCB", "KoQMRobotMovementGetErrorCode",
                               "KoRobotMovementEnableDebugMode"})
    {
        EXPECT_EQ(defined.count(szName), 1u) << szName << " is not exported";
    }
    // Internal classes stay hidden.
    for (const std::string& szName : defined)
        EXPECT_EQ(szName.find("CKoRobotMovement"), std::string::npos) << szName << " is exported";
}
