// Runs the simulated motion controller on loopback (127.0.0.1, or the
// address --address names) until interrupted (SIGINT or SIGTERM). Run it with --help for the options.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <pthread.h>

#include "KoSimController.h"
#include "KoSimDeviceModel.h"
#include "KoSimTrajectoryFollower.h"

namespace
{

// One parsed --push option. nBytes defaults to 4, so a three-part value such as 4:1:1000 still
// sends a four-byte payload of zeros.
struct SKoPushOption
{
    unsigned long nCmd = 0;
    unsigned long nSubCmd = 0;
    unsigned long nPeriodMs = 0;
    unsigned long nBytes = 4;
};

// Accepts only a non-empty run of decimal digits whose value is at most nMax, and writes nOut only
// on success. For example, "65536" with nMax 0xFFFF fails and leaves the caller's default
// untouched.
bool ParseNumber(const char* szText, unsigned long nMax, unsigned long& nOut)
{
    if (szText == nullptr || *szText == '\0')
        return false;
    // strtoul takes "-1" as a huge number; only digits are a count here.
    for (const char* p = szText; *p != '\0'; ++p)
    {
        if (*p < '0' || *p > '9')
            return false;
    }
    // errno is cleared first so that an ERANGE from strtoul, for a digit string too long for
    // unsigned long, is not confused with an older value.
    errno = 0;
    char* pEnd = nullptr;
    const unsigned long nValue = std::strtoul(szText, &pEnd, 10);
    if (*pEnd != '\0' || errno != 0 || nValue > nMax)
        return false;
    nOut = nValue;
    return true;
}

// Splits at every colon and keeps empty parts. So "4::1000" gives three parts, and its empty
// middle part then fails ParseNumber; "4:1:1000:" gives four parts and fails on the empty byte
// count.
bool ParsePush(const char* szText, SKoPushOption& sOut)
{
    std::vector<std::string> vecParts;
    std::string szPart;
    for (const char* p = szText; ; ++p)
    {
        if (*p == ':' || *p == '\0')
        {
            vecParts.push_back(szPart);
            szPart.clear();
            if (*p == '\0')
                break;
        }
        else
        {
            szPart += *p;
        }
    }
    if (vecParts.size() < 3 || vecParts.size() > 4)
        return false;
    // Short-circuit order matters here: each field is written into sOut only if the fields before
    // it parsed. A zero period is refused after parsing, because ParseNumber alone allows 0.
    return ParseNumber(vecParts[0].c_str(), 0xFFFF, sOut.nCmd) &&
           ParseNumber(vecParts[1].c_str(), 0xFFFF, sOut.nSubCmd) &&
           ParseNumber(vecParts[2].c_str(), 3600000, sOut.nPeriodMs) && sOut.nPeriodMs > 0 &&
           (vecParts.size() < 4 || ParseNumber(vecParts[3].c_str(), KoSimFrame::c_nMaxPayload, sOut.nBytes));
}

void PrintHelp()
{
    // The %u receives the payload bound, so the help text states the same upper limit that the
    // --push check in main enforces.
    std::printf(
        "usage: KoRobotSimulator [--address A] [--port N] [--push CMD:SUB:PERIOD_MS[:BYTES]]...\n"
        "                        [--verbose]\n"
        "\n"
        "Runs the simulated motion controller on 127.0.0.1 until interrupted (Ctrl-C,\n"
        "SIGINT or SIGTERM). It answers register reads and writes, models joints, hands\n"
        "and fingers, follows streamed trajectories, pushes every limb's joint positions\n"
        "every 20 ms and takes firmware updates. Once it listens it prints\n"
        "\"KoRobotSimulator listening on ADDRESS:PORT\" on standard output.\n"
        "\n"
        "  --address A      loopback address to listen on, dotted IPv4 in 127.0.0.0/8\n"
        "                   (default 127.0.0.1). Hosts reach it with\n"
        "                   KOROBOT_CONTROLLER_ADDRESS=A:PORT; two simulators on two\n"
        "                   addresses stand for two robots\n"
        "  --port N         TCP port to listen on, 0 to 65535 (default 8088, where the kit\n"
        "                   looks); 0 picks a free port, printed in the line above\n"
        "  --push CMD:SUB:PERIOD_MS[:BYTES]\n"
        "                   also push a report of BYTES zero bytes (0 to %u, default 4)\n"
        "                   with frame command CMD and sub-command SUB (each 0 to 65535)\n"
        "                   every PERIOD_MS milliseconds (1 to 3600000); may be repeated.\n"
        "                   Example: --push 4:1:1000 sends a status report (command 4,\n"
        "                   sub-command 1) once a second\n"
        "  --verbose        trace on standard error what the simulator receives: one line\n"
        "                   per accepted or closed connection and per received frame\n"
        "                   (what it sends is not traced)\n"
        "  --help           print this text and exit\n"
        "\n"
        "Exit status: 0 after an interrupt, 1 when it cannot listen, 2 a bad command line.\n",
        static_cast<unsigned int>(KoSimFrame::c_nMaxPayload));
}

// Shared by both --address failures: a missing value here, and a value that SetAddress refuses
// later.
const char* const c_szAddressWanted = "--address wants a dotted IPv4 address from 127.0.0.0 to 127.255.255.255, got ";

// Every command-line error ends in exit status 2, as the help text promises.
int BadOption(const std::string& szWhy)
{
    std::fprintf(stderr, "KoRobotSimulator: %s\nKoRobotSimulator --help lists the options.\n", szWhy.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long nPort = CKoSimController::c_nDefaultPort;
    std::vector<SKoPushOption> vecPushes;
    bool bVerbose = false;
    std::string szAddress;
    bool bAddress = false;
    // Arguments are handled left to right. A bad option returns before any later one is looked at,
    // so --help prints and exits 0 only if everything before it was valid.
    for (int i = 1; i < argc; ++i)
    {
        const std::string szArg = argv[i];
        // The next argument is looked at before the option is known. Only options that take a
        // value advance i, so --verbose never swallows the argument after it.
        const char* szValue = i + 1 < argc ? argv[i + 1] : nullptr;
        if (szArg == "--help" || szArg == "-h")
        {
            PrintHelp();
            return 0;
        }
        if (szArg == "--verbose")
        {
            bVerbose = true;
        }
        else if (szArg == "--address")
        {
            if (szValue == nullptr)
                return BadOption(c_szAddressWanted + std::string("nothing"));
            szAddress = szValue;
            bAddress = true;
            ++i;
        }
        else if (szArg == "--port")
        {
            // Values with a sign or beyond 65535 are refused here, so the later cast to uint16_t
            // cannot truncate.
            if (szValue == nullptr || !ParseNumber(szValue, 0xFFFF, nPort))
                return BadOption("--port wants a whole number from 0 to 65535, got " +
                                 (szValue ? "'" + std::string(szValue) + "'" : std::string("nothing")));
            ++i;
        }
        else if (szArg == "--push")
        {
            SKoPushOption sPush;
            if (szValue == nullptr || !ParsePush(szValue, sPush))
                return BadOption("--push wants CMD:SUB:PERIOD_MS[:BYTES] with CMD and SUB from 0 to 65535, "
                                 "PERIOD_MS from 1 to 3600000 and BYTES from 0 to " +
                                 std::to_string(KoSimFrame::c_nMaxPayload) + ", got " +
                                 (szValue ? "'" + std::string(szValue) + "'" : std::string("nothing")));
            ++i;
            vecPushes.push_back(sPush);
        }
        else
        {
            return BadOption("unknown option '" + szArg + "'");
        }
    }

    // Block the stop signals before any thread starts, so that only the
    // wait below receives them.
    sigset_t sSignals;
    sigemptyset(&sSignals);
    sigaddset(&sSignals, SIGINT);
    sigaddset(&sSignals, SIGTERM);
    // Threads created after this call inherit the mask, which is why it comes before sim and its
    // threads exist.
    pthread_sigmask(SIG_BLOCK, &sSignals, nullptr);

    CKoSimController sim;
    if (bAddress && !sim.SetAddress(szAddress.c_str()))
        return BadOption(c_szAddressWanted + ("'" + szAddress + "'"));
    // Joints, hands and fingers answer as the robot's would (moves, limits, hand arrays).
    CKoSimDeviceModel model(sim);
    // Limbs follow the streamed points; their positions are pushed every 20 ms.
    CKoSimTrajectoryFollower follower(sim);
    sim.SetTrace(bVerbose);
    // errno is cleared so that a failure which sets no errno, such as a thread that cannot start,
    // is reported with the generic text rather than a stale error.
    errno = 0;
    if (!sim.Start(static_cast<uint16_t>(nPort)))
    {
        const int nError = errno;
        std::fprintf(stderr, "KoRobotSimulator: cannot listen on %s:%lu: %s\n", sim.Address().c_str(), nPort,
                     nError != 0 ? std::strerror(nError) : "the simulator could not start its threads");
        return 1;
    }
    // Pushes start only after Start succeeded, because StartPeriodicPush returns 0 while the
    // controller is not running. Any push that fails to start ends the run with status 1.
    for (const SKoPushOption& sPush : vecPushes)
    {
        const std::vector<uint8_t> byPayload(sPush.nBytes, 0);
        if (sim.StartPeriodicPush(static_cast<uint16_t>(sPush.nCmd), static_cast<uint16_t>(sPush.nSubCmd), 0, 0,
                                  byPayload, static_cast<uint32_t>(sPush.nPeriodMs)) == 0)
        {
            std::fprintf(stderr, "KoRobotSimulator: cannot start the push %lu:%lu\n", sPush.nCmd, sPush.nSubCmd);
            return 1;
        }
    }
    // The printed port is the one actually bound, so with --port 0 this line is how a caller
    // learns the chosen port. The flush makes it visible at once when stdout is a pipe.
    std::printf("KoRobotSimulator listening on %s:%u\n", sim.Address().c_str(), sim.Port());
    std::fflush(stdout);

    int nSignal = 0;
    // Blocks until SIGINT or SIGTERM arrives. Which of the two it was is not used.
    sigwait(&sSignals, &nSignal);
    sim.Stop();
    return 0;
}
