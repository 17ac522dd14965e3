#pragma once

#include "IKoRobotMemoryBlock.h"

struct SKoRobotMovementEthernetProtocolData;

// Connection notice codes: the TCP client reports a failure of its socket
// with 1; the transfer passes a lost connection on to its callback with 3.
enum EKoNotifySocketFailed
{
    eKoNotifySocketClientFailed = 1,
    eKoNotifySocketConnectionLost = 3,
};

// Pushed frames and connection notices, from the transfer to the register
// executor and from the executor's hub to the devices. Not counted: whoever
// registers a callback keeps it alive until it has unregistered it.
class IKoRobotMovementTCPTransferCallBack
{
public:
    // One pushed frame; data views exactly the frame's data bytes. The return
    // value is ignored.
    virtual int OnTransData(const SKoRobotMovementEthernetProtocolData& sHeader, IKoRobotMemoryBlock* pData) = 0;
    virtual void OnNotifyDeviceWorkStatus(EKoNotifySocketFailed eStatus) = 0;
};
