#pragma once

// Export macro of the kernel library. The shared object is built with hidden
// visibility, so only what carries this macro is seen by the movement library
// and by outside users.
#if defined(_WIN32)
#  if defined(KOROBOT_KERNEL_STATIC)
#    define KO_ROBOT_KERNEL_API
#  elif defined(KOROBOT_KERNEL_EXPORTS)
#    define KO_ROBOT_KERNEL_API __declspec(dllexport)
#  else
#    define KO_ROBOT_KERNEL_API __declspec(dllimport)
#  endif
#else
#  define KO_ROBOT_KERNEL_API __attribute__((visibility("default")))
#endif

// The library's own sources carry the debug leak report.
#if defined(KOROBOT_KERNEL_EXPORTS)
#  include "KoRobotMemLeakCheck.h"
#endif
