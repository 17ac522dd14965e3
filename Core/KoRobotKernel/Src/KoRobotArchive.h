#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "IKoRobotArchive.h"

class CKoRobotArchive : public IKoRobotArchive
{
public:
    static bool CreateInstance(IKoRobotArchive** ppArchive);

    ~CKoRobotArchive() override;

    bool Attach(IKoRobotFile* pFile, bool bStoring) override;
    bool IsStoring() override;
    bool IsLoading() override;
    bool Write(const void* pData, long long nLength) override;
    long long Read(void* pData, long long nLength) override;
    bool WriteString(const char* szText) override;
    const char* ReadString(int& nLength, int* pError) override;
    bool WriteObject(CKoRobotObject* pObject) override;
    bool ReadObject(CKoRobotObject** ppObject) override;
    bool WriteMapHeader() override;
    bool ReadMapHeader() override;
    void Flush() override;
    void Detach() override;

    // Index 0xFFFF marks an absent entry, so a table holds at most 65,535.
    static const unsigned short KO_NO_INDEX = 0xFFFF;
    // Longest counted string accepted, its NUL included.
    static const unsigned int KO_MAX_STRING = 0x10000000;
    // Longest class text accepted in a map header.
    static const unsigned int KO_MAX_CLASS_TEXT = 4096;
    // Deepest nesting of objects inside objects, while writing or reading.
    static const unsigned int KO_MAX_DEPTH = 256;

private:
    struct _SKoObjEntry
    {
        uint64_t llPtr;
        unsigned short shClassIdx;
        // The object this load created for the entry; the writer's address
        // in llPtr is only an identity and never handed out.
        CKoRobotObject* pLoaded;
    };

    CKoRobotArchive();
    CKoRobotArchive(const CKoRobotArchive&) = delete;
    CKoRobotArchive& operator=(const CKoRobotArchive&) = delete;

    unsigned short _GetPtrIndex(uint64_t llAddress);
    unsigned short _GetClassIndex(const char* szGUID);
    const char* _GetClassName(unsigned short shIndex);
    bool _GetObjFromPtrIndex(unsigned short shIndex, _SKoObjEntry** ppEntry);
    bool _WriteString(const std::string& text);
    bool _ReadString(std::string& text);

    bool _WriteU8(uint8_t nValue);
    bool _WriteU16(uint16_t nValue);
    bool _WriteU32(uint32_t nValue);
    bool _WriteU64(uint64_t nValue);
    bool _ReadExact(void* pData, size_t nLength);
    bool _ReadU8(uint8_t& nValue);
    bool _ReadU16(uint16_t& nValue);
    bool _ReadU32(uint32_t& nValue);
    bool _ReadU64(uint64_t& nValue);
    bool _ReadInto(std::vector<char>& buffer, size_t nLength);
    bool _AppendClass(const std::string& text, unsigned short& shIndex);
    bool _Keep(CKoRobotObject* pObject);
    void _ForgetLoadedSince(size_t nMark);

    IKoRobotFile* m_pFile;
    bool m_bStoring;
    std::vector<char> m_readBuffer;
    std::vector<std::string> m_classTable;
    std::vector<_SKoObjEntry> m_objectTable;
    // Lookups for the writer, so that large graphs do not search the tables.
    std::unordered_map<uint64_t, unsigned short> m_ptrIndex;
    std::unordered_map<std::string, unsigned short> m_classIndex;
    // One reference on every counted object this archive created, so that a
    // later reference to it never hands out an object its caller has freed.
    std::vector<IKoUnknown*> m_loaded;
    // Object-table positions in the order their loads completed, so that a
    // failed outer load can forget the objects made inside it.
    std::vector<unsigned short> m_loadedIndexes;
    unsigned int m_nDepth;
};
