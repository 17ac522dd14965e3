// Exports of the log library.

#include <type_traits>

#include "IKoRobotLogger.h"
#include "KoRobotLogDefine.h"
#include "KoRobotLogger.h"

extern "C" KO_ROBOT_LOG_API int KoCreateRobotLogger(IKoRobotLogger** ppLogger)
{
    if (ppLogger == nullptr)
        return -1;
    *ppLogger = nullptr;
    CKoRobotLogger* pLogger = nullptr;
    if (!CKoRobotLogger::CreateInstance(&pLogger))
        return -1;
    *ppLogger = pLogger;
    return 0;
}

// Compile-time check that the export keeps the signature the loader expects.
static_assert(std::is_same<decltype(&KoCreateRobotLogger), KoCreateRobotLoggerFunc>::value,
              "the factory must match the loader's view of it");
