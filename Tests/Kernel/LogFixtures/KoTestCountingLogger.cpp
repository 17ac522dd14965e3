// A log library that records every call the kernel makes, and whose factory
// the test can make fail.

#include <new>

#include "IKoRobotLogger.h"
#include "KoTestLogRecord.h"

namespace
{

class CKoTestCountingLogger : public IKoRobotLogger
{
public:
    // Logging the delete lets tests see that the kernel deleted the logger it got.
    ~CKoTestCountingLogger() override { KoTestLogRecordCall(eKoTestLogDelete, 0, 0, nullptr); }

    void Flush() override {}

    void GetLogParam(int* pnParam1, int* pnParam2) override
    {
        if (pnParam1 != nullptr)
            *pnParam1 = 0;
        if (pnParam2 != nullptr)
            *pnParam2 = 0;
    }

    void SetLogParam(int nParam1, int nParam2) override
    {
        KoTestLogRecordCall(eKoTestLogSetParam, nParam1, nParam2, nullptr);
    }

    void PrintLog(int nLevel, const char* szText) override
    {
        KoTestLogRecordCall(eKoTestLogPrint, nLevel, 0, szText);
    }

    bool IsLevelEnabled(int nLevel) override
    {
        KoTestLogRecordCall(eKoTestLogIsEnabled, nLevel, 0, nullptr);
        // Levels up to the test's setting are enabled: with the default of 4, level 4 answers true
        // and level 5 false.
        return nLevel <= KoTestLogSetting(eKoTestLogMaxLevel);
    }
};

// What a factory that fails after all leaves behind. Every call on it is a
// fault of the caller; it is never deleted.
class CKoTestStrayLogger : public IKoRobotLogger
{
public:
    void Flush() override { _Stray(); }
    void GetLogParam(int*, int*) override { _Stray(); }
    void SetLogParam(int, int) override { _Stray(); }
    void PrintLog(int, const char*) override { _Stray(); }
    bool IsLevelEnabled(int) override
    {
        _Stray();
        return true;
    }

private:
    // Each call is recorded, so any non-zero count shows that a logger from a failed factory was
    // used.
    static void _Stray() { KoTestLogRecordCall(eKoTestLogStrayUse, 0, 0, nullptr); }
};

// A static object, so the stored pointer stays valid for the whole run and nothing ever deletes
// it.
CKoTestStrayLogger g_strayLogger;

}  // namespace

extern "C" __attribute__((visibility("default"))) int KoCreateRobotLogger(IKoRobotLogger** ppLogger)
{
    // Settings are read and the call recorded before the null check, so even a call with a null
    // ppLogger shows in the record.
    const int nResult = KoTestLogSetting(eKoTestLogFactoryResult);
    const int nMode = KoTestLogSetting(eKoTestLogFactoryMode);
    KoTestLogRecordCall(eKoTestLogCreate, nResult, nMode, nullptr);
    if (ppLogger == nullptr)
        return -1;

    switch (nMode)
    {
    // Reports success with no logger, whatever the result setting says.
    case eKoTestFactoryNullLogger:
        *ppLogger = nullptr;
        return 0;
    // Stores the stray logger first, then returns whatever result the test set.
    case eKoTestFactoryStoreThenFail:
        *ppLogger = &g_strayLogger;
        return nResult;
    default:
        // A non-zero result returns without touching *ppLogger.
        if (nResult != 0)
            return nResult;
        *ppLogger = new (std::nothrow) CKoTestCountingLogger();
        // Allocation uses nothrow, so a failed allocation reports -1 instead of throwing.
        return *ppLogger != nullptr ? 0 : -1;
    }
}
