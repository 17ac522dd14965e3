#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "IKoRobotMovementHandDevice.h"
#include "KoRobotLock.h"

class CKoRobotMovementTCPExecutor;

// Names (UTF-8) of the hands by hand type and of the fingers by finger id.
extern const char* const c_HandName[3];
extern const char* const c_FingerName[8];

// One hand (group = hand type, motor 8) with its seven fingers.
class CKoRobotMovementHandDevice : public IKoRobotMovementHandDevice
{
public:
    // Size of one preset entry on the wire with seven positions.
    static const unsigned int c_nPresetEntrySize = 18;
    // The preset table counts its entries in 16 bits.
    static const size_t c_nMaxPresetCount = 0xFFFF;

    static bool CreateInstance(unsigned char byHandType, CKoRobotMovementTCPExecutor* pExecutor,
                               IKoRobotMovementHandDevice** ppHand);

    // Decodes a preset table and appends its entries; 0, -1 for an entry with
    // more than seven positions, -12 for a table that ends inside an entry.
    static int ParsePresetTable(const unsigned char* pData, unsigned int nSize,
                                std::vector<SKoRobotMovementPresetData>& vetPreset);

    void GetVersion(char* szVersion) override;
    void UpdateDevInfo() override;
    int GetStatus(int* pnResult) override;

    unsigned char GetHandType() const override;
    void GetName(char* szName) override;
    int Enable(bool bEnable) override;
    bool IsEnable(int* pnResult) override;
    int GetFingerCount() override;
    int GetFinger(int nIndex, IKoRobotMovementHandFinger** ppFinger) override;
    int EnableMark(bool bEnable) override;
    bool IsEnableMark(int* pnResult) override;
    int SetAbsolutePosition(short* pPositions, bool bWait) override;
    int GetAbsolutePosition(short* pPositions) override;
    int SetThreadhold(short* pThresholds) override;
    int GetThreadhold(short* pThresholds) override;
    int ClearErrorStatus() override;
    int GoHome() override;
    int EmergencyStop() override;
    int SetOpenLoopControl(float fValue) override;
    float GetOpenLoopControl(int* pnResult) override;
    int EnableCalibZero(bool bEnable) override;
    int SetPresetData(const std::vector<SKoRobotMovementPresetData>& vetPreset) override;
    int GetPresetData(std::vector<SKoRobotMovementPresetData>& vetPreset) override;
    int ClearPresetData() override;

private:
    CKoRobotMovementHandDevice();
    ~CKoRobotMovementHandDevice() override;
    bool _Init(unsigned char byHandType, CKoRobotMovementTCPExecutor* pExecutor);

    int _Set(unsigned short nRegister, const void* pData, unsigned int nLength, bool bWait = true);
    int _Get(unsigned short nRegister, void* pData, unsigned int nLength, int* pnResult);
    int _SetInt(unsigned short nRegister, int32_t nValue);
    int _SetArray(unsigned short nRegister, const short* pValues, bool bWait);
    int _GetArray(unsigned short nSubCmd, short* pValues);
    // Expects the version lock to be held.
    void _UpdateVersion(bool bForce);

    static const uint32_t c_nFlagVersion = 1;

    uint32_t m_nFlags;
    CKoRobotMovementTCPExecutor* m_pExecutor;
    unsigned char m_byHandType;
    std::string m_szVersion;
    std::vector<IKoRobotMovementHandFinger*> m_vecFinger;
    CKoRobotLock m_mutexVersion;
};
