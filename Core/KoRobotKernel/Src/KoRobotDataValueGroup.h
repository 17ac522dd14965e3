/*
 * Declares the named value group: an unordered map from names to shared values with one reference
 * per entry, paired typed setters and getters that route through the library's pool, copy and
 * clone operations, and archive serialisation.
 */
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "IKoRobotDataValueGroup.h"

class CKoRobotDataValuePool;

class CKoRobotDataValueGroup : public IKoRobotDataValueGroup
{
public:
    // The pool is not referenced, and the group checks that it is still current before using it.
    explicit CKoRobotDataValueGroup(CKoRobotDataValuePool* pPool);
    ~CKoRobotDataValueGroup() override;

    // Answers -1 for a null or empty name or a null value. Otherwise the group adds its own
    // reference, so the caller's reference stays with the caller.
    int SetValue(const char* szName, IKoRobotDataValue* pValue) override;
    // On success, *ppValue carries a new reference for the caller; on failure it is left
    // untouched.
    int GetValue(const char* szName, IKoRobotDataValue** ppValue) override;
    bool HasValue(const char* szName) override;
    // Answers -1 when the name is empty or absent.
    int RemoveValue(const char* szName) override;
    int ClearAllValues() override;
    // Appends to vecNames and returns its new size.
    unsigned int GetAllDataName(std::vector<std::pair<std::string, EKoRobotDataValueType>>& vecNames) override;
    EKoRobotDataValueType GetDataValueType(const char* szName) override;

    // Each typed setter answers -1 for a null name, a shut-down pool or a failed query. Otherwise
    // it replaces whatever entry had the name, whatever its type was.
    int SetValue(const char* szName, bool bValue) override;
    // Each typed getter sets -1 and returns zero for an unknown name; otherwise the stored value
    // reports its own error.
    bool BoolData(const char* szName, int* pnError = nullptr) override;
    int SetValue(const char* szName, char chValue) override;
    char CharData(const char* szName, int* pnError = nullptr) override;
    int SetValue(const char* szName, unsigned char byValue) override;
    unsigned char ByteData(const char* szName, int* pnError = nullptr) override;
    int SetValue(const char* szName, short nValue) override;
    short ShortData(const char* szName, int* pnError = nullptr) override;
    int SetValue(const char* szName, unsigned short nValue) override;
    unsigned short UShortData(const char* szName, int* pnError = nullptr) override;
    int SetValue(const char* szName, int nValue) override;
    int IntData(const char* szName, int* pnError = nullptr) override;
    int SetValue(const char* szName, unsigned int nValue) override;
    unsigned int UintData(const char* szName, int* pnError = nullptr) override;
    int SetValue(const char* szName, float fValue) override;
    float FloatData(const char* szName, int* pnError = nullptr) override;
    int SetValue(const char* szName, double dValue) override;
    double DoubleData(const char* szName, int* pnError = nullptr) override;
    int SetValue(const char* szName, long long nValue) override;
    long long LonglongData(const char* szName, int* pnError = nullptr) override;
    int SetValue(const char* szName, unsigned long long nValue) override;
    unsigned long long ULonglongData(const char* szName, int* pnError = nullptr) override;
    int SetValue(const char* szName, const char* szValue) override;
    const char* StringData(const char* szName, int* pnError = nullptr) override;
    // A null pData stores an empty block.
    int SetValue(const char* szName, const void* pData, unsigned int nCount) override;
    const unsigned char* BlockData(const char* szName, unsigned int& nCount, int* pnError = nullptr) override;

    // Replaces this group's content with clones of another group of the same class.
    void Copy(IKoRobotDataValueGroup* pOther) override;
    IKoRobotDataValueGroup* Clone() override;

    bool Serialize(IKoRobotArchive* pArchive) override;

    // Highest archive version that _Load accepts, and the version that _Save writes.
    static uint8_t m_byVersion;

private:
    CKoRobotDataValueGroup(const CKoRobotDataValueGroup&) = delete;
    CKoRobotDataValueGroup& operator=(const CKoRobotDataValueGroup&) = delete;

    // Stores pValue under the name, taking over the caller's reference;
    // when the name cannot be entered (-1) that reference is released.
    int _Store(const char* szName, IKoRobotDataValue* pValue);
    // Takes over the reference a pool query delivered; -1 when none came.
    int _StoreQueried(const char* szName, int nQueryResult, IKoRobotDataValue* pValue);
    IKoRobotDataValue* _Find(const char* szName);
    bool _Load(IKoRobotArchive* pArchive);
    void _Save(IKoRobotArchive* pArchive);

    // Each pointer carries one reference owned by the group and released on replace, remove, clear
    // or destruction.
    std::unordered_map<std::string, IKoRobotDataValue*> m_mapValues;
    CKoRobotDataValuePool* m_pPool;
};
