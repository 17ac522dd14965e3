/*
 * Serializes fixed-size little-endian integers, counted strings and object graphs to an attached
 * file and back. While storing, WriteObject gives each distinct object address an index in an
 * object table and each class text an index in a class table, writes an object's body on its first
 * occurrence and a back-reference after that, and WriteMapHeader writes both tables. While
 * loading, ReadMapHeader must run before ReadObject, because ReadObject resolves every index
 * against the tables the header filled, creates objects from class texts and remembers each one so
 * that back-references return the same object. A depth counter bounds nesting in both directions,
 * and the objects made by a failed load are forgotten.
 */
#include "KoRobotArchive.h"

#include <cstring>
#include <new>

namespace
{

// Long texts are read in pieces of this size, so that the buffer grows only
// as bytes actually arrive: a length field can promise more than the file
// holds without making the archive allocate it.
const size_t g_nReadPiece = 0x10000;

// Restores the nesting depth on every way out of a nested call.
class CKoDepthGuard
{
public:
    explicit CKoDepthGuard(unsigned int& nDepth) : m_nDepth(nDepth) { ++m_nDepth; }
    ~CKoDepthGuard() { --m_nDepth; }

private:
    unsigned int& m_nDepth;
};

} // namespace

bool KoCreateRobotArchive(IKoRobotArchive** ppArchive)
{
    return CKoRobotArchive::CreateInstance(ppArchive);
}

bool CKoRobotArchive::CreateInstance(IKoRobotArchive** ppArchive)
{
    if (ppArchive == nullptr)
        return false;
    *ppArchive = KO_NEW CKoRobotArchive();
    return *ppArchive != nullptr;
}

CKoRobotArchive::CKoRobotArchive() : m_pFile(nullptr), m_bStoring(false), m_nDepth(0)
{
}

CKoRobotArchive::~CKoRobotArchive()
{
    Detach();
    // Drops the one reference _Keep took on each counted object this archive created; an object
    // survives only if its caller still holds a reference.
    for (IKoUnknown* pObject : m_loaded)
        pObject->Release();
}

bool CKoRobotArchive::Attach(IKoRobotFile* pFile, bool bStoring)
{
    // A second Attach is refused until Detach releases the current file; the archive holds its own
    // reference on the file until then.
    if (pFile == nullptr || m_pFile != nullptr)
        return false;
    pFile->AddRef();
    m_pFile = pFile;
    m_bStoring = bStoring;
    return true;
}

bool CKoRobotArchive::IsStoring()
{
    // IsStoring and IsLoading are both false while no file is attached.
    return m_pFile != nullptr && m_bStoring;
}

bool CKoRobotArchive::IsLoading()
{
    return m_pFile != nullptr && !m_bStoring;
}

bool CKoRobotArchive::Write(const void* pData, long long nLength)
{
    if (m_pFile == nullptr)
        return false;
    return m_pFile->Write(pData, nLength);
}

long long CKoRobotArchive::Read(void* pData, long long nLength)
{
    // A detached read reports -1, which never equals a requested length, so every _ReadExact
    // fails.
    if (m_pFile == nullptr)
        return -1;
    return m_pFile->Read(pData, nLength);
}

void CKoRobotArchive::Flush()
{
    if (m_pFile != nullptr)
        m_pFile->Flush();
}

void CKoRobotArchive::Detach()
{
    KoRefRelease(&m_pFile);
}

bool CKoRobotArchive::_WriteU8(uint8_t nValue)
{
    return Write(&nValue, 1);
}

bool CKoRobotArchive::_WriteU16(uint16_t nValue)
{
    // The low byte goes first: 0x1234 is written as 34 12.
    const unsigned char by[2] = {static_cast<unsigned char>(nValue), static_cast<unsigned char>(nValue >> 8)};
    return Write(by, 2);
}

bool CKoRobotArchive::_WriteU32(uint32_t nValue)
{
    unsigned char by[4];
    for (int i = 0; i < 4; ++i)
        by[i] = static_cast<unsigned char>(nValue >> (8 * i));
    return Write(by, 4);
}

bool CKoRobotArchive::_WriteU64(uint64_t nValue)
{
    unsigned char by[8];
    for (int i = 0; i < 8; ++i)
        by[i] = static_cast<unsigned char>(nValue >> (8 * i));
    return Write(by, 8);
}

bool CKoRobotArchive::_ReadExact(void* pData, size_t nLength)
{
    if (nLength == 0)
        return true;
    // A field that arrives short is a truncated archive, not a smaller value.
    return Read(pData, static_cast<long long>(nLength)) == static_cast<long long>(nLength);
}

bool CKoRobotArchive::_ReadU8(uint8_t& nValue)
{
    return _ReadExact(&nValue, 1);
}

bool CKoRobotArchive::_ReadU16(uint16_t& nValue)
{
    unsigned char by[2];
    if (!_ReadExact(by, 2))
        return false;
    nValue = static_cast<uint16_t>(by[0] | (by[1] << 8));
    return true;
}

bool CKoRobotArchive::_ReadU32(uint32_t& nValue)
{
    unsigned char by[4];
    if (!_ReadExact(by, 4))
        return false;
    nValue = 0;
    // The value is built from the last byte down, so bytes 78 56 34 12 give 0x12345678, which
    // matches _WriteU32's order.
    for (int i = 3; i >= 0; --i)
        nValue = (nValue << 8) | by[i];
    return true;
}

bool CKoRobotArchive::_ReadU64(uint64_t& nValue)
{
    unsigned char by[8];
    if (!_ReadExact(by, 8))
        return false;
    nValue = 0;
    for (int i = 7; i >= 0; --i)
        nValue = (nValue << 8) | by[i];
    return true;
}

bool CKoRobotArchive::_ReadInto(std::vector<char>& buffer, size_t nLength)
{
    try
    {
        buffer.clear();
        size_t nDone = 0;
        while (nDone < nLength)
        {
            // For example, 163,840 bytes are read as 65,536, 65,536 and 32,768, and the vector
            // grows by each piece only after the previous piece arrived in full.
            const size_t nPiece = nLength - nDone < g_nReadPiece ? nLength - nDone : g_nReadPiece;
            buffer.resize(nDone + nPiece);
            if (!_ReadExact(buffer.data() + nDone, nPiece))
                return false;
            nDone += nPiece;
        }
        // Terminated whatever the file held in its last byte.
        buffer.push_back('\0');
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    return true;
}

bool CKoRobotArchive::WriteString(const char* szText)
{
    if (szText == nullptr)
        return false;
    const size_t nText = std::strlen(szText);
    // A reader refuses longer texts, so none is written.
    if (nText >= KO_MAX_STRING)
        return false;
    // The written length counts the NUL, so "abc" is written as the length 4 followed by a, b, c
    // and NUL; an empty text writes only a 0 length and no bytes.
    const uint32_t nWriteLen = nText == 0 ? 0 : static_cast<uint32_t>(nText + 1);
    if (!_WriteU32(nWriteLen))
        return false;
    if (nWriteLen == 0)
        return true;
    return Write(szText, nWriteLen);
}

const char* CKoRobotArchive::ReadString(int& nLength, int* pError)
{
    // The error starts at -1 so that every early return reports failure; only an empty text and a
    // complete read set it to 0.
    if (pError != nullptr)
        *pError = -1;
    uint32_t nReadLen = 0;
    if (!_ReadU32(nReadLen))
    {
        nLength = 0;
        return nullptr;
    }
    // A zero length is an empty text and comes back as null with no error, so callers can tell it
    // from a failure only through pError.
    if (nReadLen == 0)
    {
        nLength = 0;
        if (pError != nullptr)
            *pError = 0;
        return nullptr;
    }
    if (nReadLen > KO_MAX_STRING || !_ReadInto(m_readBuffer, nReadLen))
    {
        nLength = 0;
        return nullptr;
    }
    // nLength is the stored count, which includes the writer's NUL. The pointer stays valid only
    // until the next ReadString refills m_readBuffer.
    nLength = static_cast<int>(nReadLen);
    if (pError != nullptr)
        *pError = 0;
    return m_readBuffer.data();
}

unsigned short CKoRobotArchive::_GetPtrIndex(uint64_t llAddress)
{
    auto it = m_ptrIndex.find(llAddress);
    return it == m_ptrIndex.end() ? KO_NO_INDEX : it->second;
}

unsigned short CKoRobotArchive::_GetClassIndex(const char* szGUID)
{
    auto it = m_classIndex.find(szGUID);
    return it == m_classIndex.end() ? KO_NO_INDEX : it->second;
}

const char* CKoRobotArchive::_GetClassName(unsigned short shIndex)
{
    if (shIndex >= m_classTable.size())
        return "";
    return m_classTable[shIndex].c_str();
}

bool CKoRobotArchive::_GetObjFromPtrIndex(unsigned short shIndex, _SKoObjEntry** ppEntry)
{
    if (shIndex >= m_objectTable.size())
        return false;
    *ppEntry = &m_objectTable[shIndex];
    return true;
}

bool CKoRobotArchive::_AppendClass(const std::string& text, unsigned short& shIndex)
{
    // Indices run from 0 to 0xFFFE, so a table that already holds 65,535 entries takes no more.
    if (m_classTable.size() >= KO_NO_INDEX)
        return false;
    try
    {
        m_classTable.push_back(text);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    shIndex = static_cast<unsigned short>(m_classTable.size() - 1);
    try
    {
        // The first entry of a text stays the one the writer uses.
        m_classIndex.emplace(text, shIndex);
    }
    catch (const std::bad_alloc&)
    {
        // The table entry is rolled back so that the class table never holds an entry the lookup
        // lacks.
        m_classTable.pop_back();
        return false;
    }
    return true;
}

bool CKoRobotArchive::WriteObject(CKoRobotObject* pObject)
{
    // A null object still writes a 0 marker before failing, so a reader meets the same marker and
    // fails at the same point.
    if (!_WriteU8(pObject != nullptr ? 1 : 0) || pObject == nullptr)
        return false;
    // An object graph nested deeper than a reader accepts is refused here.
    if (m_nDepth >= KO_MAX_DEPTH)
        return false;

    // The object's address is its identity for this write: writing the same pointer again finds it
    // in m_ptrIndex.
    const uint64_t llAddress = reinterpret_cast<uintptr_t>(pObject);
    unsigned short shPtrIdx = _GetPtrIndex(llAddress);
    const bool bNew = shPtrIdx == KO_NO_INDEX;
    if (bNew)
    {
        const SKoRuntimeClass* pClass = pObject->GetRuntimeClass();
        if (pClass == nullptr || pClass->szGUID == nullptr || m_objectTable.size() >= KO_NO_INDEX)
            return false;
        // A reader refuses longer class texts, so none is written.
        if (std::strlen(pClass->szGUID) > KO_MAX_CLASS_TEXT)
            return false;
        // On the wire this is a has-object byte, a new-object byte, then a u16 index: the first
        // write of object 0 is 01 01 00 00 followed by its body, and a later write is 01 00 00 00.
        if (!_WriteU8(1))
            return false;
        unsigned short shClassIdx = _GetClassIndex(pClass->szGUID);
        if (shClassIdx == KO_NO_INDEX && !_AppendClass(pClass->szGUID, shClassIdx))
            return false;
        shPtrIdx = static_cast<unsigned short>(m_objectTable.size());
        try
        {
            m_objectTable.push_back({llAddress, shClassIdx, nullptr});
            m_ptrIndex.emplace(llAddress, shPtrIdx);
        }
        catch (const std::bad_alloc&)
        {
            // The vector push may have succeeded before the map insert threw; removing the entry
            // keeps the table and its lookup matched.
            if (m_objectTable.size() > shPtrIdx)
                m_objectTable.pop_back();
            return false;
        }
    }
    else if (!_WriteU8(0))
    {
        return false;
    }

    if (!_WriteU16(shPtrIdx))
        return false;
    // A back-reference carries no body.
    if (!bNew)
        return true;

    IKoRobotSerialize* pSerialize = dynamic_cast<IKoRobotSerialize*>(pObject);
    if (pSerialize == nullptr)
        return false;
    CKoDepthGuard depth(m_nDepth);
    return pSerialize->Serialize(this);
}

bool CKoRobotArchive::_Keep(CKoRobotObject* pObject)
{
    IKoUnknown* pCounted = dynamic_cast<IKoUnknown*>(pObject);
    if (pCounted == nullptr)
        return true;
    try
    {
        m_loaded.push_back(pCounted);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    pCounted->AddRef();
    return true;
}

bool CKoRobotArchive::ReadObject(CKoRobotObject** ppObject)
{
    if (ppObject == nullptr)
        return false;
    uint8_t byHasObject = 0;
    // This is the marker WriteObject writes; 0 means null and is returned as failure with
    // *ppObject untouched.
    if (!_ReadU8(byHasObject) || byHasObject == 0)
        return false;
    uint8_t byNewObj = 0;
    uint16_t shPtrIdx = 0;
    _SKoObjEntry* pEntry = nullptr;
    // The index is checked against the table that ReadMapHeader filled, and an index beyond it
    // fails.
    if (!_ReadU8(byNewObj) || !_ReadU16(shPtrIdx) || !_GetObjFromPtrIndex(shPtrIdx, &pEntry))
        return false;

    if (byNewObj == 0)
    {
        // Only an object this load created can be handed out again.
        CKoRobotObject* pObject = pEntry->pLoaded;
        *ppObject = pObject;
        if (pObject == nullptr)
            return false;
        IKoUnknown* pCounted = dynamic_cast<IKoUnknown*>(pObject);
        // The caller receives its own reference, in addition to the one _Keep holds.
        if (pCounted != nullptr)
            pCounted->AddRef();
        return true;
    }

    *ppObject = nullptr;
    // The depth limit is checked before any object is created.
    if (m_nDepth >= KO_MAX_DEPTH)
        return false;
    const std::string className = _GetClassName(pEntry->shClassIdx);
    CKoRobotObject* pObject = CKoRobotObject::CreateObjectFromGUID(className.c_str());
    if (pObject == nullptr)
        return false;
    IKoRobotSerialize* pSerialize = dynamic_cast<IKoRobotSerialize*>(pObject);
    // Loads that nested calls complete from here on are recorded above this mark, so a failure can
    // undo exactly those loads.
    const size_t nMark = m_loadedIndexes.size();
    bool bLoaded = false;
    if (pSerialize != nullptr)
    {
        CKoDepthGuard depth(m_nDepth);
        bLoaded = pSerialize->Serialize(this);
    }
    // The nested loads may have grown the table: find the entry again.
    bool bRecorded = false;
    if (bLoaded && _GetObjFromPtrIndex(shPtrIdx, &pEntry))
    {
        try
        {
            m_loadedIndexes.push_back(shPtrIdx);
            bRecorded = true;
        }
        catch (const std::bad_alloc&)
        {
        }
    }
    if (!bRecorded || !_Keep(pObject))
    {
        // What this body made may have gone with it (an owner frees its
        // parts): none of it is handed out again.
        _ForgetLoadedSince(nMark);
        delete pObject;
        return false;
    }
    const uint64_t llAddress = reinterpret_cast<uintptr_t>(pObject);
    // From here a later back-reference to this index returns this object, and the object's new
    // address becomes its key in m_ptrIndex.
    pEntry->llPtr = llAddress;
    pEntry->pLoaded = pObject;
    try
    {
        m_ptrIndex.emplace(llAddress, shPtrIdx);
    }
    catch (const std::bad_alloc&)
    {
        // Only the writer's lookup misses it; the load itself stands.
    }
    *ppObject = pObject;
    return true;
}

void CKoRobotArchive::_ForgetLoadedSince(size_t nMark)
{
    while (m_loadedIndexes.size() > nMark)
    {
        _SKoObjEntry& entry = m_objectTable[m_loadedIndexes.back()];
        m_loadedIndexes.pop_back();
        auto it = m_ptrIndex.find(entry.llPtr);
        // The key is erased only while it still maps to this entry, because a deleted object's
        // address may now belong to an object that another entry records.
        if (entry.pLoaded != nullptr && it != m_ptrIndex.end() && &m_objectTable[it->second] == &entry)
            m_ptrIndex.erase(it);
        entry.pLoaded = nullptr;
    }
}

bool CKoRobotArchive::_WriteString(const std::string& text)
{
    // Class texts carry no NUL: a u32 byte count, then the bytes.
    return _WriteU32(static_cast<uint32_t>(text.size())) &&
           Write(text.data(), static_cast<long long>(text.size()));
}

bool CKoRobotArchive::_ReadString(std::string& text)
{
    uint32_t nLength = 0;
    if (!_ReadU32(nLength) || nLength > KO_MAX_CLASS_TEXT)
        return false;
    // The stack buffer has the largest accepted size, and the length check above keeps nLength
    // within it.
    char buffer[KO_MAX_CLASS_TEXT];
    if (!_ReadExact(buffer, nLength))
        return false;
    try
    {
        text.assign(buffer, nLength);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    return true;
}

bool CKoRobotArchive::WriteMapHeader()
{
    // The counts fit in 16 bits because both tables stop below 0xFFFF entries.
    if (!_WriteU16(static_cast<uint16_t>(m_classTable.size())))
        return false;
    for (const std::string& text : m_classTable)
    {
        if (!_WriteString(text))
            return false;
    }
    if (!_WriteU16(static_cast<uint16_t>(m_objectTable.size())))
        return false;
    for (const _SKoObjEntry& entry : m_objectTable)
    {
        // Each object is written as its 8-byte address followed by its 2-byte class index.
        if (!_WriteU64(entry.llPtr) || !_WriteU16(entry.shClassIdx))
            return false;
    }
    return true;
}

bool CKoRobotArchive::ReadMapHeader()
{
    uint16_t nClassCount = 0;
    if (!_ReadU16(nClassCount))
        return false;
    for (uint16_t i = 0; i < nClassCount; ++i)
    {
        std::string text;
        unsigned short shIndex = 0;
        // Duplicate class texts in a header each take a table slot, but the lookup keeps the first
        // index.
        if (!_ReadString(text) || !_AppendClass(text, shIndex))
            return false;
    }
    uint16_t nPtrCount = 0;
    if (!_ReadU16(nPtrCount))
        return false;
    for (uint16_t i = 0; i < nPtrCount; ++i)
    {
        uint64_t llPtr = 0;
        uint16_t shClassIdx = 0;
        if (m_objectTable.size() >= KO_NO_INDEX || !_ReadU64(llPtr) || !_ReadU16(shClassIdx))
            return false;
        try
        {
            // Entries start with no loaded object, and the writer's addresses read here are not
            // added to m_ptrIndex.
            m_objectTable.push_back({llPtr, shClassIdx, nullptr});
        }
        catch (const std::bad_alloc&)
        {
            return false;
        }
    }
    return true;
}
