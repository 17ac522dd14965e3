/*
 * Implements an in-memory file with two modes. OpenMemFile works over a caller's buffer of fixed
 * length, for reading or for writing. OpenWriteFile writes into a growing run of equal,
 * zero-filled chunks that the file owns, with the last one held apart as the tail. A chunk size of
 * zero marks the buffer mode, and each method that moves data branches on it. m_nLength records
 * the highest position reached, and GetMemData copies up to that many bytes out.
 */
#include "KoRobotMemFile.h"

#include <climits>
#include <cstring>
#include <exception>

#include "KoRobotFileOffset.h"

bool KoCreateRobotMemFile(IKoRobotMemFile** ppFile)
{
    if (ppFile == nullptr)
        return false;
    *ppFile = KO_NEW CKoRobotMemFile();
    return *ppFile != nullptr;
}

CKoRobotMemFile::CKoRobotMemFile()
    : m_bOpen(false)
    , m_pBuffer(nullptr)
    , m_nBufferLength(0)
    , m_bWrite(true)
    , m_nChunkSize(0)
    , m_nLength(0)
    , m_pTail(nullptr)
    , m_nChunkIndex(0)
    , m_pCursor(nullptr)
    , m_nRemaining(0)
{
}

CKoRobotMemFile::~CKoRobotMemFile()
{
    Close();
}

// A memory file has no path to open: the call always fails.
bool CKoRobotMemFile::Open(const char* /*szPath*/, bool /*bWrite*/)
{
    return false;
}

bool CKoRobotMemFile::OpenMemFile(unsigned char* pBuffer, long long nLength, bool bWrite)
{
    // The buffer stays the caller's: Close never frees it.
    if (pBuffer == nullptr || nLength <= 0 || m_bOpen)
        return false;
    m_pBuffer = pBuffer;
    m_nBufferLength = nLength;
    m_bWrite = bWrite;
    m_nChunkSize = 0;
    m_nChunkIndex = 0;
    m_nLength = 0;
    m_pCursor = pBuffer;
    m_nRemaining = nLength;
    m_bOpen = true;
    return true;
}

bool CKoRobotMemFile::OpenWriteFile(long long nChunkSize)
{
    if (m_bOpen || nChunkSize <= 0)
        return false;
    try
    {
        // The first chunk becomes the tail, at chunk index 0.
        m_pTail = new _SKoMemPart(nChunkSize);
    }
    catch (const std::exception&)
    {
        // A chunk size the memory cannot hold.
        m_pTail = nullptr;
        return false;
    }
    m_pBuffer = nullptr;
    m_nBufferLength = 0;
    m_bWrite = true;
    m_nChunkSize = nChunkSize;
    m_nChunkIndex = 0;
    m_nLength = 0;
    m_pCursor = m_pTail->data.data();
    m_nRemaining = nChunkSize;
    m_bOpen = true;
    return true;
}

long long CKoRobotMemFile::_Position() const
{
    if (m_nChunkSize == 0)
        return m_pCursor - m_pBuffer;
    // Example: chunks of 4096 bytes, at chunk index 2 with 96 bytes remaining, give 2 * 4096 +
    // 4000 = 12192.
    return static_cast<long long>(m_nChunkIndex) * m_nChunkSize + (m_nChunkSize - m_nRemaining);
}

bool CKoRobotMemFile::_AppendTail()
{
    // m_nChunkIndex is an int, so the chunk count is capped at INT_MAX.
    if (m_chunks.size() >= static_cast<size_t>(INT_MAX))
        return false;
    _SKoMemPart* pNew = nullptr;
    try
    {
        pNew = new _SKoMemPart(m_nChunkSize);
        // The old tail moves to the list only after the new chunk exists; if either step throws,
        // the new chunk is deleted and the tail and list stay as they were.
        m_chunks.push_back(m_pTail);
    }
    catch (const std::exception&)
    {
        delete pNew;
        return false;
    }
    m_pTail = pNew;
    return true;
}

unsigned char* CKoRobotMemFile::_ChunkStart(int nIndex)
{
    // Index m_chunks.size() is the tail; any smaller index is an earlier chunk.
    if (static_cast<size_t>(nIndex) == m_chunks.size())
        return m_pTail->data.data();
    return m_chunks[static_cast<size_t>(nIndex)]->data.data();
}

void CKoRobotMemFile::_FreeChunks()
{
    for (_SKoMemPart* pPart : m_chunks)
        delete pPart;
    m_chunks.clear();
    delete m_pTail;
    m_pTail = nullptr;
}

long long CKoRobotMemFile::Read(void* pBuffer, long long nCount)
{
    // Only a buffer opened for reading can be read; every write-mode file, chunked ones included,
    // returns 0.
    if (!m_bOpen || m_bWrite)
        return 0;
    if (nCount < 0 || (pBuffer == nullptr && nCount > 0))
        return -1;
    const long long n = nCount < m_nRemaining ? nCount : m_nRemaining;
    if (n < 1)
        return n;
    std::memcpy(pBuffer, m_pCursor, static_cast<size_t>(n));
    m_pCursor += n;
    m_nRemaining -= n;
    const long long nPos = _Position();
    if (nPos > m_nLength)
        m_nLength = nPos;
    return n;
}

bool CKoRobotMemFile::Write(const void* pBuffer, long long nCount)
{
    if (!m_bOpen || !m_bWrite || nCount < 0 || (pBuffer == nullptr && nCount > 0))
        return false;
    const unsigned char* pSource = static_cast<const unsigned char*>(pBuffer);

    if (m_nChunkSize == 0)
    {
        // Buffer mode writes all or nothing: a write longer than the room left fails without
        // copying.
        if (nCount > m_nRemaining)
            return false;
        if (nCount > 0)
            std::memcpy(m_pCursor, pSource, static_cast<size_t>(nCount));
        m_pCursor += nCount;
        m_nRemaining -= nCount;
        const long long nPos = _Position();
        if (nPos > m_nLength)
            m_nLength = nPos;
        return true;
    }

    long long nLeft = nCount;
    while (nLeft > 0)
    {
        // The next chunk is taken only when a byte has to go there, so a
        // write that ends on a chunk boundary allocates nothing it does
        // not fill.
        if (m_nRemaining == 0)
        {
            const size_t nNext = static_cast<size_t>(m_nChunkIndex) + 1;
            // After a seek back the next chunk may already exist and is reused; only a step past
            // the tail appends one.
            if (nNext > m_chunks.size() && !_AppendTail())
                return false;
            m_nChunkIndex = static_cast<int>(nNext);
            m_pCursor = _ChunkStart(m_nChunkIndex);
            m_nRemaining = m_nChunkSize;
        }
        const long long k = nLeft < m_nRemaining ? nLeft : m_nRemaining;
        std::memcpy(m_pCursor, pSource, static_cast<size_t>(k));
        m_pCursor += k;
        pSource += k;
        m_nRemaining -= k;
        nLeft -= k;
        const long long nPos = _Position();
        if (nPos > m_nLength)
            m_nLength = nPos;
    }
    return true;
}

long long CKoRobotMemFile::Seek(long long nOffset, EKoSeekDirect eOrigin)
{
    if (!m_bOpen)
        return -1;
    // The base is the start, the cursor or the recorded length; Seek moves the cursor but leaves
    // m_nLength alone.
    long long nBase = 0;
    if (eOrigin == eKoSeekCurrent)
        nBase = _Position();
    else if (eOrigin == eKoSeekEnd)
        nBase = m_nLength;
    long long nTarget = 0;
    // Before the start (or not representable): refused, nothing moves.
    if (!KoAddFileOffset(nBase, nOffset, nTarget) || nTarget < 0)
        return -1;

    if (m_nChunkSize == 0)
    {
        // The buffer's end itself is a valid target; beyond it the result is -2 and nothing moves.
        if (nTarget > m_nBufferLength)
            return -2;
        m_pCursor = m_pBuffer + nTarget;
        m_nRemaining = m_nBufferLength - nTarget;
        return 0;
    }

    // Example: chunks of 100 bytes and a target of 250 give chunk 2, offset 50; with only the tail
    // present, two appends make chunk 2 the new tail.
    const long long nChunk = nTarget / m_nChunkSize;
    const long long nInChunk = nTarget % m_nChunkSize;
    if (nChunk > INT_MAX)
        return -1;
    // Seeking past the end makes zero-filled chunks up to the target.
    while (static_cast<size_t>(nChunk) > m_chunks.size())
    {
        if (!_AppendTail())
            return -1;
    }
    m_nChunkIndex = static_cast<int>(nChunk);
    m_pCursor = _ChunkStart(m_nChunkIndex) + nInChunk;
    m_nRemaining = m_nChunkSize - nInChunk;
    return 0;
}

long long CKoRobotMemFile::GetPos()
{
    if (!m_bOpen)
        return -1;
    // Reading reports the cursor's offset; writing reports the highest position written, not the
    // cursor.
    if (!m_bWrite)
        return m_pCursor - m_pBuffer;
    return m_nLength;
}

void CKoRobotMemFile::Flush()
{
}

bool CKoRobotMemFile::Close()
{
    // Closing a closed file succeeds; only chunks are freed, never a caller's buffer.
    if (!m_bOpen)
        return true;
    _FreeChunks();
    m_bOpen = false;
    return true;
}

long long CKoRobotMemFile::GetTotleLen()
{
    return m_nLength;
}

bool CKoRobotMemFile::GetMemData(char* pOut, long long& nLength)
{
    // After Close the chunks are gone and the caller's buffer may be too.
    if (!m_bOpen)
    {
        nLength = 0;
        return false;
    }
    // A null pOut asks only for the length.
    if (pOut == nullptr)
    {
        nLength = m_nLength;
        return true;
    }
    if (nLength < 0)
        return false;
    long long n = nLength < m_nLength ? nLength : m_nLength;
    if (m_nChunkSize == 0)
    {
        if (n > 0)
            std::memcpy(pOut, m_pBuffer, static_cast<size_t>(n));
    }
    else
    {
        char* pDest = pOut;
        // Chunks are copied in file order with the tail last, each at most one chunk size: with
        // chunks of 100, a length of 250 and room for 300, it copies 100, 100 and 50 bytes.
        for (size_t i = 0; i <= m_chunks.size() && n > 0; ++i)
        {
            const _SKoMemPart* pPart = i < m_chunks.size() ? m_chunks[i] : m_pTail;
            const long long k = n < m_nChunkSize ? n : m_nChunkSize;
            std::memcpy(pDest, pPart->data.data(), static_cast<size_t>(k));
            pDest += k;
            n -= k;
        }
    }
    // nLength comes back as the whole length, even when fewer bytes fit and were copied.
    nLength = m_nLength;
    return true;
}
