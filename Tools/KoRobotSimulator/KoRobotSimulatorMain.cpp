// Runs the simulated motion controller on 127.0.0.1 until interrupted.
//
//   KoRobotSimulator [--port N] [--push CMD:SUB:PERIOD_MS[:BYTES]]... [--verbose]
//
// --port      listening port (default 8088; 0 picks a free one)
// --push      pushes a zero-filled report of BYTES bytes (default 4) with
//             command CMD and sub-command SUB every PERIOD_MS milliseconds,
//             e.g. --push 4:1:1000 for a status report once a second
// --verbose   one line per connection event and received frame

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

struct SKoPushOption
{
    unsigned long nCmd = 0;
    unsigned long nSubCmd = 0;
    unsigned long nPeriodMs = 0;
    unsigned long nBytes = 4;
};

bool ParseNumber(const char* szText, unsigned long nMax, unsigned long& nOut)
{
    if (szText == nullptr || *szText == '\0')
        return false;
    char* pEnd = nullptr;
    const unsigned long nValue = std::strtoul(szText, &pEnd, 10);
    if (*pEnd != '\0' || nValue > nMax)
        return false;
    nOut = nValue;
    return true;
}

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
    return ParseNumber(vecParts[0].c_str(), 0xFFFF, sOut.nCmd) &&
           ParseNumber(vecParts[1].c_str(), 0xFFFF, sOut.nSubCmd) &&
           ParseNumber(vecParts[2].c_str(), 3600000, sOut.nPeriodMs) && sOut.nPeriodMs > 0 &&
           (vecParts.size() < 4 || ParseNumber(vecParts[3].c_str(), KoSimFrame::c_nMaxPayload, sOut.nBytes));
}

void Usage()
{
    std::fprintf(stderr,
                 "usage: KoRobotSimulator [--port N] [--push CMD:SUB:PERIOD_MS[:BYTES]]... [--verbose]\n");
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long nPort = CKoSimController::c_nDefaultPort;
    std::vector<SKoPushOption> vecPushes;
    bool bVerbose = false;
    for (int i = 1; i < argc; ++i)
    {
        const char* szArg = argv[i];
        if (std::strcmp(szArg, "--port") == 0 && i + 1 < argc)
        {
            if (!ParseNumber(argv[++i], 0xFFFF, nPort))
            {
                Usage();
                return 2;
            }
        }
        else if (std::strcmp(szArg, "--push") == 0 && i + 1 < argc)
        {
            SKoPushOption sPush;
            if (!ParsePush(argv[++i], sPush))
            {
                Usage();
                return 2;
            }
            vecPushes.push_back(sPush);
        }
        else if (std::strcmp(szArg, "--verbose") == 0)
        {
            bVerbose = true;
        }
        else
        {
            Usage();
            return std::strcmp(szArg, "--help") == 0 ? 0 : 2;
        }
    }

    // Block the stop signals before any thread starts, so that only the
    // wait below receives them.
    sigset_t sSignals;
    sigemptyset(&sSignals);
    sigaddset(&sSignals, SIGINT);
    sigaddset(&sSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sSignals, nullptr);

    CKoSimController sim;
    // Joints, hands and fingers answer as the robot's would (moves, limits, hand arrays).
    CKoSimDeviceModel model(sim);
    // Limbs follow the streamed points; their positions are pushed every 20 ms.
    CKoSimTrajectoryFollower follower(sim);
    sim.SetTrace(bVerbose);
    if (!sim.Start(static_cast<uint16_t>(nPort)))
    {
        std::fprintf(stderr, "KoRobotSimulator: cannot listen on 127.0.0.1:%lu\n", nPort);
        return 1;
    }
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
    std::printf("KoRobotSimulator listening on 127.0.0.1:%u\n", sim.Port());
    std::fflush(stdout);

    int nSignal = 0;
    sigwait(&sSignals, &nSignal);
    sim.Stop();
    return 0;
}
