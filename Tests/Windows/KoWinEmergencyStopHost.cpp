// A Windows host stops an arm (with the README's stop code), one of its
// joints and a hand while the machine application runs, through the DLLs as
// such a host links them, against the simulated controller the lane
// starts. The return codes alone would not show that a stop left the
// machine: the simulator's frame trace, which the lane hands over in
// KOROBOT_WIN_SIMULATOR_TRACE, shows what the controller received.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "IKoRobotMovementLimbs.h"
#include "KoQMRobotMachine.h"
#include "KoRobotMovement.h"
#include "KoTestWatchdog.h"

// The README's stop code (KoRobotStopLimb.cpp, built into this program).
bool StopLimb(unsigned char byLimb, int& nResult);

namespace
{

// The header of a received frame as the simulator traces it.
struct SKoTracedFrame
{
    unsigned int nCmd;
    unsigned int nSub;
    unsigned int nOpera;
    unsigned int nGroup;
    unsigned int nMotor;
    unsigned int nLength;
};

// A register write without data: the form every stop takes on the wire.
struct SKoExpectedStop
{
    const char* szWhat;
    unsigned int nSub;
    unsigned int nGroup;
    unsigned int nMotor;
};

const unsigned int c_nCmdRegister = 1;
const unsigned int c_nOperaSet = 1;

const SKoExpectedStop c_sExpectedStops[] = {
    {"arm 1's stop (the limb's register on motor 255 of its group)", 203, 1, c_byLimbsMotor},
    {"joint 1's stop", 9, 1, 1},
    {"the right hand's stop (hand 1 is motor 8 of group 1)", 9, EKoRobotMovementHandType_Right, c_byHandMotor},
};

// The trace as it stands: its size, or its complete lines from a mark on.
// The simulator is still writing, so a line without its end is left for the
// next read.
class CKoSimTrace
{
public:
    explicit CKoSimTrace(std::string szPath) : m_szPath(std::move(szPath)) {}

    const std::string& Path() const { return m_szPath; }

    bool Size(std::streamoff& nSize) const
    {
        std::ifstream file(m_szPath, std::ios::binary | std::ios::ate);
        if (!file)
            return false;
        nSize = file.tellg();
        return nSize >= 0;
    }

    bool LinesFrom(std::streamoff nMark, std::vector<std::string>& vecLines) const
    {
        std::ifstream file(m_szPath, std::ios::binary);
        if (!file || !file.seekg(nMark))
            return false;
        const std::string szText{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        vecLines.clear();
        size_t nStart = 0;
        for (size_t nEnd = szText.find('\n'); nEnd != std::string::npos; nEnd = szText.find('\n', nStart))
        {
            vecLines.push_back(szText.substr(nStart, nEnd - nStart));
            nStart = nEnd + 1;
        }
        return true;
    }

private:
    std::string m_szPath;
};

bool ParseTraceLine(const std::string& szLine, SKoTracedFrame& sFrame)
{
    unsigned int nConnection = 0;
    unsigned int nSeq = 0;
    return std::sscanf(szLine.c_str(), "sim: conn %u cmd %u sub %u opera %u group %u motor %u seq %u len %u",
                       &nConnection, &sFrame.nCmd, &sFrame.nSub, &sFrame.nOpera, &sFrame.nGroup, &sFrame.nMotor,
                       &nSeq, &sFrame.nLength) == 8;
}

bool IsStop(const SKoTracedFrame& sFrame, const SKoExpectedStop& sStop)
{
    return sFrame.nCmd == c_nCmdRegister && sFrame.nOpera == c_nOperaSet && sFrame.nSub == sStop.nSub &&
           sFrame.nGroup == sStop.nGroup && sFrame.nMotor == sStop.nMotor && sFrame.nLength == 0;
}

// The stops not yet in the lines.
std::vector<const SKoExpectedStop*> MissingStops(const std::vector<std::string>& vecLines)
{
    std::vector<const SKoExpectedStop*> vecMissing;
    for (const SKoExpectedStop& sStop : c_sExpectedStops)
    {
        bool bSeen = false;
        SKoTracedFrame sFrame{};
        for (const std::string& szLine : vecLines)
            bSeen = bSeen || (ParseTraceLine(szLine, sFrame) && IsStop(sFrame, sStop));
        if (!bSeen)
            vecMissing.push_back(&sStop);
    }
    return vecMissing;
}

std::string DescribeMiss(const std::vector<const SKoExpectedStop*>& vecMissing,
                         const std::vector<std::string>& vecLines)
{
    std::ostringstream out;
    out << "the controller did not receive, as a register write (cmd 1, opera 1) without data:";
    for (const SKoExpectedStop* pStop : vecMissing)
        out << "\n  " << pStop->szWhat << ": sub " << pStop->nSub << " group " << pStop->nGroup << " motor "
            << pStop->nMotor << " len 0";
    out << "\nit received after the mark (" << vecLines.size() << " frames):";
    const size_t c_nShown = 40;
    for (size_t i = 0; i < vecLines.size() && i < c_nShown; ++i)
        out << "\n  " << vecLines[i];
    if (vecLines.size() > c_nShown)
        out << "\n  ...";
    return out.str();
}

}  // namespace

TEST(WinEmergencyStop, StopsALimbBesideARunningApplication)
{
    if (std::getenv("KOROBOT_WIN_SIMULATOR") == nullptr)
        GTEST_SKIP() << "no simulated controller was started for this run";
    const char* szTracePath = std::getenv("KOROBOT_WIN_SIMULATOR_TRACE");
    const CKoSimTrace trace(szTracePath != nullptr ? szTracePath : "");
    std::streamoff nMark = 0;
    // Checked before Start, so that a failure here leaves nothing running.
    if (szTracePath != nullptr)
    {
        ASSERT_TRUE(trace.Size(nMark)) << "the simulator's trace " << trace.Path() << " cannot be read";
    }

    // The application is not counted and lives until the process ends.
    static IKoQMRobotMachineApp* s_pApp = nullptr;
    ASSERT_TRUE(KoCreateQMRobotMachineApp(&s_pApp));
    IKoQMRobotMachineApp* pApp = s_pApp;
    int nStart = -1;
    KoRunGuarded("Start", [&]() { nStart = pApp->Start(30000); }, std::chrono::seconds(90));
    ASSERT_EQ(nStart, 0) << "Start against the simulated controller";

    KoRunGuarded("the stops", [&]() {
        if (szTracePath != nullptr)
        {
            EXPECT_TRUE(trace.Size(nMark)) << "the simulator's trace " << trace.Path() << " cannot be read";
        }
        int nArmStop = -1;
        ASSERT_TRUE(StopLimb(1, nArmStop)) << "no factory or no arm 1 while the application runs";
        EXPECT_EQ(nArmStop, 0) << "arm 1's stop";

        IKoRobotMovementJoint* pJoint = nullptr;
        EXPECT_EQ(pApp->QueryMovementJoint(1, 1, &pJoint), 0);
        ASSERT_NE(pJoint, nullptr);
        EXPECT_EQ(pJoint->EmergencyStop(), 0) << "joint 1's stop";
        KoRefRelease(&pJoint);

        // The hand comes without a reference.
        IKoRobotMovementHandDevice* pHand = nullptr;
        EXPECT_EQ(pApp->QueryHandMovementJoint(1, &pHand), 0);
        ASSERT_NE(pHand, nullptr);
        EXPECT_EQ(pHand->EmergencyStop(), 0) << "the right hand's stop";
    }, std::chrono::seconds(90));

    if (szTracePath != nullptr && !HasFatalFailure())
    {
        // An answer may come before the trace line is written: wait for it.
        std::vector<std::string> vecLines;
        bool bReadable = true;
        const bool bAllSeen = KoWaitUntil([&]() {
            bReadable = trace.LinesFrom(nMark, vecLines);
            return !bReadable || MissingStops(vecLines).empty();
        }, std::chrono::seconds(60));
        EXPECT_TRUE(bReadable) << "the simulator's trace " << trace.Path() << " cannot be read";
        EXPECT_TRUE(!bReadable || bAllSeen) << DescribeMiss(MissingStops(vecLines), vecLines);
    }

    // The stops leave the application answering: stream the arm's own
    // position back to it (so nothing moves) and set and read the hand.
    KoRunGuarded("the calls after the stops", [&]() {
        SKoQMRobotJointTrajectoryPoint sPoints[7] = {};
        unsigned int nCount = 7;
        ASSERT_EQ(pApp->GetCurPV(1, sPoints, nCount), 0);
        ASSERT_EQ(nCount, 7u);
        for (SKoQMRobotJointTrajectoryPoint& sPoint : sPoints)
        {
            sPoint.dVelocity = 0.0;
            sPoint.dAcceleration = 0.0;
        }
        EXPECT_EQ(pApp->BeginPV(1, 1), 0);
        EXPECT_EQ(pApp->PushPV(1, 0, sPoints, 7, false), 0);
        EXPECT_EQ(pApp->EndPV(1, false), 0);

        // Binary fractions, so the controller's tenths hold them exactly.
        double dSet[7] = {12.5, 25.0, 37.5, 50.0, 62.5, 75.0, 87.5};
        EXPECT_EQ(pApp->SetFingerPos(false, dSet, true), 0);
        double dRead[7] = {};
        ASSERT_EQ(pApp->GetFingerPos(false, dRead), 0);
        for (int i = 0; i < 7; ++i)
            EXPECT_NEAR(dRead[i], dSet[i], 0.05) << "finger value " << i;
    }, std::chrono::seconds(90));

    int nStop = -1;
    KoRunGuarded("Stop", [&]() { nStop = pApp->Stop(); }, std::chrono::seconds(60));
    EXPECT_EQ(nStop, 0);

    if (szTracePath == nullptr)
        GTEST_SKIP() << "the stops answered, but without KOROBOT_WIN_SIMULATOR_TRACE nothing shows what the "
                        "controller received";
}
