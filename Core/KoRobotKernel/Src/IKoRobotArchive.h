#pragma once

#include "IKoUnknown.h"

class IKoRobotFile;
class CKoRobotObject;

// Reader and writer of raw bytes, counted strings and object references on
// an attached file.
class IKoRobotArchive : public IKoUnknown
{
public:
    virtual ~IKoRobotArchive() {}
    virtual bool Attach(IKoRobotFile* pFile, bool bStoring) = 0;
    virtual bool IsStoring() = 0;
    virtual bool IsLoading() = 0;
    virtual bool Write(const void* pData, long long nLength) = 0;
    virtual long long Read(void* pData, long long nLength) = 0;
    virtual bool WriteString(const char* szText) = 0;
    virtual const char* ReadString(int& nLength, int* pnError) = 0;
    virtual bool WriteObject(CKoRobotObject* pObject) = 0;
    virtual bool ReadObject(CKoRobotObject** ppObject) = 0;
    virtual bool WriteMapHeader() = 0;
    virtual bool ReadMapHeader() = 0;
    virtual void Flush() = 0;
    virtual void Detach() = 0;
};
