#pragma once

#include "IKoRobotFile.h"
#include "IKoUnknown.h"
#include "KoRobotKernelDefine.h"
#include "KoRobotObject.h"

// Writes and reads raw bytes, counted strings and object references on an
// attached file. Every integer is little-endian, without alignment; there is
// no magic, version or overall length: a reader must know what was written.
//
// Objects are written in full the first time and by index afterwards. A
// loader resolves indexes through the map header, so whoever stores objects
// arranges for the header to reach ReadMapHeader before the objects.
class IKoRobotArchive : public IKoUnknown
{
public:
    virtual ~IKoRobotArchive() {}
    virtual bool Attach(IKoRobotFile* pFile, bool bStoring) = 0;
    virtual bool IsStoring() = 0;
    virtual bool IsLoading() = 0;
    virtual bool Write(const void* pData, long long nLength) = 0;
    // The file's answer: bytes read (possibly fewer than asked), or -1.
    virtual long long Read(void* pData, long long nLength) = 0;
    virtual bool WriteString(const char* szText) = 0;
    // The text with its terminating NUL; nLength counts that NUL. Null with
    // error 0 for the empty text, null with error -1 on failure. The text is
    // overwritten by the next call.
    virtual const char* ReadString(int& nLength, int* pError) = 0;
    virtual bool WriteObject(CKoRobotObject* pObject) = 0;
    // One reference for a counted object on success.
    virtual bool ReadObject(CKoRobotObject** ppObject) = 0;
    virtual bool WriteMapHeader() = 0;
    virtual bool ReadMapHeader() = 0;
    virtual void Flush() = 0;
    virtual void Detach() = 0;
};

KO_ROBOT_KERNEL_API bool KoCreateRobotArchive(IKoRobotArchive** ppArchive);
