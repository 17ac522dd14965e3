/*
 * Declares a raw-byte disk file that owns one std::fstream; copying is deleted so only one object
 * closes that stream.
 */
#pragma once

#include <fstream>

#include "IKoRobotFile.h"

// A disk file of raw bytes; reading and writing share one file position.
class CKoRobotFile : public IKoRobotFile
{
public:
    CKoRobotFile();
    ~CKoRobotFile() override;

    bool Open(const char* szPath, bool bWrite) override;
    long long Read(void* pBuffer, long long nCount) override;
    bool Write(const void* pBuffer, long long nCount) override;
    long long Seek(long long nOffset, EKoSeekDirect eOrigin) override;
    long long GetPos() override;
    void Flush() override;
    bool Close() override;
    long long GetTotleLen() override;

private:
    CKoRobotFile(const CKoRobotFile&) = delete;
    CKoRobotFile& operator=(const CKoRobotFile&) = delete;

    bool _IsUsable() const;
    long long _Tell();
    bool _SeekTo(long long nPos);

    std::fstream m_file;
    // Set true by the constructor and read by _Tell and _SeekTo to choose the put position over
    // the get position.
    bool m_bPutSide;
};
