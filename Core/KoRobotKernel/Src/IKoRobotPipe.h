#pragma once

// Named pipe, server or client end (Windows build only).
#if defined(_WIN32)

#include "IKoUnknown.h"
#include "KoRobotKernelDefine.h"

class IKoRobotPipe : public IKoUnknown
{
public:
    virtual ~IKoRobotPipe() {}
    // Server: start waiting for a client; 0 pending or connected, -1 failed.
    virtual int Connect() = 0;
    // Server: drop the client so that Connect can wait for the next one.
    virtual int DisConnect() = 0;
    // Server: whether a client has arrived; never blocks.
    virtual bool WaitConnect() = 0;
    // Bytes transferred, or -1.
    virtual int Write(const unsigned char* pBuffer, unsigned int nLength) = 0;
    virtual int Read(unsigned char* pBuffer, unsigned int nLength) = 0;
};

KO_ROBOT_KERNEL_API bool KoCreateRobotPipe(bool bServer, const char* szName, IKoRobotPipe** ppPipe);

#endif
