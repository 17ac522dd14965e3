#pragma once

#include <set>

#include "IKoRobotMovementControlDevice.h"
#include "IKoRobotMovementTCPTransferCallBack.h"
#include "KoRobotLock.h"

class CKoRobotMovementTCPExecutor;

// The CAN debug channel: pushes raw CAN debug frames to any motor and hands
// the controller's pushed CAN debug frames and debug values to the host.
class CKoRobotMovementControlDebugInterface : public IKoRobotMovementControlDebugInterface,
                                              public IKoRobotMovementTCPTransferCallBack
{
public:
    static bool CreateInstance(CKoRobotMovementTCPExecutor* pExecutor, CKoRobotMovementControlDebugInterface** ppDebug);

    int SendCanDebugData(unsigned int nGroup, unsigned int nMotor, void* pData, unsigned int nLength) override;
    void RegisterCanDebugCB(IKoRobotMovementControlDebugCallBack* pCallBack) override;
    void UnRegisterCanDebugCB(IKoRobotMovementControlDebugCallBack* pCallBack) override;

    // Runs on the receive thread inside the executor's fan-out; the host's
    // callbacks are called with the callback-set lock held, so that after
    // UnRegisterCanDebugCB returns a callback is not called again.
    int OnTransData(const SKoRobotMovementEthernetProtocolData& sHeader, IKoRobotMemoryBlock* pData) override;
    void OnNotifyDeviceWorkStatus(EKoNotifySocketFailed eStatus) override;

private:
    CKoRobotMovementControlDebugInterface();
    ~CKoRobotMovementControlDebugInterface() override;
    CKoRobotMovementControlDebugInterface(const CKoRobotMovementControlDebugInterface&) = delete;
    CKoRobotMovementControlDebugInterface& operator=(const CKoRobotMovementControlDebugInterface&) = delete;
    bool _Init(CKoRobotMovementTCPExecutor* pExecutor);

    CKoRobotMovementTCPExecutor* m_pExecutor;
    CKoRobotLock m_mutexCallBack;
    std::set<IKoRobotMovementControlDebugCallBack*> m_setCallBack;
};
