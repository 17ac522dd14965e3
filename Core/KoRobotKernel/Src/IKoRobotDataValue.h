#pragma once

#include <cstdint>

#include "IKoRobotMemDataStream.h"
#include "IKoUnknown.h"
#include "KoRobotKernelDefine.h"

// Stored and serialised as an unsigned 32-bit number.
enum EKoRobotDataValueType : uint32_t
{
    eKoDataNone = 0,
    eKoDataBool = 1,
    eKoDataShort = 2,
    eKoDataUShort = 3,
    eKoDataInt = 4,
    eKoDataUint = 5,
    eKoDataFloat = 6,
    eKoDataDouble = 7,
    eKoDataLonglong = 8,
    eKoDataULonglong = 9,
    eKoDataString = 10,
    eKoDataBlock = 11,
    eKoDataChar = 12,
    eKoDataByte = 13,
};
static_assert(sizeof(EKoRobotDataValueType) == 4, "the type is stored in 4 bytes");

// One typed item (a number, a character, a text or a block of bytes) in a
// counted, pooled object. Getters answer only for their own type: the error
// pointer, when given, receives 0 on success and -1 otherwise.
class IKoRobotDataValue : public IKoPoolElement, public IKoRobotSerialize
{
public:
    virtual ~IKoRobotDataValue() {}

    virtual EKoRobotDataValueType GetDataValueType() = 0;

    virtual bool BoolData(int* pnError = nullptr) = 0;
    virtual char CharData(int* pnError = nullptr) = 0;
    virtual unsigned char ByteData(int* pnError = nullptr) = 0;
    virtual short ShortData(int* pnError = nullptr) = 0;
    virtual unsigned short UShortData(int* pnError = nullptr) = 0;
    virtual int IntData(int* pnError = nullptr) = 0;
    virtual unsigned int UintData(int* pnError = nullptr) = 0;
    virtual float FloatData(int* pnError = nullptr) = 0;
    virtual double DoubleData(int* pnError = nullptr) = 0;
    virtual long long LonglongData(int* pnError = nullptr) = 0;
    virtual unsigned long long ULonglongData(int* pnError = nullptr) = 0;
    // Length counts the terminating NUL.
    virtual const char* StringData(int& nLength, int* pnError = nullptr) = 0;
    virtual const unsigned char* BlockData(unsigned int& nCount, int* pnError = nullptr) = 0;

    // The text form, valid until the value changes; *pnSize gets its length
    // + 1, or 0 when the value holds no bytes.
    virtual const char* Convert2String(unsigned int* pnSize = nullptr) = 0;
    virtual void Copy(IKoRobotDataValue* pOther) = 0;
    // A new pooled value with its own bytes and one reference for the
    // caller; null without the library's pool.
    virtual IKoRobotDataValue* Clone() = 0;
};

// Factories: 0 with *ppValue set (one reference for the caller), or -1
// with *ppValue left alone.
KO_ROBOT_KERNEL_API int KoCreateRobotBoolData(bool bValue, IKoRobotDataValue** ppValue);
int KoCreateRobotCharData(char chValue, IKoRobotDataValue** ppValue);
// Keeps the low 8 bits.
int KoCreateRobotByteData(unsigned short nValue, IKoRobotDataValue** ppValue);
KO_ROBOT_KERNEL_API int KoCreateRobotShortData(short nValue, IKoRobotDataValue** ppValue);
KO_ROBOT_KERNEL_API int KoCreateRobotUShortData(unsigned short nValue, IKoRobotDataValue** ppValue);
KO_ROBOT_KERNEL_API int KoCreateRobotIntData(int nValue, IKoRobotDataValue** ppValue);
KO_ROBOT_KERNEL_API int KoCreateRobotUintData(unsigned int nValue, IKoRobotDataValue** ppValue);
KO_ROBOT_KERNEL_API int KoCreateRobotFloatData(float fValue, IKoRobotDataValue** ppValue);
KO_ROBOT_KERNEL_API int KoCreateRobotDoubleData(double dValue, IKoRobotDataValue** ppValue);
KO_ROBOT_KERNEL_API int KoCreateRobotLonglongData(long long nValue, IKoRobotDataValue** ppValue);
KO_ROBOT_KERNEL_API int KoCreateRobotULonglongData(unsigned long long nValue, IKoRobotDataValue** ppValue);
KO_ROBOT_KERNEL_API int KoCreateRobotStringData(const char* szValue, IKoRobotDataValue** ppValue);
KO_ROBOT_KERNEL_API int KoCreateRobotBlockData(const void* pData, unsigned int nCount, IKoRobotDataValue** ppValue);
KO_ROBOT_KERNEL_API int KoCreateRobotBlockData(IKoRobotMemDataStream* pStream, IKoRobotDataValue** ppValue);
