#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

// The machine library stands on five exports of the movement library and
// nothing else of it (the fifth tells Start why no library runs when the
// controller's address is refused); its own export is the one factory.

namespace
{

// Symbol names (demangled, version suffix cut) of one nm listing.
std::set<std::string> Symbols(const std::string& szOptions, const std::string& szFile)
{
    std::set<std::string> setNames;
    const std::string szCommand = "nm -D -P " + szOptions + " '" + szFile + "' 2>/dev/null";
    FILE* pPipe = popen(szCommand.c_str(), "r");
    if (pPipe == nullptr)
        return setNames;
    char szLine[4096];
    while (std::fgets(szLine, sizeof(szLine), pPipe) != nullptr)
    {
        std::istringstream sLine(szLine);
        std::string szName;
        sLine >> szName;
        const size_t nAt = szName.find('@');
        if (nAt != std::string::npos)
            szName.resize(nAt);
        if (szName.empty())
            continue;
        int nStatus = 0;
        char* szDemangled = abi::__cxa_demangle(szName.c_str(), nullptr, nullptr, &nStatus);
        setNames.insert(nStatus == 0 && szDemangled != nullptr ? std::string(szDemangled) : szName);
        std::free(szDemangled);
    }
    pclose(pPipe);
    return setNames;
}

}  // namespace

TEST(MachineImports, UsesExactlyFiveMovementExports)
{
    const std::set<std::string> setUndefined = Symbols("--undefined-only", KO_MACHINE_SO);
    const std::set<std::string> setMovement = Symbols("--defined-only", KO_MOVEMENT_SO);
    ASSERT_FALSE(setUndefined.empty()) << "nm found no imports in " << KO_MACHINE_SO;
    ASSERT_FALSE(setMovement.empty()) << "nm found no exports in " << KO_MOVEMENT_SO;

    std::set<std::string> setFromMovement;
    for (const std::string& szName : setUndefined)
    {
        if (setMovement.count(szName) != 0)
            setFromMovement.insert(szName);
    }
    const std::set<std::string> setExpected = {
        "KoRobotMovementInit()",
        "KoRobotMovementUninit()",
        "KoCreateRobotRegisterSysCB(IKoRobotMovementSysCallBack*)",
        "KoCreateRobotMovementFactory(IKoRobotMovementFactory**)",
        "KoRobotMovementGetControllerAddress(char*, unsigned int*, char*)",
    };
    EXPECT_EQ(setFromMovement, setExpected);
}

TEST(MachineImports, ExportsOnlyTheApplicationFactory)
{
    const std::set<std::string> setDefined = Symbols("--defined-only", KO_MACHINE_SO);
    std::set<std::string> setFunctions;
    for (const std::string& szName : setDefined)
    {
        // The linker's own markers are not ours.
        if (szName.rfind("_", 0) == 0 && szName.find('(') == std::string::npos)
            continue;
        setFunctions.insert(szName);
    }
    EXPECT_EQ(setFunctions, std::set<std::string>{"KoCreateQMRobotMachineApp(IKoQMRobotMachineApp**)"});
}
