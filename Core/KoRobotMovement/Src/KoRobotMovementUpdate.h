#pragma once

#include <cstdint>
#include <cstdio>

#include "IKoRobotMovementUpdate.h"
#include "KoRobotLock.h"

class CKoRobotMovementTCPExecutor;

// Loads a firmware file into the controller, a joint's driver or a hand:
// update mode, file information, 32-byte chunks, the MD5 text, then the
// device's restart into its application. Every step is a command-3 request.
class CKoRobotMovementUpdate : public IKoRobotMovementUpdate
{
public:
    static bool CreateInstance(CKoRobotMovementTCPExecutor* pExecutor, IKoRobotMovementUpdate** ppUpdate);

    int AttachDeivce(IKoRobotMovementDevice* pDevice) override;
    int DetachDevice() override;
    int Update(unsigned int nMode, const char* szFile, IKoRobotMovementUpdateMsgNotify* pNotify) override;

    // Time the device may take to restart into the wanted system.
    static constexpr unsigned int c_nRebootWaitMs = 20000;
    // Time the device may stay in its update state after the transfer.
    static constexpr unsigned int c_nLeaveUpdateWaitMs = 20000;
    // Pause between two reads while the device still reports its update state.
    static constexpr unsigned int c_nLeaveUpdatePollMs = 10;
    // File bytes per chunk message.
    static constexpr unsigned int c_nChunkSize = 32;
    // Size of the name field of the file information.
    static constexpr unsigned int c_nFileNameSize = 32;

private:
    CKoRobotMovementUpdate();
    ~CKoRobotMovementUpdate() override;
    CKoRobotMovementUpdate(const CKoRobotMovementUpdate&) = delete;
    CKoRobotMovementUpdate& operator=(const CKoRobotMovementUpdate&) = delete;

    bool _Init(CKoRobotMovementTCPExecutor* pExecutor);

    // Reads an int32 register of the attached device (custom read); returns
    // nDefault when the read fails and stores the request's code.
    int _ReadValue(unsigned char byGroup, unsigned char byMotor, unsigned short nControlRegister,
                   unsigned short nDeviceRegister, int nDefault, int* pnResult);
    int _ReadUpdateStatus(unsigned char byGroup, unsigned char byMotor, int* pnResult);
    int _ReadRunningSystem(unsigned char byGroup, unsigned char byMotor, int* pnResult);
    int _SendUpdateMsg(unsigned char byGroup, unsigned char byMotor, unsigned short nSubCmd, void* pData,
                       unsigned int nLength);

    // Waits until the device answers from the wanted system (1 boot loader,
    // 2 application), reconnecting while the connection is down; -13 after
    // nTimeLimitMs.
    int _WaitRebootSystem(unsigned char byGroup, unsigned char byMotor, int nWantedSystem,
                          IKoRobotMovementUpdateMsgNotify* pNotify, float fProgress, unsigned int nTimeLimitMs);
    // Waits until the update status is neither 3 nor 4 (the device leaves its
    // update state); -13 when it stays there longer than c_nLeaveUpdateWaitMs.
    int _WaitLeaveUpdateState(unsigned char byGroup, unsigned char byMotor);

    // Sends the file information (size and name); returns its code.
    int _SendFileInfo(unsigned char byGroup, unsigned char byMotor, uint32_t nFileSize, const char* szFile);
    // Sends the chunks and the digest; returns the transfer's code.
    int _TransferFile(unsigned char byGroup, unsigned char byMotor, FILE* pFile, uint32_t nFileSize,
                      IKoRobotMovementUpdateMsgNotify* pNotify);

    static void _Notify(IKoRobotMovementUpdateMsgNotify* pNotify, float fProgress, const char* szText);

    CKoRobotLock m_mutex;  // guards the attached device and its address
    IKoRobotMovementDevice* m_pDevice;
    CKoRobotMovementTCPExecutor* m_pExecutor;
    unsigned char m_byGroup;
    unsigned char m_byMotor;
};
