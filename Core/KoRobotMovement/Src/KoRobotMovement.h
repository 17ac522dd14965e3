#pragma once

#include "IKoRobotMovementFactory.h"
#include "IKoRobotMovementSysCallBack.h"
#include "KoRobotMovementDefine.h"

// Exports of the movement library.

// Reads Profile.ini and starts the library; does nothing while it runs.
KO_ROBOT_MOVEMENT_API void KoRobotMovementInit();
// Stops the library and releases everything; a later Init starts afresh.
KO_ROBOT_MOVEMENT_API void KoRobotMovementUninit();
// Hands out the factory with a reference; false before the devices exist.
KO_ROBOT_MOVEMENT_API bool KoCreateRobotMovementFactory(IKoRobotMovementFactory** ppFactory);
// Registers the host's status callback (null removes it); a callback
// registered once the devices exist hears status 2 at once on this thread.
// False while no library runs (before KoRobotMovementInit, after Uninit).
// The library keeps one status callback, for a host that uses it without
// the machine application. From Start on, the machine application is that
// callback, and it enables every motor again after a reconnect from there:
// a host of the application that registers its own callback replaces it,
// and a null one removes it. The kit then enables no motor after a
// reconnect, while the calls answer 0 again once the link is back; a new
// Start of the application registers it again. A host of the application
// learns of a lost link from its calls instead: they answer -7 while the
// link is down.
KO_ROBOT_MOVEMENT_API bool KoCreateRobotRegisterSysCB(IKoRobotMovementSysCallBack* pCallBack);
// Copies the text of a result code into a 128-byte buffer; false for an
// unknown code or without a running library.
KO_ROBOT_MOVEMENT_API bool KoQMRobotMovementGetErrorCode(int nCode, char* const szText);
// Switches the request log on or off, with or without a running library.
KO_ROBOT_MOVEMENT_API void KoRobotMovementEnableDebugMode(bool bEnable);
