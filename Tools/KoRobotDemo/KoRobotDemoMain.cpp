// Tries the kit end to end the way a host program would: starts the machine
// application, listens to joint positions, reads where both arms stand,
// swings every arm joint around that position and back, reads the arms
// back, sets both hands' finger values to 0 and then to 90, reading them
// back, and stops. Run it with --help for the options.
//
// It drives the controller --controller names, else the one the kit would
// reach (KOROBOT_CONTROLLER_ADDRESS, else the address built into the
// movement library: 127.0.0.1 unless the build says otherwise, port 8088),
// and says which before it starts. It is meant for the simulated
// controller; Start enables every motor of the robot it reaches.
//
// Exit codes: 0 everything succeeded, 1 a step failed or the link to the
// controller was lost, 2 a bad command line or a KOROBOT_CONTROLLER_ADDRESS
// the kit refuses.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KoQMRobotMachine.h"
#include "KoRobotMovement.h"

namespace
{

using CKoClock = std::chrono::steady_clock;

const unsigned char c_byArms[2] = {1, 2};
const unsigned int c_nArmJoints = 7;
const double c_dTwoPi = 6.283185307179586;
// The sine under the window: one sweep every two seconds.
const double c_dOmega = c_dTwoPi * 0.5;
// The controller pushes joint positions every 20 ms; a report older than
// this is no longer the arm's position.
const double c_dStaleReportMs = 200.0;

struct SKoDemoOptions
{
    unsigned int nTimeOutMs = 10000;
    double dSeconds = 3.0;
    unsigned int nRate = 100;
    double dAmplitude = 0.5;
    bool bDebug = false;
    bool bHelp = false;
    const char* szController = nullptr;  // --controller ADDR[:PORT], as given
};

const char* const c_szControllerWanted =
    "--controller wants ADDR or ADDR:PORT, ADDR a dotted IPv4 address such as 192.168.1.10 and PORT a "
    "whole number from 1 to 65535"; 

// One numeric option: its name, the value's name and unit for messages, its
// range and whether it takes whole numbers only.
struct SKoNumberOption
{
    const char* szName;
    const char* szValue;
    const char* szMeaning;
    double dMin;
    bool bMinOpen;  // the minimum itself is not allowed
    double dMax;
    bool bWhole;
};

const SKoNumberOption c_sNumberOptions[] = {
    {"--timeout", "MS", "how long Start waits for the controller, in ms", 0, false, 3600000, true},
    {"--seconds", "S", "length of the trajectory, in seconds", 0, true, 3600, false},
    {"--rate", "HZ", "trajectory points per second and arm", 1, false, 1000, true},
    {"--amplitude", "RAD", "how far every arm joint swings from where it stands, in radians", 0, true, 3.2, false},
};

double MsSince(CKoClock::time_point tStart)
{
    return std::chrono::duration<double, std::milli>(CKoClock::now() - tStart).count();
}

const char* Plural(unsigned long long nCount, const char* szOne, const char* szMany)
{
    return nCount == 1 ? szOne : szMany;
}

// The kit's own text for a result code. The movement library knows its
// texts only while it runs, so this is asked before Stop.
std::string ErrorText(int nCode)
{
    char szText[128] = {};
    if (!KoQMRobotMovementGetErrorCode(nCode, szText))
        return "no text for this code";
    szText[sizeof(szText) - 1] = '\0';
    return szText;
}

// Codes with which the movement library reports that the connection to the
// controller is gone or could not be made.
bool IsLinkLost(int nCode)
{
    return nCode == -3 || nCode == -5 || nCode == -7;
}

// "-7 "TCP断开": the link to the controller was lost"
std::string DescribeFailure(int nCode)
{
    std::string szOut = std::to_string(nCode) + " \"" + ErrorText(nCode) + "\"";
    if (IsLinkLost(nCode))
        szOut += ": the link to the controller was lost";
    else if (nCode == -6)
        szOut += ": the controller did not answer in time";
    return szOut;
}

// Joint positions arrive on the library's receive thread, one callback per
// limb for every report of the whole robot. The callback only keeps the
// arms' latest positions, when they came and how many reports came; it never
// calls back into the application (that would wait on the thread it runs on).
class CKoDemoCallBack : public IKoQMRobotMachineAppCB
{
public:
    void OnOutputJointPos(unsigned char byLimbsType, SKoRobotMovementPV* pData, unsigned int nCount) override
    {
        if (byLimbsType != 1 && byLimbsType != 2)
            return;
        // Every report reaches arm 1 once: count the reports there.
        if (byLimbsType == 1)
            m_nReports.fetch_add(1);
        std::lock_guard<std::mutex> lock(m_mutex);
        SKoLatest& sLatest = m_sLatest[byLimbsType - 1];
        sLatest.vetPosition.clear();
        for (unsigned int i = 0; i < nCount && i < c_nArmJoints; ++i)
            sLatest.vetPosition.push_back(pData[i].fPosition);
        sLatest.tWhen = CKoClock::now();
    }

    unsigned long long Reports() const { return m_nReports.load(); }

    // The arm's positions of the last report (empty before the first) and
    // how long ago that report came.
    std::vector<float> Latest(unsigned char byArm, double& dAgeMs)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const SKoLatest& sLatest = m_sLatest[byArm - 1];
        dAgeMs = sLatest.vetPosition.empty() ? 0.0 : MsSince(sLatest.tWhen);
        return sLatest.vetPosition;
    }

private:
    struct SKoLatest
    {
        std::vector<float> vetPosition;
        CKoClock::time_point tWhen;
    };

    std::atomic<unsigned long long> m_nReports{0};
    std::mutex m_mutex;
    SKoLatest m_sLatest[2];
};

struct SKoRoundTrips
{
    std::vector<double> vetMs;

    void Add(double dMs) { vetMs.push_back(dMs); }
    double Percentile(double dFraction)
    {
        if (vetMs.empty())
            return 0.0;
        std::sort(vetMs.begin(), vetMs.end());
        const size_t nIndex = static_cast<size_t>(dFraction * (vetMs.size() - 1) + 0.5);
        return vetMs[std::min(nIndex, vetMs.size() - 1)];
    }
};

// The controller this build reaches when nothing names one at run time,
// for the usage text; a host built against an installed kit does not know
// the address its libraries hold.
#if defined(KOROBOT_CONTROLLER_ADDRESS) && defined(_WIN32)
#define KO_DEMO_CONTROLLER                                                                                            \
    "in this build " KOROBOT_CONTROLLER_ADDRESS ", port 8088, unless Profile.ini beside the program names another"
#elif defined(KOROBOT_CONTROLLER_ADDRESS)
#define KO_DEMO_CONTROLLER "in this build " KOROBOT_CONTROLLER_ADDRESS ", port 8088"
#else
#define KO_DEMO_CONTROLLER "the address built into the kit, port 8088"
#endif

void PrintUsage()
{
    std::printf(
                 "usage: KoRobotDemo [--controller ADDR[:PORT]] [--timeout MS] [--seconds S] [--rate HZ]\n"
                 "                   [--amplitude RAD] [--debug]\n"
                 "\n"
                 "Meant for the simulated controller. It drives the controller --controller names,\n"
                 "else the one KOROBOT_CONTROLLER_ADDRESS names (ADDR or ADDR:PORT), else the\n"
                 "address built into the kit (" KO_DEMO_CONTROLLER "),\n"
                 "and it says which before it starts.\n"
                 "Start enables every motor. The demo then reads where both arms stand and moves\n"
                 "every joint of both arms up to the amplitude either side of that position and\n"
                 "back (a sine under a window: it starts and ends there at rest). Then it reads the\n"
                 "arms back, sets both hands' finger values to 0 and then to 90, reading them back,\n"
                 "and stops. Nothing checks the joints' ranges: on a robot, every arm joint would\n"
                 "have to be free to move that far.\n"
                 "\n"
                 "  --controller ADDR[:PORT]  the controller's dotted IPv4 address and port (default 8088)\n"
                 "  --timeout MS     how long Start waits for the controller, 0 to 3600000 ms (default 10000)\n"
                 "  --seconds S      length of the trajectory, above 0 and up to 3600 s (default 3)\n"
                 "  --rate HZ        trajectory points per second and arm, 1 to 1000 (default 100)\n"
                 "  --amplitude RAD  how far every arm joint swings from where it stands, above 0 and up to 3.2 rad (default 0.5)\n"
                 "  --debug          switch the kit's request log on (lines go to standard error)\n"
                 "  --help           print this text and exit\n"
                 "\n"
                 "Exit status: 0 all steps succeeded, 1 a step failed or the controller link was lost,\n"
                 "2 a bad command line or KOROBOT_CONTROLLER_ADDRESS (nothing is sent then).\n");
}

// A plain decimal number: sign, digits with an optional point, an optional
// exponent. strtod alone would also take blanks, hexadecimal and "inf";
// scripts/demo.sh checks options before it builds anything, by this same
// rule.
bool IsDecimal(const char* szText)
{
    const char* p = szText;
    if (*p == '+' || *p == '-')
        ++p;
    size_t nDigits = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        ++nDigits;
    if (*p == '.')
    {
        for (++p; *p >= '0' && *p <= '9'; ++p)
            ++nDigits;
    }
    if (nDigits == 0)
        return false;
    if (*p == 'e' || *p == 'E')
    {
        ++p;
        if (*p == '+' || *p == '-')
            ++p;
        if (*p < '0' || *p > '9')
            return false;
        while (*p >= '0' && *p <= '9')
            ++p;
    }
    return *p == '\0';
}

void PrintRange(const SKoNumberOption& sOption, std::string& szError)
{
    char szRange[256];
    std::snprintf(szRange, sizeof(szRange), "%s wants %s %s%.10g %s %.10g (%s)", sOption.szName,
                  sOption.bWhole ? "a whole number" : "a number", sOption.bMinOpen ? "above " : "from ",
                  sOption.dMin, sOption.bMinOpen ? "and up to" : "to", sOption.dMax, sOption.szMeaning);
    szError = szRange;
}

// Fills sOptions; on a bad command line returns false with a message that
// names the option and its range.
bool ParseOptions(int argc, char** argv, SKoDemoOptions& sOptions, std::string& szError)
{
    for (int i = 1; i < argc; ++i)
    {
        const char* szName = argv[i];
        if (std::strcmp(szName, "--help") == 0 || std::strcmp(szName, "-h") == 0)
        {
            sOptions.bHelp = true;
            return true;
        }
        if (std::strcmp(szName, "--debug") == 0)
        {
            sOptions.bDebug = true;
            continue;
        }
        if (std::strcmp(szName, "--controller") == 0)
        {
            // The movement library parses it, by the rule of the variable.
            if (i + 1 >= argc || KoRobotMovementSetControllerAddress(argv[i + 1], 0) != 0)
            {
                szError = std::string(c_szControllerWanted) +
                          (i + 1 < argc ? std::string(", got '") + argv[i + 1] + "'" : std::string(", got nothing"));
                return false;
            }
            sOptions.szController = argv[++i];
            continue;
        }
        const SKoNumberOption* pOption = nullptr;
        for (const SKoNumberOption& sOption : c_sNumberOptions)
        {
            if (std::strcmp(szName, sOption.szName) == 0)
                pOption = &sOption;
        }
        if (pOption == nullptr)
        {
            szError = std::string("unknown option '") + szName + "' (see --help)";
            return false;
        }
        if (i + 1 >= argc)
        {
            PrintRange(*pOption, szError);
            szError += ", got nothing";
            return false;
        }
        const char* szValue = argv[++i];
        const double dValue = std::strtod(szValue, nullptr);
        const bool bNumber = IsDecimal(szValue) && std::isfinite(dValue);
        const bool bInRange = bNumber && (pOption->bMinOpen ? dValue > pOption->dMin : dValue >= pOption->dMin) &&
                              dValue <= pOption->dMax && (!pOption->bWhole || dValue == std::floor(dValue));
        if (!bInRange)
        {
            PrintRange(*pOption, szError);
            szError += std::string(", got '") + szValue + "'";
            return false;
        }
        if (pOption == &c_sNumberOptions[0])
            sOptions.nTimeOutMs = static_cast<unsigned int>(dValue);
        else if (pOption == &c_sNumberOptions[1])
            sOptions.dSeconds = dValue;
        else if (pOption == &c_sNumberOptions[2])
            sOptions.nRate = static_cast<unsigned int>(dValue);
        else
            sOptions.dAmplitude = dValue;
    }
    return true;
}

// One arm: its joint count, where its joints stood before the stream, and
// the last point it accepted.
struct SKoDemoArm
{
    unsigned int nJoints = 0;
    SKoQMRobotJointTrajectoryPoint sPose[c_nArmJoints] = {};
    SKoQMRobotJointTrajectoryPoint sLastAccepted[c_nArmJoints] = {};
    bool bAccepted = false;
    bool bOpened = false;
};

// One point per arm joint at time dTime of a trajectory dLength seconds
// long: where the joint stood, plus a sine of the amplitude under the window
// sin^2(pi t / T). The window rises from 0 and falls back to 0 with a slope
// of 0 at both ends, so every joint starts and ends at rest where it stood
// and is never further than the amplitude from it: a robot's arm is never
// sent a point away from where it stands. Each joint has its own phase, so
// the arm sweeps; velocity and acceleration are the derivatives.
void ArmPoints(const SKoDemoOptions& sOptions, double dTime, double dLength, const SKoDemoArm& sArm,
               SKoQMRobotJointTrajectoryPoint* pPoints)
{
    // Window w and its derivatives; a single point is the pose itself.
    double dW = 0.0, dW1 = 0.0, dW2 = 0.0;
    if (dLength > 0.0)
    {
        const double dTurn = c_dTwoPi * std::min(std::max(dTime / dLength, 0.0), 1.0);
        dW = (1.0 - std::cos(dTurn)) / 2.0;
        dW1 = c_dTwoPi / (2.0 * dLength) * std::sin(dTurn);
        dW2 = c_dTwoPi * c_dTwoPi / (2.0 * dLength * dLength) * std::cos(dTurn);
    }
    const double dA = sOptions.dAmplitude;
    for (unsigned int j = 0; j < sArm.nJoints; ++j)
    {
        const double dPhase = c_dOmega * dTime + j * (c_dTwoPi / c_nArmJoints);
        const double dSin = std::sin(dPhase);
        const double dCos = std::cos(dPhase);
        pPoints[j].dPosition = sArm.sPose[j].dPosition + dA * dW * dSin;
        pPoints[j].dVelocity = dA * (dW1 * dSin + dW * c_dOmega * dCos);
        pPoints[j].dAcceleration = dA * (dW2 * dSin + 2.0 * dW1 * c_dOmega * dCos - dW * c_dOmega * c_dOmega * dSin);
        pPoints[j].dReserved = 0.0;
    }
}

void PrintPositions(const SKoQMRobotJointTrajectoryPoint* pPoints, unsigned int nCount)
{
    for (unsigned int j = 0; j < nCount; ++j)
        std::printf(" %+.3f", pPoints[j].dPosition);
}

const char* HandName(bool bLeft)
{
    return bLeft ? "hand 2 (left) " : "hand 1 (right)";
}

// Reads both hands back; returns the number of failed reads. A value the
// read leaves alone (the seventh, with a controller of version code 0)
// shows as "-". What the values mean is the controller's.
int PrintFingers(double dSet, IKoQMRobotMachineApp* pApp)
{
    int nFailures = 0;
    for (bool bLeft : {false, true})
    {
        double dValues[7];
        std::fill(std::begin(dValues), std::end(dValues), std::nan(""));
        const int nResult = pApp->GetFingerPos(bLeft, dValues);
        if (nResult != 0)
        {
            std::printf("   %s set to %2.0f: read failed with %s\n", HandName(bLeft), dSet,
                        DescribeFailure(nResult).c_str());
            ++nFailures;
            continue;
        }
        std::printf("   %s set to %2.0f, reads:", HandName(bLeft), dSet);
        for (double dValue : dValues)
        {
            if (std::isnan(dValue))
                std::printf("      -");
            else
                std::printf(" %6.1f", dValue);
        }
        std::printf("\n");
    }
    return nFailures;
}

}  // namespace

int main(int argc, char** argv)
{
    SKoDemoOptions sOptions;
    std::string szError;
    if (!ParseOptions(argc, argv, sOptions, szError))
    {
        std::fprintf(stderr, "KoRobotDemo: %s\nKoRobotDemo --help lists the options.\n", szError.c_str());
        return 2;
    }
    if (sOptions.bHelp)
    {
        PrintUsage();
        return 0;
    }
    if (sOptions.bDebug)
        KoRobotMovementEnableDebugMode(true);

    // The application is not counted and lives until the process ends.
    static IKoQMRobotMachineApp* s_pApp = nullptr;
    if (!KoCreateQMRobotMachineApp(&s_pApp))
    {
        std::fprintf(stderr, "KoRobotDemo: cannot create the machine application\n");
        return 1;
    }
    IKoQMRobotMachineApp* pApp = s_pApp;

    // Which controller, and who named it: a demo that reaches another
    // robot than meant says so before it enables a motor.
    char szAddress[16] = {};
    unsigned int nPort = 0;
    char szSource[128] = {};
    const int nAddress = KoRobotMovementGetControllerAddress(szAddress, &nPort, szSource);
    if (nAddress != 0)
    {
        std::fprintf(stderr, "KoRobotDemo: %s; nothing is started\n", szSource);
        return 2;
    }
    const std::string szController = std::string(szAddress) + ":" + std::to_string(nPort);
    const CKoClock::time_point tBegin = CKoClock::now();
    std::printf("== start: waiting up to %u ms for the controller at %s (%s)\n", sOptions.nTimeOutMs,
                szController.c_str(), sOptions.szController != nullptr ? "--controller" : szSource);
    const int nStart = pApp->Start(sOptions.nTimeOutMs);
    const double dStartMs = MsSince(tBegin);
    if (nStart != 0)
    {
        std::fprintf(stderr, "KoRobotDemo: Start failed with %s%s\n", DescribeFailure(nStart).c_str(),
                     nStart == -1000 ? (": no controller answered at " + szController + " (is the simulator running?)").c_str()
                                     : "");
        pApp->Stop();
        return 1;
    }
    std::printf("   ready after %.1f ms\n", dStartMs);

    static CKoDemoCallBack s_callBack;
    pApp->RegisterCB(&s_callBack);

    int nFailures = 0;
    // The first failure that ended the stream (or kept it from starting); 0
    // while it runs.
    int nStreamError = 0;
    SKoRoundTrips sReadTrips;

    // Where the arms stand: the trajectory starts and ends there. An arm
    // that cannot be read is not moved at all.
    std::printf("== where the arms stand: GetCurPV\n");
    SKoDemoArm sArms[2];
    bool bPosesRead = true;
    for (unsigned char byArm : c_byArms)
    {
        SKoDemoArm& sArm = sArms[byArm - 1];
        unsigned int nCount = c_nArmJoints;
        const CKoClock::time_point tRead = CKoClock::now();
        const int nResult = pApp->GetCurPV(byArm, sArm.sPose, nCount);
        sReadTrips.Add(MsSince(tRead));
        if (nResult != 0 || nCount == 0)
        {
            std::fprintf(stderr, "   GetCurPV(arm %u) failed with %s; nothing is streamed\n", byArm,
                         nResult != 0 ? DescribeFailure(nResult).c_str() : "no joints");
            ++nFailures;
            nStreamError = nResult;
            bPosesRead = false;
            break;
        }
        sArm.nJoints = std::min(nCount, c_nArmJoints);
        std::printf("   arm %u (%u %s), rad:", byArm, nCount, Plural(nCount, "joint", "joints"));
        PrintPositions(sArm.sPose, sArm.nJoints);
        std::printf("\n");
    }

    const unsigned int nFrames = std::max(1u, static_cast<unsigned int>(sOptions.dSeconds * sOptions.nRate));
    // The last frame falls on the end of the window, back where the arms stood.
    const double dLength = (nFrames - 1) / static_cast<double>(sOptions.nRate);
    if (bPosesRead)
    {
        std::printf("== stream: %u %s to both arms at %u Hz, every joint up to %.2f rad either side of where it "
                    "stands and back\n",
                    nFrames, Plural(nFrames, "frame", "frames"), sOptions.nRate, sOptions.dAmplitude);
        for (unsigned char byArm : c_byArms)
        {
            const int nResult = pApp->BeginPV(byArm, static_cast<int>(nFrames));
            if (nResult != 0)
            {
                std::fprintf(stderr, "   BeginPV(arm %u) failed with %s\n", byArm, DescribeFailure(nResult).c_str());
                ++nFailures;
                nStreamError = nResult;
                break;
            }
            sArms[byArm - 1].bOpened = true;
        }
    }

    SKoRoundTrips sPushTrips;
    unsigned long long nPointsAccepted = 0;
    unsigned long long nPushesAccepted = 0;
    SKoQMRobotJointTrajectoryPoint sPoints[c_nArmJoints];
    const CKoClock::time_point tStream = CKoClock::now();
    const std::chrono::duration<double> tStep(1.0 / sOptions.nRate);
    unsigned int nLastTenth = 0;
    for (unsigned int nFrame = 0; bPosesRead && nFrame < nFrames && nStreamError == 0; ++nFrame)
    {
        for (unsigned char byArm : c_byArms)
        {
            SKoDemoArm& sArm = sArms[byArm - 1];
            ArmPoints(sOptions, nFrame / static_cast<double>(sOptions.nRate), dLength, sArm, sPoints);
            const CKoClock::time_point tSend = CKoClock::now();
            const int nResult = pApp->PushPV(byArm, nFrame, sPoints, sArm.nJoints, false);
            sPushTrips.Add(MsSince(tSend));
            if (nResult != 0)
            {
                // A point the controller did not take leaves a gap in the
                // trajectory: streaming on would move the arm along a path
                // nobody asked for.
                std::fprintf(stderr, "   PushPV(arm %u, frame %u) failed with %s; streaming stopped\n", byArm,
                             nFrame, DescribeFailure(nResult).c_str());
                ++nFailures;
                nStreamError = nResult;
                break;
            }
            nPointsAccepted += sArm.nJoints;
            ++nPushesAccepted;
            std::copy(sPoints, sPoints + sArm.nJoints, sArm.sLastAccepted);
            sArm.bAccepted = true;
        }
        if (nStreamError != 0)
            break;
        const unsigned int nTenth = (nFrame + 1) * 10 / nFrames;
        if (nTenth != nLastTenth)
        {
            nLastTenth = nTenth;
            std::printf("   [%-10.*s] %3u%%  %4.1f s  arm 1 reported (rad):", static_cast<int>(nTenth),
                        "##########", nTenth * 10, MsSince(tStream) / 1000.0);
            double dAgeMs = 0.0;
            const std::vector<float> vecHeard = s_callBack.Latest(1, dAgeMs);
            if (vecHeard.empty())
                std::printf(" (nothing yet)");
            for (float fPosition : vecHeard)
                std::printf(" %+.2f", fPosition);
            if (!vecHeard.empty() && dAgeMs > c_dStaleReportMs)
                std::printf("  (last report %.1f s ago)", dAgeMs / 1000.0);
            std::printf("\n");
            std::fflush(stdout);
        }
        std::this_thread::sleep_until(tStream + std::chrono::duration_cast<CKoClock::duration>(tStep * (nFrame + 1)));
    }
    const bool bStreamed = bPosesRead && nStreamError == 0;

    // A stream that ended early is still closed while the controller
    // listens. An arm left at the last point it took stays there: going back
    // to where it stood from there would be a jump.
    const bool bLinkLost = IsLinkLost(nStreamError);
    if (!bLinkLost)
    {
        for (unsigned char byArm : c_byArms)
        {
            if (!sArms[byArm - 1].bOpened)
                continue;
            const int nResult = pApp->EndPV(byArm, true);
            if (nResult != 0)
            {
                std::fprintf(stderr, "   EndPV(arm %u) failed with %s\n", byArm, DescribeFailure(nResult).c_str());
                ++nFailures;
            }
        }
    }

    if (bLinkLost)
    {
        std::printf("== the link to the controller was lost: no read-back, no hands\n");
    }
    else
    {
        std::printf("== read back: GetCurPV\n");
        for (unsigned char byArm : c_byArms)
        {
            const SKoDemoArm& sArm = sArms[byArm - 1];
            SKoQMRobotJointTrajectoryPoint sCurrent[c_nArmJoints] = {};
            unsigned int nCount = c_nArmJoints;
            const CKoClock::time_point tRead = CKoClock::now();
            const int nResult = pApp->GetCurPV(byArm, sCurrent, nCount);
            sReadTrips.Add(MsSince(tRead));
            if (nResult != 0)
            {
                std::fprintf(stderr, "   GetCurPV(arm %u) failed with %s\n", byArm, DescribeFailure(nResult).c_str());
                ++nFailures;
                continue;
            }
            std::printf("   arm %u (%u %s), rad:", byArm, nCount, Plural(nCount, "joint", "joints"));
            const unsigned int nShown = std::min(nCount, c_nArmJoints);
            PrintPositions(sCurrent, nShown);
            // Where it should stand now: where it stood after a whole
            // stream, the last point it took after one that ended early.
            const SKoQMRobotJointTrajectoryPoint* pExpected = bStreamed ? sArm.sPose : sArm.sLastAccepted;
            double dOff = 0.0;
            for (unsigned int j = 0; j < std::min(nShown, sArm.nJoints); ++j)
                dOff = std::max(dOff, std::fabs(sCurrent[j].dPosition - pExpected[j].dPosition));
            if (bStreamed)
                std::printf("  (off where it stood by %.4f rad)\n", dOff);
            else if (sArm.bAccepted)
                std::printf("  (off the last accepted point by %.4f rad)\n", dOff);
            else
                std::printf("  (no point was accepted)\n");
        }

        // The kit's scale runs from 0 to 90; which end is open is the hand's.
        std::printf("== hands: all seven finger values to 0, then to 90, read back\n");
        for (double dSet : {0.0, 90.0})
        {
            double dValues[7];
            std::fill(std::begin(dValues), std::end(dValues), dSet);
            for (bool bLeft : {false, true})
            {
                const int nResult = pApp->SetFingerPos(bLeft, dValues, true);
                if (nResult != 0)
                {
                    std::fprintf(stderr, "   SetFingerPos(%s) failed with %s\n", HandName(bLeft),
                                 DescribeFailure(nResult).c_str());
                    ++nFailures;
                }
            }
            nFailures += PrintFingers(dSet, pApp);
        }
    }

    // Nothing may reach the callback once we stop listening.
    pApp->RegisterCB(nullptr);
    const unsigned long long nReports = s_callBack.Reports();
    pApp->Stop();

    const unsigned long long nPushesAsked = 2ull * nFrames;
    std::printf("== summary\n");
    std::printf("   start to ready        %.1f ms\n", dStartMs);
    std::printf("   points accepted       %llu (%llu of %llu %s x %u joints)\n", nPointsAccepted, nPushesAccepted,
                nPushesAsked, Plural(nPushesAsked, "arm frame", "arm frames"), c_nArmJoints);
    std::printf("   reports received      %llu (joint positions of the whole robot)\n", nReports);
    std::printf("   PushPV round trip     median %.3f ms, p99 %.3f ms, max %.3f ms\n", sPushTrips.Percentile(0.5),
                sPushTrips.Percentile(0.99), sPushTrips.Percentile(1.0));
    if (!sReadTrips.vetMs.empty())
        std::printf("   GetCurPV of an arm    median %.3f ms (14 register reads)\n", sReadTrips.Percentile(0.5));
    std::printf("   failures              %d\n", nFailures);
    if (bLinkLost)
        std::printf("   result                the link to the controller was lost\n");
    return nFailures == 0 ? 0 : 1;
}
