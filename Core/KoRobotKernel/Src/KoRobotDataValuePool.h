#pragma once

#include <cstdint>

#include "IKoRobotDataValue.h"
#include "IKoRobotMemDataStream.h"
#include "KoRobotPool.h"

// What a query hands through the element pool to the allocator; it lives on
// the querying caller's stack for the duration of the query.
struct SKoDataValueAllocParam
{
    const void* pData;
    uint32_t nLength;
    IKoRobotMemDataStream* pStream;
    EKoRobotDataValueType eType;
};

// Makes data values for the pool and gives reused ones their new content.
class CKoRobotDataValueEleAlloc : public IKoElementAlloc
{
public:
    CKoRobotDataValueEleAlloc() {}
    ~CKoRobotDataValueEleAlloc() override {}

    bool AllocElement(void* pParam, IKoPoolElement** ppElement) override;
    void SetElementParam(IKoPoolElement* pElement, void* pParam) override;
};

// The library's one pool of data values. Every query answers 0 with one
// reference for the caller in *ppValue, or -1 with *ppValue left alone.
class CKoRobotDataValuePool : public IKoUnknown
{
public:
    CKoRobotDataValuePool();
    ~CKoRobotDataValuePool() override;

    int QueryData(IKoRobotDataValue** ppValue);
    int QueryBoolData(bool bValue, IKoRobotDataValue** ppValue);
    int QueryCharData(char chValue, IKoRobotDataValue** ppValue);
    int QueryByteData(unsigned char byValue, IKoRobotDataValue** ppValue);
    int QueryShortData(short nValue, IKoRobotDataValue** ppValue);
    int QueryUShortData(unsigned short nValue, IKoRobotDataValue** ppValue);
    int QueryIntData(int nValue, IKoRobotDataValue** ppValue);
    int QueryUintData(unsigned int nValue, IKoRobotDataValue** ppValue);
    int QueryFloatData(float fValue, IKoRobotDataValue** ppValue);
    int QueryDoubleData(double dValue, IKoRobotDataValue** ppValue);
    int QueryLonglongData(long long nValue, IKoRobotDataValue** ppValue);
    int QueryULonglongData(unsigned long long nValue, IKoRobotDataValue** ppValue);
    int QueryStringData(const char* szValue, IKoRobotDataValue** ppValue);
    int QueryBlockData(const void* pData, unsigned int nCount, IKoRobotDataValue** ppValue);
    int QueryBlockData(IKoRobotMemDataStream* pStream, IKoRobotDataValue** ppValue);

private:
    CKoRobotDataValuePool(const CKoRobotDataValuePool&) = delete;
    CKoRobotDataValuePool& operator=(const CKoRobotDataValuePool&) = delete;

    int _Query(const void* pData, uint32_t nLength, IKoRobotMemDataStream* pStream, EKoRobotDataValueType eType,
               IKoRobotDataValue** ppValue);

    CKoRobotPool<IKoRobotDataValue>* m_pElementPool;
};

extern CKoRobotDataValuePool* g_pDataValuePool;

// The library's pool, or null before start-up and after shut-down. No
// reference is added: callers neither keep nor release it.
CKoRobotDataValuePool* KoQueryDataValuePool();
