#pragma once

// Export macro of the log library: only the factory is seen from outside.
#if defined(_WIN32)
#  define KO_ROBOT_LOG_API __declspec(dllexport)
#else
#  define KO_ROBOT_LOG_API __attribute__((visibility("default")))
#endif
