#pragma once

#include "IKoUnknown.h"
#include "KoRobotKernelDefine.h"

// One byte-stream interface over a disk file or memory, so that an archive
// stores to either the same way.
class IKoRobotFile : public IKoUnknown
{
public:
    enum EKoSeekDirect
    {
        eKoSeekBegin = 0,
        eKoSeekCurrent = 1,
        eKoSeekEnd = 2,
    };

    virtual ~IKoRobotFile() {}
    virtual bool Open(const char* szPath, bool bWrite) = 0;
    // Bytes read, or -1 when the file cannot be read (negative counts included).
    virtual long long Read(void* pBuffer, long long nCount) = 0;
    virtual bool Write(const void* pBuffer, long long nCount) = 0;
    // 0 success, -1 not usable or a target before the start, -2 beyond the
    // caller's buffer (memory file).
    virtual long long Seek(long long nOffset, EKoSeekDirect eOrigin) = 0;
    virtual long long GetPos() = 0;
    virtual void Flush() = 0;
    virtual bool Close() = 0;
    virtual long long GetTotleLen() = 0;
};

// A file in memory: over a buffer the caller owns, or growing in chunks of a
// chosen size and handing its whole content out at the end.
class IKoRobotMemFile : public IKoRobotFile
{
public:
    virtual ~IKoRobotMemFile() {}
    virtual bool OpenMemFile(unsigned char* pBuffer, long long nLength, bool bWrite) = 0;
    virtual bool OpenWriteFile(long long nChunkSize) = 0;
    // Copies up to nLength bytes of the content from its start; nLength then
    // holds the content length. A null pOut only asks for that length.
    virtual bool GetMemData(char* pOut, long long& nLength) = 0;
};

KO_ROBOT_KERNEL_API bool KoCreateRobotFile(IKoRobotFile** ppFile);
KO_ROBOT_KERNEL_API bool KoCreateRobotMemFile(IKoRobotMemFile** ppFile);
