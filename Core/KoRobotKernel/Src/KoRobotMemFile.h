/*
 * Declares the two-mode in-memory file: a caller's fixed buffer, or a growing run of chunks the
 * file owns.
 */
#pragma once

#include <cstddef>
#include <vector>

#include "IKoRobotFile.h"

class CKoRobotMemFile : public IKoRobotMemFile
{
public:
    CKoRobotMemFile();
    ~CKoRobotMemFile() override;

    bool Open(const char* szPath, bool bWrite) override;
    long long Read(void* pBuffer, long long nCount) override;
    bool Write(const void* pBuffer, long long nCount) override;
    long long Seek(long long nOffset, EKoSeekDirect eOrigin) override;
    long long GetPos() override;
    void Flush() override;
    bool Close() override;
    long long GetTotleLen() override;

    bool OpenMemFile(unsigned char* pBuffer, long long nLength, bool bWrite) override;
    bool OpenWriteFile(long long nChunkSize) override;
    bool GetMemData(char* pOut, long long& nLength) override;

private:
    struct _SKoMemPart
    {
        // Chunk storage, zero-filled on creation, so bytes that a seek skips over hold zero.
        explicit _SKoMemPart(long long nSize) : data(static_cast<size_t>(nSize), 0) {}
        std::vector<unsigned char> data;
    };

    CKoRobotMemFile(const CKoRobotMemFile&) = delete;
    CKoRobotMemFile& operator=(const CKoRobotMemFile&) = delete;

    long long _Position() const;
    bool _AppendTail();
    void _FreeChunks();
    unsigned char* _ChunkStart(int nIndex);

    bool m_bOpen;
    unsigned char* m_pBuffer;
    long long m_nBufferLength;
    bool m_bWrite;
    // Zero in buffer mode; the size of every chunk in chunked mode.
    long long m_nChunkSize;
    // Highest position a read or write has reached; Seek alone does not raise it.
    long long m_nLength;
    // Chunks before the tail in file order; a vector, so that a seek finds
    // chunk n without walking.
    std::vector<_SKoMemPart*> m_chunks;
    // The chunk at index m_chunks.size(), the last in file order.
    _SKoMemPart* m_pTail;
    int m_nChunkIndex;
    unsigned char* m_pCursor;
    // Bytes from the cursor to the end of its buffer or chunk.
    long long m_nRemaining;
};
