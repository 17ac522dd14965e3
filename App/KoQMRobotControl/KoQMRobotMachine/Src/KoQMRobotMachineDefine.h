#pragma once

// Export macro of the machine-application library (hidden visibility by default).
#if defined(_WIN32)
#  if defined(KOROBOT_MACHINE_STATIC)
#    define KO_QM_ROBOT_MACHINE_API
#  elif defined(KOROBOT_MACHINE_EXPORTS)
#    define KO_QM_ROBOT_MACHINE_API __declspec(dllexport)
#  else
#    define KO_QM_ROBOT_MACHINE_API __declspec(dllimport)
#  endif
#else
#  define KO_QM_ROBOT_MACHINE_API __attribute__((visibility("default")))
#endif

// The library's own sources carry the debug leak report.
#if defined(KOROBOT_MACHINE_EXPORTS)
#  include "KoRobotMemLeakCheck.h"
#endif
