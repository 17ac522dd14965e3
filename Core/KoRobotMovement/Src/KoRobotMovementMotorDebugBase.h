#pragma once

#include "KoRobotMovementDeviceUtils.h"

#include <cstdint>

#include "IKoRobotMovementMotorDebugInterface.h"

class CKoRobotMovementTCPExecutor;

// Register numbers of one motor's debug data. Joints and fingers keep the
// same data under different numbers; the logic over them is shared.
struct SKoMotorDebugRegisters
{
    unsigned short nLimitInfo;  // 24 bytes: minimum, maximum, zero position
    unsigned short nPID;
    unsigned short nDriverParam;
    unsigned short nMotorParam;
    unsigned short nZero;      // no data
    unsigned short nMinLimit;  // double
    unsigned short nMaxLimit;  // double
    unsigned short nPosition;  // double, current absolute position
};

// Caches and operations of a motor debug interface. The wire layouts of the
// PID and motor records follow the controller's capability bits, asked at
// every request.
class CKoRobotMovementMotorDebugBase : public IKoRobotMovementMotorDebugInterface
{
public:
    int SetPID(const SKoRobotMovementPIDParamF& sParam) override;
    int GetPID(SKoRobotMovementPIDParamF& sParam) override;
    int SetMotorParam(const SKoRobotMovementMotorParam& sParam) override;
    int GetMotorParam(SKoRobotMovementMotorParam& sParam) override;
    int SetDriverParam(const SKoRobotMovementDriveParam& sParam) override;
    int GetDriverParam(SKoRobotMovementDriveParam& sParam) override;
    int SetZero() override;
    int SetMinLimit() override;
    int SetMaxLimit() override;
    int GetLimitRange(SKoRobotMovementRangeD& sRange) override;
    int SetLimitRange(const SKoRobotMovementRangeD& sRange) override;
    double GetZeroPos() override;

    // Byte layout of the PID register: 9 coefficients as bytes, then the flag.
    static const unsigned int c_nPIDByteSize = 10;
    // Low 8 bits of the coefficient truncated toward zero; NaN and infinity
    // give 0 instead of an undefined conversion.
    static unsigned char PIDCoefficientToByte(float fValue);
    static void PIDToBytes(const SKoRobotMovementPIDParamF& sParam, unsigned char* pBytes);
    static void PIDFromBytes(const unsigned char* pBytes, SKoRobotMovementPIDParamF& sParam);

    // Reads of this interface for a caller that sends them together with
    // other motors' reads: the four that fill the caches at creation (PID,
    // motor, driver, limits), then the motor parameters as GetMotorParam
    // reads them. PrepareFill lists the chosen ones into sFill, which must
    // stay where it is until ApplyFill; ApplyFill takes their results as
    // the reads one after another would have.
    struct SKoFill
    {
        bool bCaches;
        bool bMotorParam;
        bool bFloatPID;
        SKoRobotMovementPIDParamF sFloatPID;
        unsigned char byPID[c_nPIDByteSize];
        unsigned char byMotorParam[sizeof(SKoRobotMovementMotorParam)];
        SKoRobotMovementDriveParam sDriveParam;
        double dLimit[3];
        unsigned char byMotorParamAgain[sizeof(SKoRobotMovementMotorParam)];
        SKoMotorRegisterGet sGets[5];
        unsigned int nGets;
    };
    void PrepareFill(SKoFill& sFill, bool bCaches, bool bMotorParam);
    void ApplyFill(const SKoFill& sFill);
    // The motor parameters as the last read left them, without a request.
    const SKoRobotMovementMotorParam& CachedMotorParam() const { return m_sMotorParam; }
    // Old (16-bit field) layout of the motor parameter register.
    static void MotorParamToOldLayout(const SKoRobotMovementMotorParam& sParam, unsigned char* pBytes);
    static void MotorParamFromOldLayout(const unsigned char* pBytes, SKoRobotMovementMotorParam& sParam);

protected:
    explicit CKoRobotMovementMotorDebugBase(const SKoMotorDebugRegisters& sRegisters);
    ~CKoRobotMovementMotorDebugBase() override;

    // Stores the address and the executor (with a reference), then fills
    // every cache unless bFill is false (the creator then sends PrepareFill's
    // reads itself). A prefix of 0 bytes addresses a joint.
    bool _Attach(unsigned char byGroup, unsigned char byMotor, const unsigned char* pPrefix,
                 unsigned int nPrefixLength, CKoRobotMovementTCPExecutor* pExecutor, bool bFill = true);

    int _UpdatePID();
    int _UpdateMotorParam();
    int _UpdateDeviceParam();
    int _UpdateLimitInfo();
    // What each update does with its read's result and value, shared by the
    // single reads and the set-up's reads sent together.
    void _ApplyPID(int nResult, bool bFloatPID, const SKoRobotMovementPIDParamF& sFloatPID,
                   const unsigned char* pBytes);
    void _ApplyMotorParam(int nResult, const unsigned char* pBytes);
    void _ApplyDeviceParam(int nResult, const SKoRobotMovementDriveParam& sParam);
    void _ApplyLimitInfo(int nResult, const double* pLimit);

    // Called after every PID read and every limit-information read.
    virtual void _OnPIDRead(int nResult);
    virtual void _OnLimitInfoRead(int nResult);

    int _GetRegister(unsigned short nRegister, void* pData, unsigned int nLength);
    int _SetRegister(unsigned short nRegister, const void* pData, unsigned int nLength);
    int _SetLimitAtCurrentPosition(unsigned short nRegister);

    CKoRobotMovementMotorAddress m_sAddress;
    const SKoMotorDebugRegisters m_sRegisters;
    SKoRobotMovementPIDParamF m_sPID;
    SKoRobotMovementDriveParam m_sDriveParam;
    SKoRobotMovementMotorParam m_sMotorParam;
    double m_dMinLimit;
    double m_dMaxLimit;
    double m_dZeroPos;
};
