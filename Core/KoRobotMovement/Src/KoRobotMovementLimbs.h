#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <vector>

#include "IKoRobotMovementLimbs.h"
#include "IKoRobotMovementTCPTransferCallBack.h"
#include "IKoUnknown.h"
#include "KoRobotLock.h"
#include "KoRobotMovementJointReads.h"

class CKoRobotMovementTCPExecutor;

// One limb: its joints, the trajectory-streaming commands (registers of motor
// 255 of its group) and its slice of the controller's whole-robot reports.
// The facades (arm, head, waist, leg) own it and forward to it.
class CKoRobotMovementLimbs : public IKoUnknown, public IKoRobotMovementTCPTransferCallBack
{
public:
    // Slices of the joint-position and work-data reports by limb type, for
    // controllers without and with the seven-joint capability: offset and
    // number of records.
    static const unsigned int s_nVer0_LimbsDataOffset[7];
    static const unsigned int s_nVer0_LimbsDataCount[7];
    static const unsigned int s_nVer1_LimbsDataOffset[7];
    static const unsigned int s_nVer1_LimbsDataCount[7];

    // Most points one SendPVData sends; keeps the payload well inside a frame.
    static const unsigned int c_nMaxPVPoints = 65536;

    // The byte offset and record count of a limb's slice in a report payload
    // of nPayloadLength bytes with records of nRecordSize bytes after 4
    // leading bytes; false when the payload does not hold the whole slice.
    static bool GetReportSlice(unsigned char byLimbsType, bool bJoint7, unsigned int nPayloadLength,
                               unsigned int nRecordSize, unsigned int& nByteOffset, unsigned int& nCount);

    // The facade is not counted: it owns the limb.
    static bool CreateInstance(unsigned char byLimbsType, unsigned int nJointSlots, IKoRobotMovementLimbs* pFacade,
                               CKoRobotMovementTCPExecutor* pExecutor, CKoRobotMovementLimbs** ppLimbs);

    void RegisterListener(IKoRobotMovementLimbsDataListener* pListener);
    void UnRegisterListener(IKoRobotMovementLimbsDataListener* pListener);
    int Enable(bool bEnable);
    bool IsEnable(int* pnResult);
    int GetJointCount();
    int GetJoint(unsigned char byIndex, IKoRobotMovementJoint** ppJoint);
    int SetPositionType(bool bType);
    void EnableWaitPVTEndSignal(bool bEnable);
    bool IsEnableWaitPVTEndSignal();
    int BeginSendPVData(int nCount);
    int SendPVData(unsigned long long nValue, SKoRobotMovementPVA* pPoints, unsigned int nCount);
    int EndSendPVData();
    int EmergencyStop();
    // Position and speed of joints 1 to nCount, read with pipelined requests.
    void ReadJointsPV(SKoRobotMovementJointReading* pReadings, unsigned int nCount);
    // Properties of joints 1 to nCount, filled with pipelined requests.
    void FillJointProperties(unsigned int nCount);

    int OnTransData(const SKoRobotMovementEthernetProtocolData& sHeader, IKoRobotMemoryBlock* pData) override;
    void OnNotifyDeviceWorkStatus(EKoNotifySocketFailed eStatus) override;

private:
    CKoRobotMovementLimbs();
    ~CKoRobotMovementLimbs() override;
    CKoRobotMovementLimbs(const CKoRobotMovementLimbs&) = delete;
    CKoRobotMovementLimbs& operator=(const CKoRobotMovementLimbs&) = delete;
    bool _Init(unsigned char byLimbsType, unsigned int nJointSlots, IKoRobotMovementLimbs* pFacade,
               CKoRobotMovementTCPExecutor* pExecutor);

    unsigned int _GetSliceCount() const;
    void _OnStatus(const unsigned char* pPayload, unsigned int nLength);
    void _OnJointPos(unsigned char* pPayload, unsigned int nLength);
    void _OnWorkData(const unsigned char* pPayload, unsigned int nLength);
    int _Write(unsigned short nRegister, const void* pData, unsigned int nLength);

    // Not recursive: listeners must not register or unregister from a callback.
    CKoRobotLock m_mutexListener;
    std::set<IKoRobotMovementLimbsDataListener*> m_setListener;
    std::vector<IKoRobotMovementJoint*> m_vecJoint;
    CKoRobotMovementTCPExecutor* m_pExecutor;
    unsigned char m_byLimbsType;
    IKoRobotMovementLimbs* m_pFacade;
    std::atomic<bool> m_bPositionType;
    std::atomic<bool> m_bWaitPVTEndSignal;
    std::vector<int16_t> m_vecLastAlarmCode;
    std::vector<SKoRobotMotorWorkData> m_vecWorkData;
    std::vector<SKoRobotMotorAlarmData> m_vecAlarmData;
    bool m_bRegistered;
};
