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

// The controller a start connects to. Each KoRobotMovementInit (and so each
// Start of the machine application) chooses it afresh, first match wins:
// 1. this call's address, from the next start on;
// 2. the environment variable KOROBOT_CONTROLLER_ADDRESS, "192.168.1.10" or
//    "192.168.1.10:8088" (empty counts as unset);
// 3. Linux: the address built in at configure (KOROBOT_CONTROLLER_ADDRESS,
//    127.0.0.1 by default) and port 8088; Profile.ini's NetWork is not
//    read there. Windows: Profile.ini's NetWork, else the built-in address.
// A text that is not a dotted IPv4 address (no host names), or a port
// outside 1 to 65535, is refused: a start with such a variable creates no
// application and sends nothing (KoCreateRobotRegisterSysCB then answers
// false; the machine application's Start returns -18 at once), and logs a
// line at level 1 that says what is wrong.
//
// Names the controller for the next starts: szAddress is "A" or "A:P" as
// above; nPort, when not 0, is the port (then szAddress may not name one),
// else 8088 or the port in szAddress. A null szAddress with nPort 0 drops
// the call's choice. 0; -18 for a refused text (the call's earlier choice
// stays); -16 for a null szAddress with a port. A running library keeps
// its controller until it is stopped and started again.
KO_ROBOT_MOVEMENT_API int KoRobotMovementSetControllerAddress(const char* szAddress, unsigned int nPort);
// Which controller the next start would reach: the address into szAddress
// (16 bytes) and its port into *pnPort, either may be null; szSource (128
// bytes, may be null) gets where they come from: the name of the call
// above, the variable's name, "built in", or on Windows "Profile.ini's
// NetWork, or built in". 0; -18 when the variable holds a refused text:
// szSource then says what is wrong, szAddress and *pnPort are left alone.
KO_ROBOT_MOVEMENT_API int KoRobotMovementGetControllerAddress(char* szAddress, unsigned int* pnPort, char* szSource);
