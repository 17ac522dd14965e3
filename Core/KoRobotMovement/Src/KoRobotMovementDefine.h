#pragma once

// Export macro of the movement library (hidden visibility by default).
#if defined(_WIN32)
#  if defined(KOROBOT_MOVEMENT_STATIC)
#    define KO_ROBOT_MOVEMENT_API
#  elif defined(KOROBOT_MOVEMENT_EXPORTS)
#    define KO_ROBOT_MOVEMENT_API __declspec(dllexport)
#  else
#    define KO_ROBOT_MOVEMENT_API __declspec(dllimport)
#  endif
#else
#  define KO_ROBOT_MOVEMENT_API __attribute__((visibility("default")))
#endif

// The library's own sources carry the debug leak report.
#if defined(KOROBOT_MOVEMENT_EXPORTS)
#  include "KoRobotMemLeakCheck.h"
#endif
