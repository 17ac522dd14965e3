/*
 * Wraps one std::fstream as a binary file behind IKoRobotFile. Open picks read or write mode, and
 * Read, Write, Seek, GetPos, Flush and GetTotleLen each first check that the stream is open with
 * no error flag set. Positions go through _Tell and _SeekTo; Seek and GetTotleLen build on them,
 * and Close or destruction ends the stream.
 */
#include "KoRobotFile.h"

#include "KoRobotFileOffset.h"

// False for a null out-pointer or when KO_NEW yields null.
bool KoCreateRobotFile(IKoRobotFile** ppFile)
{
    if (ppFile == nullptr)
        return false;
    *ppFile = KO_NEW CKoRobotFile();
    return *ppFile != nullptr;
}

CKoRobotFile::CKoRobotFile() : m_bPutSide(true)
{
}

CKoRobotFile::~CKoRobotFile()
{
    if (m_file.is_open())
        m_file.close();
}

bool CKoRobotFile::Open(const char* szPath, bool bWrite)
{
    if (m_file.is_open() || szPath == nullptr)
        return false;
    // Writing truncates an existing file; reading fails on a missing one.
    const std::ios_base::openmode eMode =
        std::ios_base::binary | (bWrite ? (std::ios_base::out | std::ios_base::trunc) : std::ios_base::in);
    m_file.open(szPath, eMode);
    if (!m_file.is_open())
        return false;
    m_file.clear();
    return true;
}

bool CKoRobotFile::_IsUsable() const
{
    return m_file.is_open() && m_file.good();
}

long long CKoRobotFile::_Tell()
{
    return static_cast<long long>(m_bPutSide ? m_file.tellp() : m_file.tellg());
}

bool CKoRobotFile::_SeekTo(long long nPos)
{
    if (m_bPutSide)
        m_file.seekp(static_cast<std::streamoff>(nPos), std::ios_base::beg);
    else
        m_file.seekg(static_cast<std::streamoff>(nPos), std::ios_base::beg);
    return m_file.good();
}

long long CKoRobotFile::Read(void* pBuffer, long long nCount)
{
    if (!_IsUsable() || nCount < 0 || (pBuffer == nullptr && nCount > 0))
        return -1;
    m_file.read(static_cast<char*>(pBuffer), static_cast<std::streamsize>(nCount));
    // Returns fewer than nCount at the file's end; that short read also sets the fail flag, so
    // later calls refuse until Close.
    return static_cast<long long>(m_file.gcount());
}

bool CKoRobotFile::Write(const void* pBuffer, long long nCount)
{
    if (!_IsUsable() || nCount < 0 || (pBuffer == nullptr && nCount > 0))
        return false;
    m_file.write(static_cast<const char*>(pBuffer), static_cast<std::streamsize>(nCount));
    // A file opened for reading, a full disk or a broken stream shows here,
    // not only in the next call.
    return m_file.good();
}

long long CKoRobotFile::Seek(long long nOffset, EKoSeekDirect eOrigin)
{
    if (!_IsUsable())
        return -1;
    const long long nCurrent = _Tell();
    if (nCurrent < 0)
        return -1;
    long long nBase = 0;
    if (eOrigin == eKoSeekCurrent)
    {
        nBase = nCurrent;
    }
    else if (eOrigin == eKoSeekEnd)
    {
        // GetTotleLen answers 0 on failure, the same as for an empty file, so this usable check
        // tells the two apart.
        nBase = GetTotleLen();
        if (!_IsUsable())
            return -1;
    }
    long long nTarget = 0;
    // A target before the start, or one that does not fit, leaves the
    // position where it was and the file usable.
    if (!KoAddFileOffset(nBase, nOffset, nTarget) || nTarget < 0)
        return -1;
    // Returns 0 on success, not the new position: with a length of 100, offset -10 from the end
    // moves to 90 and returns 0.
    return _SeekTo(nTarget) ? 0 : -1;
}

long long CKoRobotFile::GetPos()
{
    if (!_IsUsable())
        return -1;
    return _Tell();
}

void CKoRobotFile::Flush()
{
    if (_IsUsable())
        m_file.flush();
}

bool CKoRobotFile::Close()
{
    if (!m_file.is_open())
        return false;
    // The last buffered bytes reach the disk here: a failure to write them
    // is a failed close.
    const bool bClosed = m_file.rdbuf()->close() != nullptr;
    m_file.clear();
    return bClosed;
}

long long CKoRobotFile::GetTotleLen()
{
    if (!_IsUsable())
        return 0;
    // Saves the position, takes the end's position as the length, then restores the saved one; 0
    // means failure or an empty file.
    const long long nCurrent = _Tell();
    if (m_bPutSide)
        m_file.seekp(0, std::ios_base::end);
    else
        m_file.seekg(0, std::ios_base::end);
    const long long nEnd = _Tell();
    if (nCurrent < 0 || nEnd < 0 || !_SeekTo(nCurrent))
        return 0;
    return nEnd;
}
