/*
 * A value of one of a fixed set of scalar, text or byte-block types, held as raw bytes in an owned
 * vector with m_pData pointing into it (or null when there are no bytes), plus a text form built
 * on demand and cached. The typed getters check the stored type and length before copying bytes
 * out. Convert2String builds the text on its first call. ResetData, _Load and _CopyFrom replace
 * the bytes and clear or copy the cached text with them, so the text never describes old bytes.
 * Serialize writes and reads one record: a version byte, a four-byte type, a four-byte count, then
 * the bytes; the free KoCreateRobot...Data functions hand each request to the process's value
 * pool.
 */
#include "KoRobotDataValue.h"

#include <cstring>
#include <new>

#include "IKoRobotArchive.h"
#include "KoRobotDataValuePool.h"
#include "KoRobotKernelPrint.h"

namespace
{

// Size of the stack buffer that _MakeText formats numbers into; _kosprintf is given this size as
// its limit.
const unsigned int KO_VALUE_TEXT_SIZE = 256;
// A stored count is only a claim: bytes are read in pieces of at most this
// size, so a record cannot make us allocate more than it really delivers
// (plus one piece).
const uint32_t KO_VALUE_LOAD_PIECE = 1u << 20;

// Writes the code only when the caller passed somewhere to put it; any integer or enum code is
// stored as int.
template <typename T>
void _SetError(int* pnError, T nError)
{
    if (pnError != nullptr)
        *pnError = static_cast<int>(nError);
}

} // namespace

// Highest record version written and accepted; _Load refuses 0 and anything newer.
uint8_t CKoRobotDataValue::m_byVersion = 1;

// A fresh value has no type but holds eight zero bytes, with m_nLength matching the vector's size
// and m_pData pointing at them.
CKoRobotDataValue::CKoRobotDataValue()
    : m_pData(nullptr), m_nLength(8), m_vecBuffer(8, 0), m_eType(eKoDataNone)
{
    m_pData = m_vecBuffer.data();
}

CKoRobotDataValue::~CKoRobotDataValue() {}

// Swapping with empty containers gives their memory back, which clear would not. Afterwards every
// getter fails and Convert2String reports size 0.
void CKoRobotDataValue::ClearResource()
{
    std::vector<unsigned char>().swap(m_vecBuffer);
    m_eType = eKoDataNone;
    m_pData = nullptr;
    m_nLength = 0;
    std::string().swap(m_strText);
}

EKoRobotDataValueType CKoRobotDataValue::GetDataValueType()
{
    return m_eType;
}

// Example: an eKoDataInt value loaded from a record with 2 bytes has m_nLength 2 < 4, so IntData
// returns 0 with error -1. memcpy reads the bytes whatever their alignment in the vector.
template <typename T>
T CKoRobotDataValue::_Scalar(EKoRobotDataValueType eType, int* pnError) const
{
    // A value loaded from a short record holds fewer bytes than its type
    // needs; it answers like a value of another type instead of reading on.
    if (m_eType != eType || m_pData == nullptr || m_nLength < sizeof(T))
    {
        _SetError(pnError, -1);
        return T();
    }
    T value;
    std::memcpy(&value, m_pData, sizeof(T));
    _SetError(pnError, 0);
    return value;
}

bool CKoRobotDataValue::BoolData(int* pnError)
{
    // Stored as one byte; any nonzero byte reads as true.
    return _Scalar<unsigned char>(eKoDataBool, pnError) != 0;
}

char CKoRobotDataValue::CharData(int* pnError)
{
    return _Scalar<char>(eKoDataChar, pnError);
}

unsigned char CKoRobotDataValue::ByteData(int* pnError)
{
    return _Scalar<unsigned char>(eKoDataByte, pnError);
}

short CKoRobotDataValue::ShortData(int* pnError)
{
    return _Scalar<short>(eKoDataShort, pnError);
}

unsigned short CKoRobotDataValue::UShortData(int* pnError)
{
    return _Scalar<unsigned short>(eKoDataUShort, pnError);
}

int CKoRobotDataValue::IntData(int* pnError)
{
    return _Scalar<int>(eKoDataInt, pnError);
}

unsigned int CKoRobotDataValue::UintData(int* pnError)
{
    return _Scalar<unsigned int>(eKoDataUint, pnError);
}

float CKoRobotDataValue::FloatData(int* pnError)
{
    return _Scalar<float>(eKoDataFloat, pnError);
}

double CKoRobotDataValue::DoubleData(int* pnError)
{
    return _Scalar<double>(eKoDataDouble, pnError);
}

long long CKoRobotDataValue::LonglongData(int* pnError)
{
    return _Scalar<long long>(eKoDataLonglong, pnError);
}

unsigned long long CKoRobotDataValue::ULonglongData(int* pnError)
{
    return _Scalar<unsigned long long>(eKoDataULonglong, pnError);
}

// nLength counts the closing NUL: "ab" is held as 3 bytes and gives 3.
const char* CKoRobotDataValue::StringData(int& nLength, int* pnError)
{
    if (m_eType != eKoDataString)
    {
        _SetError(pnError, -1);
        return nullptr;
    }
    // A loaded record may carry a text without its NUL: the caller would
    // read past the bytes, so such a text is not handed out.
    if (m_pData == nullptr || m_nLength == 0 || m_pData[m_nLength - 1] != '\0')
    {
        _SetError(pnError, -1);
        return nullptr;
    }
    nLength = static_cast<int>(m_nLength);
    _SetError(pnError, 0);
    return reinterpret_cast<const char*>(m_pData);
}

// Block bytes are handed out as held; a block without bytes gives null with count 0 and error 0.
const unsigned char* CKoRobotDataValue::BlockData(unsigned int& nCount, int* pnError)
{
    if (m_eType != eKoDataBlock)
    {
        _SetError(pnError, -1);
        return nullptr;
    }
    nCount = m_nLength;
    _SetError(pnError, 0);
    return m_pData;
}

// Convert2String calls this only when m_pData is set and the cached text is empty. A numeric value
// too short for its type leaves szText empty, so its text is empty.
void CKoRobotDataValue::_MakeText()
{
    char szText[KO_VALUE_TEXT_SIZE];
    szText[0] = '\0';
    switch (m_eType)
    {
    case eKoDataBool:
        _kosprintf(szText, sizeof(szText), "%d", m_nLength >= 1 && m_pData[0] != 0 ? 1 : 0);
        break;
    case eKoDataShort:
        if (m_nLength >= sizeof(short))
            _kosprintf(szText, sizeof(szText), "%d", _Scalar<short>(m_eType, nullptr));
        break;
    case eKoDataUShort:
        if (m_nLength >= sizeof(unsigned short))
            _kosprintf(szText, sizeof(szText), "%u", _Scalar<unsigned short>(m_eType, nullptr));
        break;
    case eKoDataInt:
        if (m_nLength >= sizeof(int))
            _kosprintf(szText, sizeof(szText), "%d", _Scalar<int>(m_eType, nullptr));
        break;
    case eKoDataUint:
        if (m_nLength >= sizeof(unsigned int))
            _kosprintf(szText, sizeof(szText), "%u", _Scalar<unsigned int>(m_eType, nullptr));
        break;
    case eKoDataFloat:
        if (m_nLength >= sizeof(float))
            _kosprintf(szText, sizeof(szText), "%f", static_cast<double>(_Scalar<float>(m_eType, nullptr)));
        break;
    case eKoDataDouble:
        if (m_nLength >= sizeof(double))
        {
            const double d = _Scalar<double>(m_eType, nullptr);
            _kosprintf(szText, sizeof(szText), "%lf", d);
            // From about 1e247 up "%lf" needs more than the buffer holds;
            // such a value is written in exponent form rather than lost.
            if (szText[0] == '\0')
                _kosprintf(szText, sizeof(szText), "%e", d);
        }
        break;
    case eKoDataLonglong:
        if (m_nLength >= sizeof(long long))
            _kosprintf(szText, sizeof(szText), "%lld", _Scalar<long long>(m_eType, nullptr));
        break;
    case eKoDataULonglong:
        if (m_nLength >= sizeof(unsigned long long))
            _kosprintf(szText, sizeof(szText), "%llu", _Scalar<unsigned long long>(m_eType, nullptr));
        break;
    // Example: bytes "ab\0cd" with length 5 give "ab"; bytes without a NUL give all of them.
    case eKoDataString:
        // Up to the first NUL, and never past the held bytes.
        m_strText.assign(reinterpret_cast<const char*>(m_pData),
                         strnlen(reinterpret_cast<const char*>(m_pData), m_nLength));
        return;
    case eKoDataBlock:
    {
        // Each byte becomes two lowercase hex digits, high nibble first: 0x3A gives "3a", so a
        // 3-byte block gives 6 characters.
        static const char s_szDigits[] = "0123456789abcdef";
        m_strText.resize(static_cast<size_t>(m_nLength) * 2);
        for (uint32_t i = 0; i < m_nLength; ++i)
        {
            m_strText[2 * i] = s_szDigits[m_pData[i] >> 4];
            m_strText[2 * i + 1] = s_szDigits[m_pData[i] & 0xF];
        }
        return;
    }
    // Char and Byte read the first byte with no length check; m_pData is set only while at least
    // one byte is held.
    case eKoDataChar:
        _kosprintf(szText, sizeof(szText), "%c", static_cast<char>(m_pData[0]));
        break;
    case eKoDataByte:
        _kosprintf(szText, sizeof(szText), "%d", m_pData[0]);
        break;
    // eKoDataNone, and any type number a record carried that is not listed, get empty text.
    default:
        break;
    }
    m_strText = szText;
}

// The text is cached until the bytes change. The size counts the NUL: an int 42 gives "42" and
// size 3. An empty text is rebuilt on each call and reported with size 1.
const char* CKoRobotDataValue::Convert2String(unsigned int* pnSize)
{
    // Without bytes the held text comes back as it is, with size 0.
    if (m_pData == nullptr)
    {
        if (pnSize != nullptr)
            *pnSize = 0;
        return m_strText.c_str();
    }
    if (m_strText.empty())
    {
        try
        {
            _MakeText();
        }
        catch (const std::bad_alloc&)
        {
            // No room for the text: none is given, as for a value without
            // bytes.
            m_strText.clear();
            if (pnSize != nullptr)
                *pnSize = 0;
            return m_strText.c_str();
        }
    }
    if (pnSize != nullptr)
        *pnSize = static_cast<unsigned int>(m_strText.size() + 1);
    return m_strText.c_str();
}

void CKoRobotDataValue::Copy(IKoRobotDataValue* pOther)
{
    // Only this class can be copied from; any other implementation, and copying onto itself, leave
    // the value unchanged, as does a failed allocation.
    CKoRobotDataValue* pSource = dynamic_cast<CKoRobotDataValue*>(pOther);
    if (pSource == nullptr || pSource == this)
        return;
    _CopyFrom(*pSource);
}

bool CKoRobotDataValue::_CopyFrom(const CKoRobotDataValue& source)
{
    // Both copies are made before anything changes, so a copy that cannot
    // be allocated leaves this value as it was.
    try
    {
        std::string strText = source.m_strText;
        std::vector<unsigned char> vecBuffer = source.m_vecBuffer;
        m_strText.swap(strText);
        m_vecBuffer.swap(vecBuffer);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    m_nLength = source.m_nLength;
    m_eType = source.m_eType;
    // m_pData points into this value's own vector, never at the source's bytes; a source without
    // bytes stays without.
    m_pData = source.m_pData != nullptr ? m_vecBuffer.data() : nullptr;
    return true;
}

// A fresh value comes from the pool and takes a copy of this one; when the copy cannot be
// allocated, the pooled value is let go through KoRefRelease.
IKoRobotDataValue* CKoRobotDataValue::Clone()
{
    CKoRobotDataValuePool* pPool = KoQueryDataValuePool();
    if (pPool == nullptr)
        return nullptr;
    IKoRobotDataValue* pValue = nullptr;
    if (pPool->QueryData(&pValue) != 0 || pValue == nullptr)
        return nullptr;
    // The pool makes only this class.
    if (!static_cast<CKoRobotDataValue*>(pValue)->_CopyFrom(*this))
        KoRefRelease(&pValue);
    return pValue;
}

void CKoRobotDataValue::ResetData(EKoRobotDataValueType eType, const void* pData, unsigned int nLength)
{
    // A null pointer means no bytes whatever nLength says, giving a typed value without bytes.
    if (pData == nullptr)
        nLength = 0;
    try
    {
        m_vecBuffer.resize(nLength);
    }
    catch (const std::bad_alloc&)
    {
        // Left empty and typeless, which the pool's query reports as a
        // failure instead of letting the exception reach the host.
        ClearResource();
        return;
    }
    if (nLength > 0)
    {
        std::memcpy(m_vecBuffer.data(), pData, nLength);
        m_pData = m_vecBuffer.data();
    }
    else
    {
        m_pData = nullptr;
    }
    m_eType = eType;
    m_nLength = nLength;
    // Dropped so that Convert2String rebuilds the text from the new bytes.
    m_strText.clear();
}

void CKoRobotDataValue::ResetData(EKoRobotDataValueType eType, IKoRobotMemDataStream* pStream)
{
    if (pStream == nullptr)
        return;

    // The stream's total sizes the buffer up front, zero-filled; the pieces are then copied in
    // order after it.
    const unsigned int nTotal = pStream->GetTotleLength();
    try
    {
        m_vecBuffer.assign(nTotal, 0);
    }
    catch (const std::bad_alloc&)
    {
        ClearResource();
        return;
    }
    if (nTotal > 0)
    {
        pStream->BeginReadData();
        unsigned int nFilled = 0;
        while (nFilled < nTotal)
        {
            unsigned int nPiece = 0;
            const unsigned char* pPiece = pStream->ReadData(nPiece);
            // A null, empty or oversized piece stops the copy. Example: total 10, 8 filled, a
            // piece of 4 is refused, bytes 8 and 9 stay zero and the length is still 10.
            if (pPiece == nullptr || nPiece > nTotal - nFilled)
                break;
            if (nPiece == 0)
                break;
            std::memcpy(m_vecBuffer.data() + nFilled, pPiece, nPiece);
            nFilled += nPiece;
        }
        pStream->EndReadData();
        m_pData = m_vecBuffer.data();
    }
    else
    {
        m_pData = nullptr;
    }
    m_eType = eType;
    m_nLength = static_cast<uint32_t>(m_vecBuffer.size());
    m_strText.clear();
}

bool CKoRobotDataValue::Serialize(IKoRobotArchive* pArchive)
{
    if (pArchive == nullptr)
        return false;
    // Loading reports whether the whole record came; storing always answers true.
    if (pArchive->IsLoading())
        return _Load(pArchive);
    _Store(pArchive);
    return true;
}

// Layout: 1 version byte, 4 type bytes, 4 count bytes, each as it lies in memory, then the bytes.
// A string "abcd" held as 5 bytes makes a 14-byte record.
void CKoRobotDataValue::_Store(IKoRobotArchive* pArchive)
{
    const uint8_t byVersion = m_byVersion;
    const uint32_t nType = m_eType;
    const uint32_t nCount = static_cast<uint32_t>(m_vecBuffer.size());
    pArchive->Write(&byVersion, 1);
    pArchive->Write(&nType, 4);
    pArchive->Write(&nCount, 4);
    if (nCount > 0)
        pArchive->Write(m_vecBuffer.data(), nCount);
}

bool CKoRobotDataValue::_Load(IKoRobotArchive* pArchive)
{
    uint8_t byVersion = 0;
    // A record that fails here leaves the value untouched; only after all three header fields are
    // read does anything change.
    if (pArchive->Read(&byVersion, 1) != 1 || byVersion == 0 || byVersion > m_byVersion)
        return false;
    uint32_t nType = 0;
    if (pArchive->Read(&nType, 4) != 4)
        return false;
    // A record cut before its count is refused as a whole, not taken for a
    // value without bytes.
    int32_t nCount = 0;
    if (pArchive->Read(&nCount, 4) != 4)
        return false;

    m_eType = static_cast<EKoRobotDataValueType>(nType);
    m_strText.clear();
    // The count is read as signed: 0, or a stored count with its high bit set, gives a value of
    // the new type with no bytes, and success.
    if (nCount <= 0)
    {
        std::vector<unsigned char>().swap(m_vecBuffer);
        m_pData = nullptr;
        m_nLength = 0;
        return true;
    }

    // Piece by piece, so the buffer grows only as far as the archive
    // delivers; a short record keeps the bytes that came and fails.
    const uint32_t nWanted = static_cast<uint32_t>(nCount);
    m_vecBuffer.clear();
    uint32_t nGot = 0;
    bool bComplete = true;
    while (nGot < nWanted)
    {
        // Example: a count of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB; a record cut inside the
        // second piece grows the buffer to at most 2 MiB.
        const uint32_t nPiece = nWanted - nGot < KO_VALUE_LOAD_PIECE ? nWanted - nGot : KO_VALUE_LOAD_PIECE;
        m_vecBuffer.resize(static_cast<size_t>(nGot) + nPiece);
        const long long nRead = pArchive->Read(m_vecBuffer.data() + nGot, nPiece);
        // A short positive read counts the bytes it gave; a zero or negative read counts none, and
        // both end the loop.
        if (nRead > 0)
            nGot += static_cast<uint32_t>(nRead < nPiece ? nRead : nPiece);
        if (nRead != static_cast<long long>(nPiece))
        {
            bComplete = false;
            break;
        }
    }
    // Drops the tail of the last piece that never arrived, so the length is exactly the bytes
    // read.
    m_vecBuffer.resize(nGot);
    m_nLength = nGot;
    m_pData = nGot > 0 ? m_vecBuffer.data() : nullptr;
    return bComplete;
}

namespace
{

// Shared by the creators below: a null out pointer or no pool gives -1; otherwise the pool query's
// own code is returned.
template <typename F>
int _Create(IKoRobotDataValue** ppValue, F query)
{
    CKoRobotDataValuePool* pPool = KoQueryDataValuePool();
    if (pPool == nullptr || ppValue == nullptr)
        return -1;
    return query(pPool);
}

} // namespace

int KoCreateRobotBoolData(bool bValue, IKoRobotDataValue** ppValue)
{
    return _Create(ppValue, [&](CKoRobotDataValuePool* p) { return p->QueryBoolData(bValue, ppValue); });
}

int KoCreateRobotCharData(char chValue, IKoRobotDataValue** ppValue)
{
    return _Create(ppValue, [&](CKoRobotDataValuePool* p) { return p->QueryCharData(chValue, ppValue); });
}

int KoCreateRobotByteData(unsigned short nValue, IKoRobotDataValue** ppValue)
{
    // Only the low byte is kept: 0x1234 is stored as 0x34.
    const unsigned char byValue = static_cast<unsigned char>(nValue & 0xFF);
    return _Create(ppValue, [&](CKoRobotDataValuePool* p) { return p->QueryByteData(byValue, ppValue); });
}

int KoCreateRobotShortData(short nValue, IKoRobotDataValue** ppValue)
{
    return _Create(ppValue, [&](CKoRobotDataValuePool* p) { return p->QueryShortData(nValue, ppValue); });
}

int KoCreateRobotUShortData(unsigned short nValue, IKoRobotDataValue** ppValue)
{
    return _Create(ppValue, [&](CKoRobotDataValuePool* p) { return p->QueryUShortData(nValue, ppValue); });
}

int KoCreateRobotIntData(int nValue, IKoRobotDataValue** ppValue)
{
    return _Create(ppValue, [&](CKoRobotDataValuePool* p) { return p->QueryIntData(nValue, ppValue); });
}

int KoCreateRobotUintData(unsigned int nValue, IKoRobotDataValue** ppValue)
{
    return _Create(ppValue, [&](CKoRobotDataValuePool* p) { return p->QueryUintData(nValue, ppValue); });
}

int KoCreateRobotFloatData(float fValue, IKoRobotDataValue** ppValue)
{
    return _Create(ppValue, [&](CKoRobotDataValuePool* p) { return p->QueryFloatData(fValue, ppValue); });
}

int KoCreateRobotDoubleData(double dValue, IKoRobotDataValue** ppValue)
{
    return _Create(ppValue, [&](CKoRobotDataValuePool* p) { return p->QueryDoubleData(dValue, ppValue); });
}

int KoCreateRobotLonglongData(long long nValue, IKoRobotDataValue** ppValue)
{
    return _Create(ppValue, [&](CKoRobotDataValuePool* p) { return p->QueryLonglongData(nValue, ppValue); });
}

int KoCreateRobotULonglongData(unsigned long long nValue, IKoRobotDataValue** ppValue)
{
    return _Create(ppValue, [&](CKoRobotDataValuePool* p) { return p->QueryULonglongData(nValue, ppValue); });
}

int KoCreateRobotStringData(const char* szValue, IKoRobotDataValue** ppValue)
{
    // A null text is refused with -1 before the pool is asked.
    if (szValue == nullptr)
        return -1;
    return _Create(ppValue, [&](CKoRobotDataValuePool* p) { return p->QueryStringData(szValue, ppValue); });
}

int KoCreateRobotBlockData(const void* pData, unsigned int nCount, IKoRobotDataValue** ppValue)
{
    return _Create(ppValue, [&](CKoRobotDataValuePool* p) { return p->QueryBlockData(pData, nCount, ppValue); });
}

int KoCreateRobotBlockData(IKoRobotMemDataStream* pStream, IKoRobotDataValue** ppValue)
{
    return _Create(ppValue, [&](CKoRobotDataValuePool* p) { return p->QueryBlockData(pStream, ppValue); });
}
