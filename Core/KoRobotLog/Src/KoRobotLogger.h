#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>

#include "IKoRobotLogger.h"

// The logger of our log library. It writes every accepted line as
//   "YYYY-MM-DD hh:mm:ss.mmm [level] text"
// (local time) to standard error and, when the environment variable
// KOROBOT_LOG_FILE names a file at creation, appends it to that file too.
//
// Levels: 1 is the most severe (the kit's failures); larger numbers are more
// detailed (the kit's request trace is 3).
//
// SetLogParam(nParam1, nParam2): nParam1 is the highest level written to the
// log file, nParam2 the highest level written to standard error; 0 or less
// writes nothing there. The movement library passes 4 and 4, i.e. everything
// it logs goes to both. Until SetLogParam is called the file takes levels up
// to 4 and standard error only failures (level 1).
//
// All operations may be called from many threads at once: the levels are
// atomic and each line is written whole under one lock.
class CKoRobotLogger : public IKoRobotLogger
{
public:
    static bool CreateInstance(CKoRobotLogger** ppLogger);
    ~CKoRobotLogger() override;

    void Flush() override;
    void GetLogParam(int* pnParam1, int* pnParam2) override;
    void SetLogParam(int nParam1, int nParam2) override;
    void PrintLog(int nLevel, const char* szText) override;
    bool IsLevelEnabled(int nLevel) override;

private:
    CKoRobotLogger();
    CKoRobotLogger(const CKoRobotLogger&) = delete;
    CKoRobotLogger& operator=(const CKoRobotLogger&) = delete;

    bool _Init();
    static bool _Accepts(int nThreshold, int nLevel) { return nThreshold > 0 && nLevel <= nThreshold; }
    static size_t _FormatHeader(int nLevel, char* szHeader, size_t nSize);
    static void _WriteLine(std::FILE* pFile, const char* szHeader, size_t nHeaderLen,
                           const char* szText, size_t nTextLen);

    std::atomic<int> m_nFileLevel;
    std::atomic<int> m_nConsoleLevel;
    // Opened once in _Init and closed in the destructor; never changed in
    // between, so readers need no lock to test it.
    std::FILE* m_pFile;
    std::mutex m_mutexWrite;
};
