// A library that goes by the log library's name but exports no factory.

#include "KoTestLogRecord.h"

extern "C" __attribute__((visibility("default"))) int KoCreateRobotLoggerMissing()
{
    return 0;
}
