/*
 * Keeps a map from names to shared data values, and each entry holds exactly one reference.
 * Storing under an existing name swaps in the new value and releases the old one. The typed
 * setters create values through the library's pool, and only while that pool is still the current
 * one. The typed getters pass through to the stored value's own getter. Serialize writes a version
 * byte, a 4-byte count, and then a name string and a value record per entry. Loading reads these
 * back, keeps the first of any repeated name and stops with false at the first broken entry,
 * leaving the entries already loaded in place.
 */
#include "KoRobotDataValueGroup.h"

#include <cstring>
#include <new>

#include "IKoRobotArchive.h"
#include "KoRobotDataValue.h"
#include "KoRobotDataValuePool.h"

namespace
{

void _SetError(int* pnError, int nError)
{
    if (pnError != nullptr)
        *pnError = nError;
}

// A group can outlive the library's pool (a holder that releases it after
// shut-down); it must not reach into a pool that is gone.
bool _IsPoolAlive(CKoRobotDataValuePool* pPool)
{
    // Comparing with the current pool, not just checking for null, is what catches a pool shut
    // down after the group was made.
    return pPool != nullptr && pPool == KoQueryDataValuePool();
}

bool _IsNameGiven(const char* szName)
{
    // Only the generic SetValue, GetValue, HasValue and RemoveValue apply this test; the typed and
    // string setters and getters check for null alone.
    return szName != nullptr && szName[0] != '\0';
}

} // namespace

// _Save writes this byte, and _Load accepts any version from 1 up to it.
uint8_t CKoRobotDataValueGroup::m_byVersion = 1;

// The pool pointer is kept without a reference, matching KoQueryDataValuePool, and _IsPoolAlive
// checks it before each use.
CKoRobotDataValueGroup::CKoRobotDataValueGroup(CKoRobotDataValuePool* pPool) : m_pPool(pPool) {}

CKoRobotDataValueGroup::~CKoRobotDataValueGroup()
{
    // Releases the reference held by each entry.
    ClearAllValues();
}

int CKoRobotDataValueGroup::_Store(const char* szName, IKoRobotDataValue* pValue)
{
    try
    {
        auto it = m_mapValues.find(szName);
        if (it == m_mapValues.end())
        {
            // Building the key string and the map node can throw bad_alloc, which is caught below.
            m_mapValues.emplace(szName, pValue);
            return 0;
        }
        // The new pointer goes in before the old one is released. When both are the same object,
        // the AddRef in SetValue and this release cancel out, so the entry still holds one
        // reference.
        IKoRobotDataValue* pOld = it->second;
        it->second = pValue;
        KoRefRelease(&pOld);
        return 0;
    }
    catch (const std::bad_alloc&)
    {
        // The name could not be entered: the group stays as it was and the
        // reference meant for it is given back.
        KoRefRelease(&pValue);
        return -1;
    }
}

int CKoRobotDataValueGroup::_StoreQueried(const char* szName, int nQueryResult, IKoRobotDataValue* pValue)
{
    // A failed query leaves pValue at the null it was set to, so there is nothing to release here.
    if (nQueryResult != 0 || pValue == nullptr)
        return -1;
    return _Store(szName, pValue);
}

IKoRobotDataValue* CKoRobotDataValueGroup::_Find(const char* szName)
{
    // Unlike the public lookups, this accepts an empty name.
    if (szName == nullptr)
        return nullptr;
    auto it = m_mapValues.find(szName);
    return it == m_mapValues.end() ? nullptr : it->second;
}

int CKoRobotDataValueGroup::SetValue(const char* szName, IKoRobotDataValue* pValue)
{
    if (!_IsNameGiven(szName) || pValue == nullptr)
        return -1;
    // _Store takes over a reference, so one is added here and the caller keeps its own.
    pValue->AddRef();
    return _Store(szName, pValue);
}

int CKoRobotDataValueGroup::GetValue(const char* szName, IKoRobotDataValue** ppValue)
{
    if (!_IsNameGiven(szName) || ppValue == nullptr)
        return -1;
    IKoRobotDataValue* pValue = _Find(szName);
    if (pValue == nullptr)
        return -1;
    // The caller receives its own reference and must release it.
    pValue->AddRef();
    *ppValue = pValue;
    return 0;
}

bool CKoRobotDataValueGroup::HasValue(const char* szName)
{
    return _IsNameGiven(szName) && m_mapValues.find(szName) != m_mapValues.end();
}

int CKoRobotDataValueGroup::RemoveValue(const char* szName)
{
    if (!_IsNameGiven(szName))
        return -1;
    auto it = m_mapValues.find(szName);
    if (it == m_mapValues.end())
        return -1;
    IKoRobotDataValue* pValue = it->second;
    // The entry is erased before the release, so the map never points at a value that has already
    // been given back.
    m_mapValues.erase(it);
    KoRefRelease(&pValue);
    return 0;
}

int CKoRobotDataValueGroup::ClearAllValues()
{
    for (auto& entry : m_mapValues)
        KoRefRelease(&entry.second);
    m_mapValues.clear();
    return 0;
}

unsigned int CKoRobotDataValueGroup::GetAllDataName(std::vector<std::pair<std::string, EKoRobotDataValueType>>& vecNames)
{
    // Appends without clearing, and the count returned includes what the caller already had: 2
    // names passed in plus 3 entries returns 5. Null entries are listed as eKoDataNone.
    vecNames.reserve(vecNames.size() + m_mapValues.size());
    for (const auto& entry : m_mapValues)
        vecNames.emplace_back(entry.first, entry.second != nullptr ? entry.second->GetDataValueType() : eKoDataNone);
    return static_cast<unsigned int>(vecNames.size());
}

EKoRobotDataValueType CKoRobotDataValueGroup::GetDataValueType(const char* szName)
{
    IKoRobotDataValue* pValue = _Find(szName);
    // A missing name answers eKoDataNone, the same as a stored value of that type.
    return pValue != nullptr ? pValue->GetDataValueType() : eKoDataNone;
}

// Every typed pair: the setter takes a value from the pool, the getter
// answers what the held value's own getter answers.
#define KO_GROUP_TYPED_PAIR(TYPE, GETTER, QUERY)                                                                       \
    int CKoRobotDataValueGroup::SetValue(const char* szName, TYPE value)                                               \
    {                                                                                                                  \
        if (szName == nullptr || !_IsPoolAlive(m_pPool))                                                               \
            return -1;                                                                                                 \
        IKoRobotDataValue* pValue = nullptr;                                                                           \
        const int nResult = m_pPool->QUERY(value, &pValue);                                                            \
        return _StoreQueried(szName, nResult, pValue);                                                                 \
    }                                                                                                                  \
    TYPE CKoRobotDataValueGroup::GETTER(const char* szName, int* pnError)                                             \
    {                                                                                                                  \
        IKoRobotDataValue* pValue = _Find(szName);                                                                     \
        if (pValue == nullptr)                                                                                         \
        {                                                                                                              \
            _SetError(pnError, -1);                                                                                    \
            return static_cast<TYPE>(0);                                                                               \
        }                                                                                                              \
        return pValue->GETTER(pnError);                                                                                \
    }

// In each expansion, a null name or a dead pool returns -1 and leaves the group unchanged. A
// missing name in the getter sets -1 and returns zero; otherwise the value's own getter decides
// both the result and the error.
KO_GROUP_TYPED_PAIR(bool, BoolData, QueryBoolData)
KO_GROUP_TYPED_PAIR(char, CharData, QueryCharData)
KO_GROUP_TYPED_PAIR(unsigned char, ByteData, QueryByteData)
KO_GROUP_TYPED_PAIR(short, ShortData, QueryShortData)
KO_GROUP_TYPED_PAIR(unsigned short, UShortData, QueryUShortData)
KO_GROUP_TYPED_PAIR(int, IntData, QueryIntData)
KO_GROUP_TYPED_PAIR(unsigned int, UintData, QueryUintData)
KO_GROUP_TYPED_PAIR(float, FloatData, QueryFloatData)
KO_GROUP_TYPED_PAIR(double, DoubleData, QueryDoubleData)
KO_GROUP_TYPED_PAIR(long long, LonglongData, QueryLonglongData)
KO_GROUP_TYPED_PAIR(unsigned long long, ULonglongData, QueryULonglongData)

#undef KO_GROUP_TYPED_PAIR

int CKoRobotDataValueGroup::SetValue(const char* szName, const char* szValue)
{
    if (szName == nullptr || szValue == nullptr || !_IsPoolAlive(m_pPool))
        return -1;
    IKoRobotDataValue* pValue = nullptr;
    // The pool stores the text with its terminating NUL, so "ab" becomes a 3-byte value.
    const int nResult = m_pPool->QueryStringData(szValue, &pValue);
    return _StoreQueried(szName, nResult, pValue);
}

const char* CKoRobotDataValueGroup::StringData(const char* szName, int* pnError)
{
    IKoRobotDataValue* pValue = _Find(szName);
    if (pValue == nullptr)
    {
        _SetError(pnError, -1);
        return nullptr;
    }
    int nLength = 0;
    // The length is dropped, and callers get only the pointer the stored value returns.
    return pValue->StringData(nLength, pnError);
}

int CKoRobotDataValueGroup::SetValue(const char* szName, const void* pData, unsigned int nCount)
{
    if (szName == nullptr || !_IsPoolAlive(m_pPool))
        return -1;
    IKoRobotDataValue* pValue = nullptr;
    // A null pData is turned into a count of 0 by the pool, so the entry becomes an empty block.
    const int nResult = m_pPool->QueryBlockData(pData, nCount, &pValue);
    return _StoreQueried(szName, nResult, pValue);
}

const unsigned char* CKoRobotDataValueGroup::BlockData(const char* szName, unsigned int& nCount, int* pnError)
{
    IKoRobotDataValue* pValue = _Find(szName);
    if (pValue == nullptr)
    {
        _SetError(pnError, -1);
        return nullptr;
    }
    // nCount is filled by the stored value, not by the group.
    return pValue->BlockData(nCount, pnError);
}

void CKoRobotDataValueGroup::Copy(IKoRobotDataValueGroup* pOther)
{
    // Only groups of this class can be copied from; any other implementation, like a copy of the
    // group onto itself, is ignored. Copying onto itself would release the source's entries before
    // reading them.
    CKoRobotDataValueGroup* pSource = dynamic_cast<CKoRobotDataValueGroup*>(pOther);
    if (pSource == nullptr || pSource == this)
        return;
    // The existing entries go first, so after the copy the group holds only clones.
    ClearAllValues();
    for (const auto& entry : pSource->m_mapValues)
    {
        // Without the library's pool a value cannot be cloned; the entry is
        // left out rather than stored empty.
        IKoRobotDataValue* pClone = entry.second != nullptr ? entry.second->Clone() : nullptr;
        if (pClone != nullptr)
            _Store(entry.first.c_str(), pClone);
    }
}

IKoRobotDataValueGroup* CKoRobotDataValueGroup::Clone()
{
    // The clone shares the same pool pointer, unreferenced like the original's.
    CKoRobotDataValueGroup* pGroup = KO_NEW CKoRobotDataValueGroup(m_pPool);
    if (pGroup != nullptr)
        pGroup->Copy(this);
    return pGroup;
}

bool CKoRobotDataValueGroup::Serialize(IKoRobotArchive* pArchive)
{
    if (pArchive == nullptr)
        return false;
    if (pArchive->IsLoading())
        return _Load(pArchive);
    // Saving has no failure path and always answers true.
    _Save(pArchive);
    return true;
}

void CKoRobotDataValueGroup::_Save(IKoRobotArchive* pArchive)
{
    const uint8_t byVersion = m_byVersion;
    // Both header fields are written in host byte order: the version as 1 byte and the count as 4
    // bytes.
    const uint32_t nCount = static_cast<uint32_t>(m_mapValues.size());
    pArchive->Write(&byVersion, 1);
    pArchive->Write(&nCount, 4);
    for (const auto& entry : m_mapValues)
    {
        // Each name comes before its value record, which is the order _Load reads them in.
        pArchive->WriteString(entry.first.c_str());
        if (entry.second != nullptr)
            entry.second->Serialize(pArchive);
    }
}

bool CKoRobotDataValueGroup::_Load(IKoRobotArchive* pArchive)
{
    uint8_t byVersion = 0;
    // Version 0 and any version newer than this class writes are rejected.
    if (pArchive->Read(&byVersion, 1) != 1 || byVersion == 0 || byVersion > m_byVersion)
        return false;
    // The count is read as signed. A stored count of 0x80000000 or more comes out negative, the
    // loop does not run, and the load answers true with nothing added.
    int32_t nCount = 0;
    if (pArchive->Read(&nCount, 4) != 4)
        return false;

    // The count is only a claim: nothing is reserved for it, and every entry
    // must be read whole before the next, so a record cut short or claiming
    // too much ends at its first missing byte.
    for (int32_t i = 0; i < nCount; ++i)
    {
        int nError = 0;
        int nLength = 0;
        // ReadString gives a pointer into the archive together with its byte length.
        const char* szName = pArchive->ReadString(nLength, &nError);
        if (nError != 0)
            return false;
        // The text is the archive's buffer of nLength bytes; its NUL is not
        // taken on trust.
        std::string strName;
        CKoRobotDataValue* pValue = nullptr;
        try
        {
            if (szName != nullptr && nLength > 0)
                strName.assign(szName, strnlen(szName, static_cast<size_t>(nLength)));
            pValue = KO_NEW CKoRobotDataValue();
        }
        catch (const std::bad_alloc&)
        {
            pValue = nullptr;
        }
        if (pValue == nullptr)
            return false;
        // The value is read before the name is checked, so the archive is already positioned at
        // the next entry when a duplicate is dropped.
        if (!pValue->Serialize(pArchive))
        {
            // A value cut short is not stored as far as it got, and the
            // group says that the record was broken.
            pValue->Release();
            return false;
        }
        // A name already present wins, whether it was loaded earlier or was in the group before
        // loading, and the newly read value is released.
        if (m_mapValues.find(strName) != m_mapValues.end())
            pValue->Release();
        else if (_Store(strName.c_str(), pValue) != 0)
            return false;
    }
    return true;
}

bool KoCreateRobotValueDataGroup(IKoRobotDataValueGroup** ppGroup)
{
    if (ppGroup == nullptr)
        return false;
    // Without a started library there is no pool, and no group is made.
    CKoRobotDataValuePool* pPool = KoQueryDataValuePool();
    if (pPool == nullptr)
        return false;
    CKoRobotDataValueGroup* pGroup = KO_NEW CKoRobotDataValueGroup(pPool);
    if (pGroup == nullptr)
        return false;
    *ppGroup = pGroup;
    return true;
}
