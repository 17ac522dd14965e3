// The machine-application library's one export.

#include "KoQMRobotMachine.h"
#include "KoQMRobotMachineApp.h"

KO_QM_ROBOT_MACHINE_API bool KoCreateQMRobotMachineApp(IKoQMRobotMachineApp** ppApp)
{
    return CKoQMRobotMachineApp::CreateInstance(ppApp);
}
