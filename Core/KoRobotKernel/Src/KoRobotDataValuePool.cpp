/*
 * Hands out data values from an element pool. Each query packs its data, length, optional stream
 * and wanted type into a record on the caller's stack and passes it to the element pool. The
 * element pool either makes a new value through AllocElement or reuses one through
 * SetElementParam, and both paths end in ResetData. The query then checks that the value took the
 * wanted type, returns it with one reference on success and answers -1 otherwise.
 * KoQueryDataValuePool exposes the global instance.
 */
#include "KoRobotDataValuePool.h"

#include <cstring>
#include <new>

#include "KoRobotDataValue.h"

// Written only by the load and unload work, read by any thread in between.
CKoRobotDataValuePool* g_pDataValuePool = nullptr;

// *ppElement is set even on failure, to null. A null pParam leaves the new value as constructed.
bool CKoRobotDataValueEleAlloc::AllocElement(void* pParam, IKoPoolElement** ppElement)
{
    if (ppElement == nullptr)
        return false;
    CKoRobotDataValue* pValue = nullptr;
    try
    {
        // Both a thrown bad_alloc and a null result from KO_NEW end in the same false answer.
        pValue = KO_NEW CKoRobotDataValue();
    }
    catch (const std::bad_alloc&)
    {
        pValue = nullptr;
    }
    *ppElement = pValue;
    if (pValue == nullptr)
        return false;
    if (pParam != nullptr)
        SetElementParam(pValue, pParam);
    return true;
}

void CKoRobotDataValueEleAlloc::SetElementParam(IKoPoolElement* pElement, void* pParam)
{
    if (pParam == nullptr)
        return;
    if (pElement == nullptr)
        return;
    // The pool hands back only elements that AllocElement made.
    CKoRobotDataValue* pValue = static_cast<CKoRobotDataValue*>(pElement);
    const SKoDataValueAllocParam* pRecord = static_cast<const SKoDataValueAllocParam*>(pParam);
    // A stream takes precedence, and pData and nLength are then ignored.
    if (pRecord->pStream != nullptr)
        pValue->ResetData(pRecord->eType, pRecord->pStream);
    else
        pValue->ResetData(pRecord->eType, pRecord->pData, pRecord->nLength);
}

CKoRobotDataValuePool::CKoRobotDataValuePool() : m_pElementPool(nullptr)
{
    // If either the allocator or the element pool cannot be made, m_pElementPool stays null and
    // every query answers -1.
    IKoElementAlloc* pAlloc = KO_NEW CKoRobotDataValueEleAlloc();
    if (pAlloc != nullptr)
        CKoRobotPool<IKoRobotDataValue>::CreateInstance(pAlloc, 0xFFFFFFFFu, &m_pElementPool);
    // The constructor's own reference to the allocator is dropped whether or not the element pool
    // was created.
    KoRefRelease(&pAlloc);
}

CKoRobotDataValuePool::~CKoRobotDataValuePool()
{
    KoRefRelease(&m_pElementPool);
}

int CKoRobotDataValuePool::_Query(const void* pData, uint32_t nLength, IKoRobotMemDataStream* pStream,
                                  EKoRobotDataValueType eType, IKoRobotDataValue** ppValue)
{
    // A pool whose element pool could not be made answers like an empty one.
    if (m_pElementPool == nullptr || ppValue == nullptr)
        return -1;
    // The record lives only for this call, so the allocator must not keep a pointer to it.
    SKoDataValueAllocParam sParam;
    sParam.pData = pData;
    sParam.nLength = nLength;
    sParam.pStream = pStream;
    sParam.eType = eType;
    IKoRobotDataValue* pValue = nullptr;
    if (!m_pElementPool->QueryPoolElement(0, &sParam, &pValue) || pValue == nullptr)
        return -1;
    // A value whose bytes could not be allocated comes back typeless; it
    // returns to the pool and the query fails.
    if (pValue->GetDataValueType() != eType)
    {
        KoRefRelease(&pValue);
        return -1;
    }
    *ppValue = pValue;
    return 0;
}

int CKoRobotDataValuePool::QueryData(IKoRobotDataValue** ppValue)
{
    // Asks for eKoDataNone, so the type check below passes as long as a value arrives.
    return _Query(nullptr, 0, nullptr, eKoDataNone, ppValue);
}

int CKoRobotDataValuePool::QueryBoolData(bool bValue, IKoRobotDataValue** ppValue)
{
    // One byte, 0 or 1, whatever the compiler's bool looks like.
    const unsigned char byValue = bValue ? 1 : 0;
    // Like the other scalar queries, the length given here is the exact byte size of the stored
    // type.
    return _Query(&byValue, 1, nullptr, eKoDataBool, ppValue);
}

int CKoRobotDataValuePool::QueryCharData(char chValue, IKoRobotDataValue** ppValue)
{
    // The second byte has no source; it is always 0.
    const char szValue[2] = {chValue, 0};
    return _Query(szValue, 2, nullptr, eKoDataChar, ppValue);
}

int CKoRobotDataValuePool::QueryByteData(unsigned char byValue, IKoRobotDataValue** ppValue)
{
    return _Query(&byValue, 1, nullptr, eKoDataByte, ppValue);
}

int CKoRobotDataValuePool::QueryShortData(short nValue, IKoRobotDataValue** ppValue)
{
    // The bytes are taken in host order, straight from the argument.
    return _Query(&nValue, 2, nullptr, eKoDataShort, ppValue);
}

int CKoRobotDataValuePool::QueryUShortData(unsigned short nValue, IKoRobotDataValue** ppValue)
{
    return _Query(&nValue, 2, nullptr, eKoDataUShort, ppValue);
}

int CKoRobotDataValuePool::QueryIntData(int nValue, IKoRobotDataValue** ppValue)
{
    return _Query(&nValue, 4, nullptr, eKoDataInt, ppValue);
}

int CKoRobotDataValuePool::QueryUintData(unsigned int nValue, IKoRobotDataValue** ppValue)
{
    return _Query(&nValue, 4, nullptr, eKoDataUint, ppValue);
}

int CKoRobotDataValuePool::QueryFloatData(float fValue, IKoRobotDataValue** ppValue)
{
    return _Query(&fValue, 4, nullptr, eKoDataFloat, ppValue);
}

int CKoRobotDataValuePool::QueryDoubleData(double dValue, IKoRobotDataValue** ppValue)
{
    return _Query(&dValue, 8, nullptr, eKoDataDouble, ppValue);
}

int CKoRobotDataValuePool::QueryLonglongData(long long nValue, IKoRobotDataValue** ppValue)
{
    return _Query(&nValue, 8, nullptr, eKoDataLonglong, ppValue);
}

int CKoRobotDataValuePool::QueryULonglongData(unsigned long long nValue, IKoRobotDataValue** ppValue)
{
    return _Query(&nValue, 8, nullptr, eKoDataULonglong, ppValue);
}

int CKoRobotDataValuePool::QueryStringData(const char* szValue, IKoRobotDataValue** ppValue)
{
    if (szValue == nullptr)
        return -1;
    // Adding one keeps the terminating NUL, so "abc" is stored as 4 bytes.
    const size_t nLength = std::strlen(szValue) + 1;
    // Only possible where size_t is wider than 32 bits; a longer text cannot be described by the
    // 32-bit length.
    if (nLength > 0xFFFFFFFFu)
        return -1;
    return _Query(szValue, static_cast<uint32_t>(nLength), nullptr, eKoDataString, ppValue);
}

int CKoRobotDataValuePool::QueryBlockData(const void* pData, unsigned int nCount, IKoRobotDataValue** ppValue)
{
    // A null pointer turns any count into 0, so the allocator never reads from it.
    return _Query(pData, pData != nullptr ? nCount : 0, nullptr, eKoDataBlock, ppValue);
}

int CKoRobotDataValuePool::QueryBlockData(IKoRobotMemDataStream* pStream, IKoRobotDataValue** ppValue)
{
    return _Query(nullptr, 0, pStream, eKoDataBlock, ppValue);
}

CKoRobotDataValuePool* KoQueryDataValuePool()
{
    // Returns the global without adding a reference.
    return g_pDataValuePool;
}
