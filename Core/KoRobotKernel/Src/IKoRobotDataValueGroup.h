#pragma once

#include <string>
#include <utility>
#include <vector>

#include "IKoRobotDataValue.h"
#include "IKoUnknown.h"
#include "KoRobotKernelDefine.h"

// Data values under text names (exact, case-sensitive). Setters and
// GetValue/RemoveValue/ClearAllValues answer 0 or -1; typed getters answer
// 0 (false, 0.0, null) with error -1 for a missing name or another type.
// A group has no lock: one thread at a time.
class IKoRobotDataValueGroup : public IKoUnknown, public IKoRobotSerialize
{
public:
    virtual ~IKoRobotDataValueGroup() {}

    // These four refuse a null or empty name.
    virtual int SetValue(const char* szName, IKoRobotDataValue* pValue) = 0;
    virtual int GetValue(const char* szName, IKoRobotDataValue** ppValue) = 0;
    virtual bool HasValue(const char* szName) = 0;
    virtual int RemoveValue(const char* szName) = 0;
    virtual int ClearAllValues() = 0;
    // Appends (name, type) pairs; answers the list's size afterwards.
    virtual unsigned int GetAllDataName(std::vector<std::pair<std::string, EKoRobotDataValueType>>& vecNames) = 0;
    virtual EKoRobotDataValueType GetDataValueType(const char* szName) = 0;

    // Typed setters and getters take any non-null name, the empty one too.
    virtual int SetValue(const char* szName, bool bValue) = 0;
    virtual bool BoolData(const char* szName, int* pnError = nullptr) = 0;
    virtual int SetValue(const char* szName, char chValue) = 0;
    virtual char CharData(const char* szName, int* pnError = nullptr) = 0;
    virtual int SetValue(const char* szName, unsigned char byValue) = 0;
    virtual unsigned char ByteData(const char* szName, int* pnError = nullptr) = 0;
    virtual int SetValue(const char* szName, short nValue) = 0;
    virtual short ShortData(const char* szName, int* pnError = nullptr) = 0;
    virtual int SetValue(const char* szName, unsigned short nValue) = 0;
    virtual unsigned short UShortData(const char* szName, int* pnError = nullptr) = 0;
    virtual int SetValue(const char* szName, int nValue) = 0;
    virtual int IntData(const char* szName, int* pnError = nullptr) = 0;
    virtual int SetValue(const char* szName, unsigned int nValue) = 0;
    virtual unsigned int UintData(const char* szName, int* pnError = nullptr) = 0;
    virtual int SetValue(const char* szName, float fValue) = 0;
    virtual float FloatData(const char* szName, int* pnError = nullptr) = 0;
    virtual int SetValue(const char* szName, double dValue) = 0;
    virtual double DoubleData(const char* szName, int* pnError = nullptr) = 0;
    virtual int SetValue(const char* szName, long long nValue) = 0;
    virtual long long LonglongData(const char* szName, int* pnError = nullptr) = 0;
    virtual int SetValue(const char* szName, unsigned long long nValue) = 0;
    virtual unsigned long long ULonglongData(const char* szName, int* pnError = nullptr) = 0;
    virtual int SetValue(const char* szName, const char* szValue) = 0;
    virtual const char* StringData(const char* szName, int* pnError = nullptr) = 0;
    virtual int SetValue(const char* szName, const void* pData, unsigned int nCount) = 0;
    virtual const unsigned char* BlockData(const char* szName, unsigned int& nCount, int* pnError = nullptr) = 0;

    // Replaces this group's entries with clones of the other's values.
    virtual void Copy(IKoRobotDataValueGroup* pOther) = 0;
    virtual IKoRobotDataValueGroup* Clone() = 0;
};

// An empty group over the library's value pool; false without that pool.
KO_ROBOT_KERNEL_API bool KoCreateRobotValueDataGroup(IKoRobotDataValueGroup** ppGroup);
