// The controller's address at run time, as a host of the machine
// application meets it: simulated controllers on other loopback addresses
// and ports stand for robots, reached through KOROBOT_CONTROLLER_ADDRESS or
// KoRobotMovementSetControllerAddress; with nothing named, the same start
// goes to the built-in 127.0.0.1:8088 (this suite holds CTest's lock of that
// port, so nothing listens there unless a test puts a simulator there);
// refused texts start nothing and send nothing.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <limits.h>
#include <unistd.h>

#include "KoMachineTestSupport.h"
#include "KoRobotMovement.h"
#include "KoTestTempDir.h"

namespace
{

using namespace KoMachineTest;

const char* const c_szVariable = "KOROBOT_CONTROLLER_ADDRESS";

// A simulated controller on a loopback address of its own, on a port the
// system picks (never 8088).
std::unique_ptr<CKoSimController> StartSimulator(const char* szAddress)
{
    std::unique_ptr<CKoSimController> pSim(new CKoSimController());
    pSim->Registers().SetVersion("KoSim address test", 2, true);
    if (!pSim->SetAddress(szAddress) || !pSim->Start(0))
        return nullptr;
    return pSim;
}

std::string At(const CKoSimController& sim)
{
    return sim.Address() + ":" + std::to_string(sim.Port());
}

class MachineControllerAddress : public ::testing::Test
{
protected:
    void SetUp() override
    {
        unsetenv(c_szVariable);
        ASSERT_EQ(KoRobotMovementSetControllerAddress(nullptr, 0), 0);
        m_pRobot = StartSimulator("127.0.0.7");
        ASSERT_NE(m_pRobot, nullptr) << "no simulator on 127.0.0.7";
        IKoQMRobotMachineApp* pApp = nullptr;
        ASSERT_TRUE(CKoQMRobotMachineApp::CreateInstance(&pApp));
        m_pApp = static_cast<CKoQMRobotMachineApp*>(pApp);
    }

    void TearDown() override
    {
        if (m_pApp != nullptr)
        {
            KoRunGuarded("Stop", [&] { m_pApp->Stop(); });
            delete m_pApp;
        }
        unsetenv(c_szVariable);
        KoRobotMovementSetControllerAddress(nullptr, 0);
    }

    int Start(unsigned int nTimeOutMs)
    {
        int nResult = 1;
        KoRunGuarded("Start", [&] { nResult = m_pApp->Start(nTimeOutMs); });
        return nResult;
    }

    void Stop()
    {
        KoRunGuarded("Stop", [&] { m_pApp->Stop(); });
    }

    std::unique_ptr<CKoSimController> m_pRobot;
    CKoQMRobotMachineApp* m_pApp = nullptr;
};

TEST_F(MachineControllerAddress, EachWayOfNamingItReachesASimulatorOnAnotherLoopbackAddressAndPort)
{
    const std::string strAt = At(*m_pRobot);
    const unsigned int nPort = m_pRobot->Port();
    const struct
    {
        const char* szWay;
        std::function<void()> fnName;
    } sWays[] = {
        {"the variable with a port", [&] { setenv(c_szVariable, strAt.c_str(), 1); }},
        {"the call with the port apart", [&] { ASSERT_EQ(KoRobotMovementSetControllerAddress("127.0.0.7", nPort), 0); }},
        {"the call with the port in its text",
         [&] { ASSERT_EQ(KoRobotMovementSetControllerAddress(strAt.c_str(), 0), 0); }},
    };
    for (const auto& sWay : sWays)
    {
        SCOPED_TRACE(sWay.szWay);
        unsetenv(c_szVariable);
        ASSERT_EQ(KoRobotMovementSetControllerAddress(nullptr, 0), 0);
        sWay.fnName();
        const uint64_t nAccepted = m_pRobot->AcceptedConnections();
        m_pRobot->ClearFrames();
        ASSERT_EQ(Start(20000), 0);
        EXPECT_EQ(m_pRobot->AcceptedConnections(), nAccepted + 1);
        EXPECT_FALSE(m_pRobot->Frames(Write(1, 1, 1)).empty());  // register 1: enable
        Stop();
    }
}

TEST_F(MachineControllerAddress, WithNothingNamedTheSameStartGoesToTheBuiltInAddressAndFailsThere)
{
    // Profile.ini's NetWork is Windows's: a profile written there names this
    // simulator, and a Linux host still goes to the built-in address.
    CKoTestTempDir dir;
    ASSERT_TRUE(dir.IsValid());
    ASSERT_TRUE(KoTestWriteText(dir.Join("Profile.ini"), "[NetWork]\nServer=127.0.0.7\nPort=" +
                                                            std::to_string(m_pRobot->Port()) + "\n"));
    char szOldDir[PATH_MAX];
    ASSERT_NE(getcwd(szOldDir, sizeof(szOldDir)), nullptr);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);

    char szAddress[16] = {};
    unsigned int nPort = 0;
    char szSource[128] = {};
    EXPECT_EQ(KoRobotMovementGetControllerAddress(szAddress, &nPort, szSource), 0);
    EXPECT_STREQ(szAddress, "127.0.0.1");
    EXPECT_EQ(nPort, 8088u);
    EXPECT_STREQ(szSource, "built in");

    EXPECT_EQ(Start(500), -1000);
    EXPECT_EQ(m_pRobot->AcceptedConnections(), 0u);
    EXPECT_EQ(chdir(szOldDir), 0);
}

TEST_F(MachineControllerAddress, TheCallWinsOverTheVariableWhichIsReadAtEveryStart)
{
    std::unique_ptr<CKoSimController> pOther = StartSimulator("127.0.0.8");
    ASSERT_NE(pOther, nullptr) << "no simulator on 127.0.0.8";

    // Two robots: the variable names one, the call the other.
    setenv(c_szVariable, At(*pOther).c_str(), 1);
    ASSERT_EQ(KoRobotMovementSetControllerAddress(At(*m_pRobot).c_str(), 0), 0);
    ASSERT_EQ(Start(20000), 0);
    EXPECT_EQ(m_pRobot->AcceptedConnections(), 1u);
    EXPECT_EQ(pOther->AcceptedConnections(), 0u);
    Stop();

    // The call's choice dropped: the next start follows the variable.
    ASSERT_EQ(KoRobotMovementSetControllerAddress(nullptr, 0), 0);
    ASSERT_EQ(Start(20000), 0);
    EXPECT_EQ(pOther->AcceptedConnections(), 1u);
    Stop();

    // The variable changed between two starts: the second reads it anew.
    setenv(c_szVariable, At(*m_pRobot).c_str(), 1);
    ASSERT_EQ(Start(20000), 0);
    EXPECT_EQ(m_pRobot->AcceptedConnections(), 2u);
    EXPECT_EQ(pOther->AcceptedConnections(), 1u);
    Stop();
}

TEST_F(MachineControllerAddress, TellsWhichControllerTheNextStartReachesAndWhoNamedIt)
{
    const struct
    {
        const char* szVariable;  // null: unset
        const char* szCall;      // null: no call
        unsigned int nCallPort;
        const char* szAddress;
        unsigned int nPort;
        const char* szSource;
    } sRows[] = {
        {nullptr, nullptr, 0, "127.0.0.1", 8088, "built in"},
        {"", nullptr, 0, "127.0.0.1", 8088, "built in"},
        {"127.0.0.7", nullptr, 0, "127.0.0.7", 8088, "KOROBOT_CONTROLLER_ADDRESS"},
        {"192.168.1.10:9099", nullptr, 0, "192.168.1.10", 9099, "KOROBOT_CONTROLLER_ADDRESS"},
        {"192.168.1.10:9099", "127.0.0.9", 0, "127.0.0.9", 8088, "KoRobotMovementSetControllerAddress"},
        {"127.0.0.7", "10.0.0.2", 65535, "10.0.0.2", 65535, "KoRobotMovementSetControllerAddress"},
        {"robot.local", "127.0.0.9:1", 0, "127.0.0.9", 1, "KoRobotMovementSetControllerAddress"},
    };
    for (const auto& sRow : sRows)
    {
        SCOPED_TRACE(std::string(sRow.szVariable ? sRow.szVariable : "(unset)") + " / " +
                     (sRow.szCall ? sRow.szCall : "(no call)"));
        if (sRow.szVariable != nullptr)
            setenv(c_szVariable, sRow.szVariable, 1);
        else
            unsetenv(c_szVariable);
        ASSERT_EQ(KoRobotMovementSetControllerAddress(sRow.szCall, sRow.nCallPort), 0);
        char szAddress[16] = {};
        unsigned int nPort = 0;
        char szSource[128] = {};
        EXPECT_EQ(KoRobotMovementGetControllerAddress(szAddress, &nPort, szSource), 0);
        EXPECT_STREQ(szAddress, sRow.szAddress);
        EXPECT_EQ(nPort, sRow.nPort);
        EXPECT_STREQ(szSource, sRow.szSource);
        // Every argument may be null.
        EXPECT_EQ(KoRobotMovementGetControllerAddress(nullptr, nullptr, nullptr), 0);
    }
}

// Texts that are no dotted IPv4 address with a port of 1 to 65535, and the
// reason the kit gives for each.
const struct
{
    const char* szText;
    const char* szWhy;
} c_sRefused[] = {
    {"robot.local", "'robot.local' is not a dotted IPv4 address"},
    {"localhost:8088", "'localhost' is not a dotted IPv4 address"},
    {"127.0.0.07", "'127.0.0.07' is not a dotted IPv4 address"},
    {"127.7", "'127.7' is not a dotted IPv4 address"},
    {" 127.0.0.7", "' 127.0.0.7' is not a dotted IPv4 address"},
    {"127.0.0.7 ", "'127.0.0.7 ' is not a dotted IPv4 address"},
    {"127.0.0.256", "'127.0.0.256' is not a dotted IPv4 address"},
    {"::1", "'' is not a dotted IPv4 address"},
    {":9099", "'' is not a dotted IPv4 address"},
    {"127.0.0.7:0", "port '0' is not a whole number from 1 to 65535"},
    {"127.0.0.7:65536", "port '65536' is not a whole number from 1 to 65535"},
    {"127.0.0.7:", "port '' is not a whole number from 1 to 65535"},
    {"127.0.0.7:90 99", "port '90 99' is not a whole number"},
    {"127.0.0.7:+9099", "port '+9099' is not a whole number"},
    {"127.0.0.7:-1", "port '-1' is not a whole number"},
    {"127.0.0.7:0009099", "port '0009099' is not a whole number"},
    {"127.0.0.7:9099:1", "port '9099:1' is not a whole number"},
};

TEST_F(MachineControllerAddress, ARefusedVariableFailsStartAtOnceSendsNothingAndLogsWhy)
{
    // Where a start that fell back on the built-in address would go.
    CKoSimController builtIn;
    ASSERT_TRUE(builtIn.Start(CKoSimController::c_nDefaultPort)) << "port 8088 is taken";

    double dSlowestMs = 0.0;
    for (const auto& sCase : c_sRefused)
    {
        SCOPED_TRACE(sCase.szText);
        setenv(c_szVariable, sCase.szText, 1);

        char szSource[128] = {};
        EXPECT_EQ(KoRobotMovementGetControllerAddress(nullptr, nullptr, szSource), -18);
        EXPECT_EQ(std::string(szSource).rfind(std::string("KOROBOT_CONTROLLER_ADDRESS: ") + sCase.szWhy, 0), 0u)
            << szSource;

        testing::internal::CaptureStderr();
        const std::chrono::steady_clock::time_point tStart = std::chrono::steady_clock::now();
        const int nResult = Start(20000);
        const double dMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tStart).count();
        const std::string strLog = testing::internal::GetCapturedStderr();
        dSlowestMs = std::max(dSlowestMs, dMs);

        EXPECT_EQ(nResult, -18);
        EXPECT_LT(dMs, 2000.0) << "Start did not fail at once";
        EXPECT_NE(strLog.find(std::string("the controller's address is refused: KOROBOT_CONTROLLER_ADDRESS: ") +
                              sCase.szWhy),
                  std::string::npos)
            << strLog;
        // No library runs that could connect later, and nothing connected.
        EXPECT_FALSE(KoCreateRobotRegisterSysCB(nullptr));
        EXPECT_EQ(m_pRobot->AcceptedConnections(), 0u);
        EXPECT_EQ(builtIn.AcceptedConnections(), 0u);
        Stop();
    }
    std::printf("slowest refused Start: %.3f ms\n", dSlowestMs);

    // A host of the movement library alone: Init starts nothing either.
    setenv(c_szVariable, "127.0.0.7:0", 1);
    KoRobotMovementInit();
    EXPECT_FALSE(KoCreateRobotRegisterSysCB(nullptr));
    IKoRobotMovementFactory* pFactory = nullptr;
    EXPECT_FALSE(KoCreateRobotMovementFactory(&pFactory));
    KoRobotMovementUninit();
    EXPECT_EQ(builtIn.AcceptedConnections(), 0u);
    builtIn.Stop();
}

TEST_F(MachineControllerAddress, TheCallRefusesWhatIsNoAddressAndKeepsItsEarlierChoice)
{
    ASSERT_EQ(KoRobotMovementSetControllerAddress("127.0.0.9:9099", 0), 0);
    std::vector<std::pair<std::string, unsigned int>> vetRefused;
    for (const auto& sCase : c_sRefused)
        vetRefused.emplace_back(sCase.szText, 0);
    vetRefused.emplace_back("", 0);
    vetRefused.emplace_back("127.0.0.7", 65536);
    vetRefused.emplace_back("127.0.0.7:9099", 9099);  // two ports
    for (const auto& sCase : vetRefused)
    {
        SCOPED_TRACE(sCase.first + " port " + std::to_string(sCase.second));
        EXPECT_EQ(KoRobotMovementSetControllerAddress(sCase.first.c_str(), sCase.second), -18);
        char szAddress[16] = {};
        unsigned int nPort = 0;
        EXPECT_EQ(KoRobotMovementGetControllerAddress(szAddress, &nPort, nullptr), 0);
        EXPECT_STREQ(szAddress, "127.0.0.9");
        EXPECT_EQ(nPort, 9099u);
    }
    // A port without an address.
    EXPECT_EQ(KoRobotMovementSetControllerAddress(nullptr, 9099), -16);

    // Refused texts of the call never reach Start: it goes where the earlier
    // choice says, here the simulator.
    ASSERT_EQ(KoRobotMovementSetControllerAddress(At(*m_pRobot).c_str(), 0), 0);
    EXPECT_EQ(KoRobotMovementSetControllerAddress("robot.local", 0), -18);
    ASSERT_EQ(Start(20000), 0);
    EXPECT_EQ(m_pRobot->AcceptedConnections(), 1u);
}

// A test program starts without the variable, also when run by hand from a
// shell set up for a robot (Support.TestsClearTheControllerAddressVariable
// runs it so).
TEST(TestProgram, StartsWithoutTheControllerAddressVariable)
{
    EXPECT_EQ(std::getenv(c_szVariable), nullptr);
}

}  // namespace
