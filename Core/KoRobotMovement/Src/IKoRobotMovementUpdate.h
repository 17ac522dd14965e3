#pragma once

#include "IKoUnknown.h"

class IKoRobotMovementDevice;

// Implemented by the host to follow a firmware update; not counted. Every
// notice comes on the thread that called Update.
class IKoRobotMovementUpdateMsgNotify
{
public:
    // The file is open and the exchange starts.
    virtual void OnUpdateBegin() = 0;
    // fProgress is a fraction 0..1 during the exchange and 100 at the end of
    // the transfer; szText is UTF-8 and valid only during the call.
    virtual void OnUpdateProgress(float fProgress, const char* szText) = 0;
    // The result of the file transfer (0 or a negative code), once per attempt.
    virtual void OnUpdateResult(int* pnResult) = 0;
};

// Modes of Update: the boot-loader mode restarts the device into its boot
// loader before the transfer; any other value updates from the application.
enum EKoRobotMovementUpdateMode : unsigned int
{
    EKoRobotMovementUpdateMode_Application = 1,
    EKoRobotMovementUpdateMode_BootLoader = 2,
};

// Loads a firmware file into the controller, a joint's driver or a hand.
class IKoRobotMovementUpdate : public IKoUnknown
{
public:
    // Attaches the device to update (not counted: the caller keeps it alive
    // while attached). -1 when a device is already attached or this device
    // cannot be updated.
    virtual int AttachDeivce(IKoRobotMovementDevice* pDevice) = 0;
    virtual int DetachDevice() = 0;
    // Runs the whole exchange on the caller's thread; pNotify may be null.
    virtual int Update(unsigned int nMode, const char* szFile, IKoRobotMovementUpdateMsgNotify* pNotify) = 0;
};
