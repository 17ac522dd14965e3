#pragma once

// What the fixture log libraries tell the test executable that loaded them.
// The libraries find these two functions in the executable (it exports its
// symbols), so the record survives every load and unload of a library.

enum EKoTestLogCall
{
    eKoTestLogLoad = 1,   // library constructor ran
    eKoTestLogUnload,     // library destructor ran
    eKoTestLogCreate,     // factory called
    eKoTestLogDelete,     // logger deleted
    eKoTestLogSetParam,   // SetLogParam(nArg1, nArg2)
    eKoTestLogIsEnabled,  // IsLevelEnabled(nArg1)
    eKoTestLogPrint,      // PrintLog(nArg1, szText)
    eKoTestLogStrayUse,   // a logger handed out by a failed factory was called
};

enum EKoTestLogSetting
{
    eKoTestLogFactoryResult = 1,  // what the factory returns
    eKoTestLogFactoryMode,        // EKoTestLogFactoryMode
    eKoTestLogMaxLevel,           // IsLevelEnabled accepts levels up to this
};

enum EKoTestLogFactoryMode
{
    eKoTestFactoryNormal = 0,      // a logger on result 0, nothing otherwise
    eKoTestFactoryNullLogger,      // result 0 without a logger
    eKoTestFactoryStoreThenFail,   // stores a logger, then returns the result
};

#define KO_TEST_LOG_RECORD_API extern "C" __attribute__((visibility("default")))

KO_TEST_LOG_RECORD_API void KoTestLogRecordCall(int nCall, int nArg1, int nArg2, const char* szText);
KO_TEST_LOG_RECORD_API int KoTestLogSetting(int nSetting);

#include <string>
#include <vector>

// The test side of the record.
struct SKoTestLogCall
{
    int nCall;
    int nArg1;
    int nArg2;
    std::string szText;
};

namespace KoTestLogRecord
{
// Forgets every recorded call and restores the default settings (factory
// succeeds with a logger, levels up to 4 enabled).
void Reset();
void Set(int nSetting, int nValue);
std::vector<SKoTestLogCall> Calls();
int Count(int nCall);
// Whether "libKoRobotLog.so" is loaded in this process right now.
bool IsLibraryLoaded();
}  // namespace KoTestLogRecord
