#include "KoRobotKernelPrint.h"

#include <cstdarg>
#include <cstdio>

void _kosprintf(char* szBuffer, unsigned int nSize, const char* szFormat, ...)
{
    if (szBuffer == nullptr || nSize == 0)
        return;
    if (szFormat == nullptr)
    {
        szBuffer[0] = '\0';
        return;
    }
    va_list args;
    va_start(args, szFormat);
    const int nWritten = std::vsnprintf(szBuffer, nSize, szFormat, args);
    va_end(args);
    // A cut text would pass for a whole one (a path naming another file),
    // so a text that does not fit is dropped altogether.
    if (nWritten < 0 || static_cast<unsigned int>(nWritten) >= nSize)
        szBuffer[0] = '\0';
}
