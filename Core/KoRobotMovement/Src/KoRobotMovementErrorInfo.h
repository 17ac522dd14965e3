#pragma once

#include <cstdint>

// Result codes of the movement library and the texts the host sees for them.
struct SKoRobotMovementErrorInfo
{
    int32_t nCode;
    char szText[128];  // UTF-8 with its terminating NUL
};

constexpr unsigned int KO_ERROR_INFO_COUNT = 23;
constexpr unsigned int KO_ERROR_TEXT_SIZE = 128;

extern const SKoRobotMovementErrorInfo g_ErrorInfo[KO_ERROR_INFO_COUNT];
