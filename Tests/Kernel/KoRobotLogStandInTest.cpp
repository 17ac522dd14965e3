// Our log library (the real "libKoRobotLog.so", found through
// LD_LIBRARY_PATH, see LogFixtures), through the kernel's loader and on its
// own.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "IKoRobotLogger.h"
#include "KoRobotLogUtils.h"
#include "KoTestWatchdog.h"

namespace
{

// Splits "YYYY-MM-DD hh:mm:ss.mmm [level] text" into level and text; false
// when the line does not have that form.
bool ParseLine(const std::string& szLine, int* pnLevel, std::string* pszText)
{
    // Each 'd' stands for one digit and every other character must match as it stands; the level
    // is the run of digits after the '[', up to "] ". For "... [12] x" this gives level 12 and
    // text "x".
    const char* const szPattern = "dddd-dd-dd dd:dd:dd.ddd [";
    const size_t nPatternLen = std::strlen(szPattern);
    if (szLine.size() < nPatternLen)
        return false;
    for (size_t i = 0; i < nPatternLen; ++i)
    {
        const bool bOk = szPattern[i] == 'd' ? std::isdigit(static_cast<unsigned char>(szLine[i])) != 0
                                             : szLine[i] == szPattern[i];
        if (!bOk)
            return false;
    }
    const size_t nClose = szLine.find("] ", nPatternLen);
    // nClose equal to the pattern length means the brackets are empty, as in "[] text", which has
    // no level.
    if (nClose == std::string::npos || nClose == nPatternLen)
        return false;
    for (size_t i = nPatternLen; i < nClose; ++i)
        if (!std::isdigit(static_cast<unsigned char>(szLine[i])))
            return false;
    *pnLevel = std::stoi(szLine.substr(nPatternLen, nClose - nPatternLen));
    *pszText = szLine.substr(nClose + 2);
    return true;
}

// A log file of this test process, removed again when the test ends.
class CLogFile
{
public:
    // The process id in the name keeps concurrent test processes apart; a file left from an
    // earlier run is removed and KOROBOT_LOG_FILE is pointed at the path, so the object must exist
    // before Init for the logger to write here.
    explicit CLogFile(const char* szName)
        : m_szPath(testing::TempDir() + "korobot_log_" + std::to_string(getpid()) + "_" + szName + ".txt")
    {
        std::remove(m_szPath.c_str());
        setenv("KOROBOT_LOG_FILE", m_szPath.c_str(), 1);
    }
    ~CLogFile()
    {
        // Clears the variable first so that no later logger is pointed at a file that no longer
        // exists.
        unsetenv("KOROBOT_LOG_FILE");
        std::remove(m_szPath.c_str());
    }

    // A file that was never written reads as no lines, not as a failure.
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        std::ifstream file(m_szPath);
        for (std::string szLine; std::getline(file, szLine);)
            lines.push_back(szLine);
        return lines;
    }

private:
    std::string m_szPath;
};

TEST(StandInLogger, WritesAcceptedLinesWithTimestampAndLevelToFile)
{
    CLogFile logFile("lines");
    ASSERT_EQ(0, KoRobotLogUtils::Init()) << "libKoRobotLog.so not found: run through ctest";
    // Levels up to 3 to the file, nothing to standard error.
    KoRobotLogUtils::SetLogParam(3, 0);
    // The trailing line end in the format must not yield an empty line: exactly two lines are
    // expected, and level 4 stays out because the file takes levels up to 3 only.
    KoRobotLogUtils::PrintLog(1, "joint %d failed\n", 3);
    KoRobotLogUtils::PrintLog(3, "request %s", "sent");
    KoRobotLogUtils::PrintLog(4, "too detailed");
    KoRobotLogUtils::Destroy();

    const std::vector<std::string> lines = logFile.Lines();
    ASSERT_EQ(2u, lines.size());
    const std::pair<int, std::string> expected[] = {{1, "joint 3 failed"}, {3, "request sent"}};
    for (size_t i = 0; i < lines.size(); ++i)
    {
        int nLevel = 0;
        std::string szText;
        ASSERT_TRUE(ParseLine(lines[i], &nLevel, &szText)) << lines[i];
        EXPECT_EQ(expected[i], std::make_pair(nLevel, szText));
    }
}

// The first value bounds the levels written to the file, the second those
// written to standard error; a level is enabled when some destination takes it.
TEST(StandInLogger, LevelThresholdsFollowSetLogParam)
{
    // Opens the library directly, without the kernel's loader; the factory must refuse a null out
    // pointer with -1.
    void* hModule = dlopen("libKoRobotLog.so", RTLD_LAZY);
    ASSERT_NE(nullptr, hModule) << "libKoRobotLog.so not found: run through ctest";
    auto pfnCreate = reinterpret_cast<KoCreateRobotLoggerFunc>(dlsym(hModule, "KoCreateRobotLogger"));
    ASSERT_NE(nullptr, pfnCreate);
    EXPECT_EQ(-1, pfnCreate(nullptr));

    struct SCase
    {
        bool bFile;
        int nParam1;
        int nParam2;
        int nLevel;
        bool bEnabled;
    };
    // Each case gives whether a log file is set, the two parameters, a level and whether it is
    // enabled. With a file, {0, 1, 1} is enabled through standard error alone while {0, 1, 2} is
    // not; {-1, 2, 2} shows a negative file bound takes nothing. Without a file only the second
    // value counts, so {4, 1, 3} is off.
    const SCase cases[] = {
        {true, 4, 4, 1, true},   {true, 4, 4, 4, true},   {true, 4, 4, 5, false},
        {true, 3, 0, 3, true},   {true, 3, 0, 4, false},  {true, 0, 1, 1, true},
        {true, 0, 1, 2, false},  {true, 0, 0, 1, false},  {true, -1, 2, 2, true},
        {false, 4, 1, 1, true},  {false, 4, 1, 3, false}, {false, 4, 4, 4, true},
        {false, 0, 0, 1, false},
    };
    // One pass with KOROBOT_LOG_FILE set and one without it; the loop below keeps only the cases
    // of the current pass.
    for (bool bFile : {true, false})
    {
        std::unique_ptr<CLogFile> pLogFile;
        if (bFile)
            pLogFile.reset(new CLogFile("levels"));
        IKoRobotLogger* pLogger = nullptr;
        ASSERT_EQ(0, pfnCreate(&pLogger));
        ASSERT_NE(nullptr, pLogger);

        // Until set: everything to the file, failures to standard error.
        int nParam1 = 0;
        int nParam2 = 0;
        pLogger->GetLogParam(&nParam1, &nParam2);
        EXPECT_EQ(std::make_pair(4, 1), std::make_pair(nParam1, nParam2));
        // Under the default 4 and 1, level 4 goes only to a file, so it is enabled exactly when
        // one is set.
        EXPECT_EQ(bFile, pLogger->IsLevelEnabled(4));

        for (const SCase& c : cases)
        {
            if (c.bFile != bFile)
                continue;
            SCOPED_TRACE(testing::Message() << "file " << bFile << " params " << c.nParam1 << "," << c.nParam2
                                            << " level " << c.nLevel);
            pLogger->SetLogParam(c.nParam1, c.nParam2);
            pLogger->GetLogParam(&nParam1, &nParam2);
            EXPECT_EQ(std::make_pair(c.nParam1, c.nParam2), std::make_pair(nParam1, nParam2));
            EXPECT_EQ(c.bEnabled, pLogger->IsLevelEnabled(c.nLevel));
        }
        // The logger is deleted before dlclose, because its code lives in the library.
        pLogger->Flush();
        delete pLogger;
    }
    dlclose(hModule);
}

TEST(StandInLogger, EightThreadsLogConcurrentlyWithoutTearingLines)
{
    CLogFile logFile("threads");
    ASSERT_EQ(0, KoRobotLogUtils::Init()) << "libKoRobotLog.so not found: run through ctest";
    KoRobotLogUtils::SetLogParam(4, 0);

    // 8 threads times 400 lines, each with 200 characters of padding, so that writes interleaved
    // inside a line would show as torn lines.
    constexpr int nThreads = 8;
    constexpr int nLinesPerThread = 400;
    const std::string szPadding(200, 'p');
    KoRunGuarded("eight threads logging", [&]() {
        std::vector<std::thread> threads;
        for (int t = 0; t < nThreads; ++t)
        {
            threads.emplace_back([t, &szPadding]() {
                for (int i = 0; i < nLinesPerThread; ++i)
                {
                    KoRobotLogUtils::PrintLog(3, "thread %d line %d %s", t, i, szPadding.c_str());
                    // Level 5 lies above the bound of 4 and must never appear; every 50 lines
                    // thread 0 sets the parameters again, so SetLogParam races with printing.
                    KoRobotLogUtils::PrintLog(5, "filtered %d", i);
                    if (t == 0 && i % 50 == 0)
                        KoRobotLogUtils::SetLogParam(4, 0);
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
    });
    KoRobotLogUtils::Destroy();

    std::set<std::pair<int, int>> seen;
    const std::vector<std::string> lines = logFile.Lines();
    // 3200 lines exactly: none lost and none split in two.
    EXPECT_EQ(static_cast<size_t>(nThreads * nLinesPerThread), lines.size());
    for (const std::string& szLine : lines)
    {
        int nLevel = 0;
        std::string szText;
        ASSERT_TRUE(ParseLine(szLine, &nLevel, &szText)) << szLine;
        ASSERT_EQ(3, nLevel) << szLine;
        int nThread = -1;
        int nLine = -1;
        char szRest[256] = {};
        // The padding holds no spaces, so %255s takes it whole; rebuilding the text exactly on the
        // next lines catches any character added or lost.
        ASSERT_EQ(3, std::sscanf(szText.c_str(), "thread %d line %d %255s", &nThread, &nLine, szRest)) << szLine;
        ASSERT_EQ(szPadding, szRest) << szLine;
        ASSERT_EQ(szText, "thread " + std::to_string(nThread) + " line " + std::to_string(nLine) + " " + szPadding);
        seen.emplace(nThread, nLine);
    }
    // 3200 distinct pairs of thread and line number: no line was written twice in place of
    // another.
    EXPECT_EQ(static_cast<size_t>(nThreads * nLinesPerThread), seen.size());
}

}  // namespace
