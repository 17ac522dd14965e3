#pragma once

// Status of the movement library as the host hears it.
enum EKoRobotMovementSysStatus : int
{
    EKoRobotMovementSysStatus_ConnectLost = 1,      // the connection to the controller is lost
    EKoRobotMovementSysStatus_DeviceCreated = 2,    // every movement object exists: the library is ready
    EKoRobotMovementSysStatus_ConnectResumed = 3,   // the connection is back after a loss
};

// Implemented by the host; not counted.
class IKoRobotMovementSysCallBack
{
public:
    virtual ~IKoRobotMovementSysCallBack() {}
    virtual void OnDeviceStatusChange(EKoRobotMovementSysStatus eStatus) = 0;
};
