/*
 * Holds the log record in the test executable. Fixture libraries append calls and read settings
 * through the two exported functions, and the KoTestLogRecord functions let tests inspect and
 * adjust the same state. Calls are appended and read under one mutex, while settings are atomics
 * read and written without it.
 */
#include "KoTestLogRecord.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace
{

std::mutex g_mutexCalls;
std::vector<SKoTestLogCall> g_calls;
std::atomic<int> g_nFactoryResult{0};
std::atomic<int> g_nFactoryMode{eKoTestFactoryNormal};
std::atomic<int> g_nMaxLevel{4};

}  // namespace

void KoTestLogRecordCall(int nCall, int nArg1, int nArg2, const char* szText)
{
    std::lock_guard<std::mutex> lock(g_mutexCalls);
    // A null text is stored as an empty string. The text is copied, so it outlives the caller's
    // buffer.
    g_calls.push_back(SKoTestLogCall{nCall, nArg1, nArg2, szText != nullptr ? szText : ""});
}

int KoTestLogSetting(int nSetting)
{
    switch (nSetting)
    {
    case eKoTestLogFactoryResult:
        return g_nFactoryResult.load();
    case eKoTestLogFactoryMode:
        return g_nFactoryMode.load();
    case eKoTestLogMaxLevel:
        return g_nMaxLevel.load();
    default:
        // An unknown setting reads as 0; Set ignores unknown settings too.
        return 0;
    }
}

namespace KoTestLogRecord
{

void Reset()
{
    {
        std::lock_guard<std::mutex> lock(g_mutexCalls);
        g_calls.clear();
    }
    g_nFactoryResult = 0;
    g_nFactoryMode = eKoTestFactoryNormal;
    g_nMaxLevel = 4;
}

void Set(int nSetting, int nValue)
{
    switch (nSetting)
    {
    case eKoTestLogFactoryResult:
        g_nFactoryResult = nValue;
        break;
    case eKoTestLogFactoryMode:
        g_nFactoryMode = nValue;
        break;
    case eKoTestLogMaxLevel:
        g_nMaxLevel = nValue;
        break;
    default:
        break;
    }
}

std::vector<SKoTestLogCall> Calls()
{
    std::lock_guard<std::mutex> lock(g_mutexCalls);
    // Returns a copy taken under the lock, so later calls do not change it.
    return g_calls;
}

int Count(int nCall)
{
    std::lock_guard<std::mutex> lock(g_mutexCalls);
    int nCount = 0;
    for (const SKoTestLogCall& call : g_calls)
        nCount += call.nCall == nCall ? 1 : 0;
    return nCount;
}

bool IsLibraryLoaded()
{
    // RTLD_NOLOAD only finds a library that is already loaded; it never loads one. A successful
    // dlopen still adds a reference, which dlclose drops, so the check does not keep the library
    // loaded.
    void* hModule = dlopen("libKoRobotLog.so", RTLD_LAZY | RTLD_NOLOAD);
    if (hModule == nullptr)
        return false;
    dlclose(hModule);
    return true;
}

}  // namespace KoTestLogRecord
