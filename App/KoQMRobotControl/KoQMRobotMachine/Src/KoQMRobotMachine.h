#pragma once

#include "IKoQMRobotMachineApp.h"
#include "KoQMRobotMachineDefine.h"

// The machine-application library's one export: makes a new application
// object (all of them share the one movement library instance).
KO_QM_ROBOT_MACHINE_API bool KoCreateQMRobotMachineApp(IKoQMRobotMachineApp** ppApp);
