/*
 * Declares the concrete value that the pool hands out and that groups hold: a type tag over a byte
 * payload, read back through one getter per type, each of which can report an error through
 * pnError. Values are shared through AddRef and Release on the interface, and copying by
 * construction or assignment is blocked, so Copy and Clone are the only ways to duplicate one.
 * Serialize moves one record in the layout given below. The group's loader relies on it to read
 * one whole record and to answer false when the record is cut short.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "IKoRobotDataValue.h"

class IKoRobotArchive;

// Record of one serialised value: version (1), type (4), count (4), then
// count bytes, packed and little-endian.
const unsigned int KO_DATA_VALUE_HEADER_SIZE = 9;

class CKoRobotDataValue : public IKoRobotDataValue
{
public:
    // Type eKoDataNone over eight zero bytes.
    CKoRobotDataValue();
    ~CKoRobotDataValue() override;

    void ClearResource() override;

    EKoRobotDataValueType GetDataValueType() override;

    bool BoolData(int* pnError = nullptr) override;
    char CharData(int* pnError = nullptr) override;
    unsigned char ByteData(int* pnError = nullptr) override;
    short ShortData(int* pnError = nullptr) override;
    unsigned short UShortData(int* pnError = nullptr) override;
    int IntData(int* pnError = nullptr) override;
    unsigned int UintData(int* pnError = nullptr) override;
    float FloatData(int* pnError = nullptr) override;
    double DoubleData(int* pnError = nullptr) override;
    long long LonglongData(int* pnError = nullptr) override;
    unsigned long long ULonglongData(int* pnError = nullptr) override;
    const char* StringData(int& nLength, int* pnError = nullptr) override;
    const unsigned char* BlockData(unsigned int& nCount, int* pnError = nullptr) override;

    const char* Convert2String(unsigned int* pnSize = nullptr) override;
    void Copy(IKoRobotDataValue* pOther) override;
    IKoRobotDataValue* Clone() override;

    bool Serialize(IKoRobotArchive* pArchive) override;

    // The pool's allocator calls this on fresh and reused elements alike to give them new content.
    // Afterwards the pool compares the resulting type with the one it asked for and treats a
    // mismatch as a failed allocation.
    void ResetData(EKoRobotDataValueType eType, const void* pData, unsigned int nLength);
    // The allocator chooses this overload whenever the query carries a stream, which is how the
    // pool's stream block query reaches it.
    void ResetData(EKoRobotDataValueType eType, IKoRobotMemDataStream* pStream);

    static uint8_t m_byVersion;

private:
    // With these deleted, a value can only be duplicated through Copy or Clone.
    CKoRobotDataValue(const CKoRobotDataValue&) = delete;
    CKoRobotDataValue& operator=(const CKoRobotDataValue&) = delete;

    template <typename T>
    T _Scalar(EKoRobotDataValueType eType, int* pnError) const;
    void _MakeText();
    bool _CopyFrom(const CKoRobotDataValue& source);
    bool _Load(IKoRobotArchive* pArchive);
    void _Store(IKoRobotArchive* pArchive);

    std::string m_strText;
    const unsigned char* m_pData;
    uint32_t m_nLength;
    std::vector<unsigned char> m_vecBuffer;
    EKoRobotDataValueType m_eType;
};
