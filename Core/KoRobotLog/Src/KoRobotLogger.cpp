/*
 * Implements the logger. CreateInstance builds the object, and _Init opens an append file when
 * KOROBOT_LOG_FILE names one. PrintLog tests each destination against its atomic threshold, trims
 * trailing line endings and formats a timestamp header outside the lock. It then writes the line
 * under m_mutexWrite, which Flush also takes, so a flush never falls in the middle of a line.
 */
#include "KoRobotLogger.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "IKoUnknown.h"

bool CKoRobotLogger::CreateInstance(CKoRobotLogger** ppLogger)
{
    if (ppLogger == nullptr)
        return false;
    CKoRobotLogger* pLogger = KO_NEW CKoRobotLogger();
    if (pLogger != nullptr && !pLogger->_Init())
        KoPtrDelete(&pLogger);
    *ppLogger = pLogger;
    return pLogger != nullptr;
}

// File takes levels up to 4 and standard error only level 1 until SetLogParam changes them.
CKoRobotLogger::CKoRobotLogger() : m_nFileLevel(4), m_nConsoleLevel(1), m_pFile(nullptr)
{
}

CKoRobotLogger::~CKoRobotLogger()
{
    if (m_pFile != nullptr)
        std::fclose(m_pFile);
}

bool CKoRobotLogger::_Init()
{
    // A file that cannot be opened leaves standard error as the only
    // destination; logging must never keep the kit from starting.
    const char* szPath = std::getenv("KOROBOT_LOG_FILE");
    if (szPath != nullptr && szPath[0] != '\0')
        m_pFile = std::fopen(szPath, "a");
    return true;
}

void CKoRobotLogger::Flush()
{
    std::lock_guard<std::mutex> lock(m_mutexWrite);
    if (m_pFile != nullptr)
        std::fflush(m_pFile);
    std::fflush(stderr);
}

void CKoRobotLogger::GetLogParam(int* pnParam1, int* pnParam2)
{
    if (pnParam1 != nullptr)
        *pnParam1 = m_nFileLevel.load();
    if (pnParam2 != nullptr)
        *pnParam2 = m_nConsoleLevel.load();
}

void CKoRobotLogger::SetLogParam(int nParam1, int nParam2)
{
    m_nFileLevel.store(nParam1);
    m_nConsoleLevel.store(nParam2);
}

bool CKoRobotLogger::IsLevelEnabled(int nLevel)
{
    // Makes the same tests as PrintLog, so callers can skip building text that would be dropped.
    return (m_pFile != nullptr && _Accepts(m_nFileLevel.load(), nLevel)) ||
           _Accepts(m_nConsoleLevel.load(), nLevel);
}

void CKoRobotLogger::PrintLog(int nLevel, const char* szText)
{
    const bool bToFile = m_pFile != nullptr && _Accepts(m_nFileLevel.load(), nLevel);
    const bool bToConsole = _Accepts(m_nConsoleLevel.load(), nLevel);
    if (!bToFile && !bToConsole)
        return;

    // Every line ends in exactly one line feed, whether or not the text
    // brought its own.
    if (szText == nullptr)
        szText = "";
    size_t nTextLen = std::strlen(szText);
    // For example "done\r\n" keeps length 4, and the newline is added back once in _WriteLine.
    while (nTextLen > 0 && (szText[nTextLen - 1] == '\n' || szText[nTextLen - 1] == '\r'))
        --nTextLen;

    char szHeader[64];
    // Formatted before the lock, so the time spent under the lock stays short.
    const size_t nHeaderLen = _FormatHeader(nLevel, szHeader, sizeof(szHeader));

    std::lock_guard<std::mutex> lock(m_mutexWrite);
    if (bToFile)
    {
        _WriteLine(m_pFile, szHeader, nHeaderLen, szText, nTextLen);
        // Flushed per line so that the last lines before a crash are there.
        std::fflush(m_pFile);
    }
    if (bToConsole)
        _WriteLine(stderr, szHeader, nHeaderLen, szText, nTextLen);
}

size_t CKoRobotLogger::_FormatHeader(int nLevel, char* szHeader, size_t nSize)
{
    using namespace std::chrono;
    const system_clock::time_point now = system_clock::now();
    const std::time_t tNow = system_clock::to_time_t(now);
    // The milliseconds within the current second, e.g. 1700000000123 ms since the epoch gives 123.
    const int nMillis = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);

    std::tm tmNow{};
    // ---- platform: thread-safe local time ----
#if defined(_WIN32)
    localtime_s(&tmNow, &tNow);
#else
    localtime_r(&tNow, &tmNow);
#endif
    // ---- end platform ----

    const int nLen = std::snprintf(szHeader, nSize, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%d] ",
                                   tmNow.tm_year + 1900, tmNow.tm_mon + 1, tmNow.tm_mday, tmNow.tm_hour,
                                   tmNow.tm_min, tmNow.tm_sec, nMillis, nLevel);
    if (nLen < 0)
    {
        szHeader[0] = '\0';
        return 0;
    }
    // snprintf returns the length it would have written; on truncation only nSize - 1 characters
    // are in the buffer, so the count is clamped to them.
    return static_cast<size_t>(nLen) < nSize ? static_cast<size_t>(nLen) : nSize - 1;
}

void CKoRobotLogger::_WriteLine(std::FILE* pFile, const char* szHeader, size_t nHeaderLen, const char* szText,
                                size_t nTextLen)
{
    // One write in the usual case, so that even writers outside this logger
    // that share standard error cannot split the line.
    char szLine[1200];
    // For example a 30-byte header with a 1169-byte text needs 1200 bytes and still goes out in
    // one write; longer text falls through to three writes.
    if (nHeaderLen + nTextLen + 1 <= sizeof(szLine))
    {
        std::memcpy(szLine, szHeader, nHeaderLen);
        std::memcpy(szLine + nHeaderLen, szText, nTextLen);
        szLine[nHeaderLen + nTextLen] = '\n';
        std::fwrite(szLine, 1, nHeaderLen + nTextLen + 1, pFile);
        return;
    }
    std::fwrite(szHeader, 1, nHeaderLen, pFile);
    std::fwrite(szText, 1, nTextLen, pFile);
    std::fputc('\n', pFile);
}
