#pragma once

#include <cstdint>

#include "IKoRobotMovementControlDevice.h"
#include "KoRobotLock.h"

class CKoRobotMovementTCPExecutor;
class CKoRobotMovementControlDebugInterface;

// The motion controller itself (group 0, motor 0): version, status, push
// interval, debug code, and the CAN debug channel it owns.
class CKoRobotMovementControlDevice : public IKoRobotMovementControlDevice
{
public:
    static const unsigned int c_nVersionTextSize = 64;
    // The version answer: 64 bytes of text, then optionally an int32 code.
    static const unsigned int c_nVersionAnswerSize = 68;

    // Reads the version once; succeeds even when that read fails.
    static bool CreateInstance(CKoRobotMovementTCPExecutor* pExecutor, IKoRobotMovementControlDevice** ppControl);

    void GetVersion(char* szVersion) override;
    void UpdateDevInfo() override;
    int GetStatus(int* pnResult) override;

    int GetVersionCode() const override;
    int SetCallBackInterval(unsigned int nInterval) override;
    int GetCallBackInterval(int* pnResult) override;
    int SetDebugCode(unsigned int nCode) override;
    bool QueryDebugInterface(IKoRobotMovementControlDebugInterface** ppDebug) override;

private:
    CKoRobotMovementControlDevice();
    ~CKoRobotMovementControlDevice() override;
    bool _Init(CKoRobotMovementTCPExecutor* pExecutor);

    int _GetInt(unsigned short nRegister, int32_t nDefault, int* pnResult);

    CKoRobotMovementTCPExecutor* m_pExecutor;
    CKoRobotMovementControlDebugInterface* m_pDebug;
    char m_szVersion[c_nVersionTextSize];
    int32_t m_nVersionCode;
    // Guards the cached version text and code.
    mutable CKoRobotLock m_mutexVersion;
};
