#include "KoRobotLogUtils.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "IKoRobotLogger.h"
#include "IKoUnknown.h"
#include "KoRobotLogLoader.h"

namespace
{

// Logging takes no lock: Init and Destroy run before the kit starts its
// threads and after it has ended them, while PrintLog and SetLogParam may run
// on any thread in between. The logger pointer is atomic only so that those
// readers see a fully published logger: Init stores it with release once
// it is built (its file opened, its levels set), and every reader loads it
// with acquire before it calls it.
std::atomic<IKoRobotLogger*> s_pLogger{nullptr};
std::atomic<int> s_nLogTimes{0};
void* s_hLogModel = nullptr;

// One formatted text: at most this many bytes with the terminator.
constexpr int g_nLogTextSize = 1024;

}  // namespace

namespace KoRobotLogUtils
{

int Init()
{
    if (s_pLogger.load(std::memory_order_acquire) != nullptr)
    {
        s_nLogTimes.fetch_add(1);
        return 0;
    }

    void* hModule = KoRobotLogLoader::Load();
    if (hModule == nullptr)
        return -1;

    // Whatever goes wrong from here on, the library goes again and no logger
    // is kept, so that logging stays off and a later Init starts afresh.
    KoCreateRobotLoggerFunc pfnCreate = KoRobotLogLoader::FindFactory(hModule);
    if (pfnCreate == nullptr)
    {
        KoRobotLogLoader::Unload(hModule);
        return -1;
    }

    // The factory writes into a local pointer: a failing factory may have
    // stored something there, and that must never become the logger.
    IKoRobotLogger* pLogger = nullptr;
    const int nResult = pfnCreate(&pLogger);
    if (nResult != 0 || pLogger == nullptr)
    {
        KoRobotLogLoader::Unload(hModule);
        return nResult != 0 ? nResult : -1;
    }

    s_hLogModel = hModule;
    s_pLogger.store(pLogger, std::memory_order_release);
    s_nLogTimes.fetch_add(1);
    return 0;
}

void SetLogParam(int nParam1, int nParam2)
{
    IKoRobotLogger* pLogger = s_pLogger.load(std::memory_order_acquire);
    if (pLogger != nullptr)
        pLogger->SetLogParam(nParam1, nParam2);
}

void PrintLog(int nLevel, const char* szFormat, ...)
{
    IKoRobotLogger* pLogger = s_pLogger.load(std::memory_order_acquire);
    if (pLogger == nullptr || szFormat == nullptr)
        return;
    if (!pLogger->IsLevelEnabled(nLevel))
        return;

    // A longer text is cut to the buffer; vsnprintf never writes past it.
    char szText[g_nLogTextSize] = {};
    va_list args;
    va_start(args, szFormat);
    const int nWritten = std::vsnprintf(szText, sizeof(szText), szFormat, args);
    va_end(args);
    if (nWritten < 0)
        szText[0] = '\0';

    pLogger->PrintLog(nLevel, szText);
}

void Destroy()
{
    const int nTimes = s_nLogTimes.load();
    if (nTimes <= 0)
        return;
    if (nTimes == 1)
    {
        // Acquire for the logger it deletes, release for the null that a
        // later Init finds; no reader runs any more (see above).
        IKoRobotLogger* pLogger = s_pLogger.exchange(nullptr, std::memory_order_acq_rel);
        KoPtrDelete(&pLogger);
        // The logger's code lives in the library: unload only after deleting it.
        KoRobotLogLoader::Unload(s_hLogModel);
        s_hLogModel = nullptr;
    }
    s_nLogTimes.fetch_sub(1);
}

}  // namespace KoRobotLogUtils
