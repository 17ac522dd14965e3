/*
 * Stands in for a file-backed archive in record tests by storing into and loading from an
 * in-memory byte vector. A storing archive appends each Write to the vector. A loading archive is
 * built over given bytes and hands them out from a read position that only moves forward, so a
 * read past the end comes back short rather than failing. Strings travel as a 4-byte length that
 * counts the terminating zero, followed by their characters; the object, map-header and attach
 * calls all answer false.
 */
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "IKoRobotArchive.h"

// An archive over a byte vector for record tests: it stores into or loads
// from the vector, and a load never gets more than the vector holds, so a
// cut record shows as a short read.
class CKoTestByteArchive : public IKoRobotArchive
{
public:
    explicit CKoTestByteArchive(bool bStoring) : m_bStoring(bStoring), m_nPos(0) {}
    // Always loading; the vector is copied, so the caller's bytes are not touched.
    CKoTestByteArchive(const std::vector<unsigned char>& vecBytes) : m_bStoring(false), m_vecBytes(vecBytes), m_nPos(0)
    {
    }

    const std::vector<unsigned char>& Bytes() const { return m_vecBytes; }
    size_t Position() const { return m_nPos; }

    bool Attach(IKoRobotFile*, bool) override { return false; }
    bool IsStoring() override { return m_bStoring; }
    bool IsLoading() override { return !m_bStoring; }
    bool Write(const void* pData, long long nLength) override
    {
        if (nLength < 0 || (nLength > 0 && pData == nullptr))
            return false;
        const unsigned char* p = static_cast<const unsigned char*>(pData);
        m_vecBytes.insert(m_vecBytes.end(), p, p + nLength);
        return true;
    }
    long long Read(void* pData, long long nLength) override
    {
        if (nLength < 0)
            return -1;
        // Only what is left after the position is handed out: with 10 bytes at position 8, a
        // request for 4 copies 2 and leaves the position at 10, and any further read returns 0.
        const size_t n = std::min(static_cast<size_t>(nLength), m_vecBytes.size() - m_nPos);
        if (n > 0)
            std::memcpy(pData, m_vecBytes.data() + m_nPos, n);
        m_nPos += n;
        return static_cast<long long>(n);
    }
    bool WriteString(const char* szText) override
    {
        // The length counts the terminating zero: "ab" stores 3 followed by 'a', 'b', 0. Null and
        // empty text both store length 0 with no characters.
        const uint32_t nLen = (szText == nullptr || *szText == '\0') ? 0 : static_cast<uint32_t>(std::strlen(szText) + 1);
        Write(&nLen, 4);
        return nLen == 0 || Write(szText, nLen);
    }
    const char* ReadString(int& nLength, int* pnError) override
    {
        uint32_t nLen = 0;
        // A length larger than what remains is refused before anything is copied; nLength keeps
        // the caller's value.
        if (Read(&nLen, 4) != 4 || nLen > m_vecBytes.size() - m_nPos)
        {
            if (pnError != nullptr)
                *pnError = -1;
            return nullptr;
        }
        nLength = static_cast<int>(nLen);
        if (pnError != nullptr)
            *pnError = 0;
        // Empty text also yields null, but with error 0, so only pnError tells it from a failure.
        if (nLen == 0)
            return nullptr;
        // The text is copied into m_vecText, so the returned pointer stays valid until the next
        // ReadString.
        m_vecText.assign(m_vecBytes.begin() + m_nPos, m_vecBytes.begin() + m_nPos + nLen);
        m_nPos += nLen;
        return reinterpret_cast<const char*>(m_vecText.data());
    }
    bool WriteObject(CKoRobotObject*) override { return false; }
    bool ReadObject(CKoRobotObject**) override { return false; }
    bool WriteMapHeader() override { return false; }
    bool ReadMapHeader() override { return false; }
    void Flush() override {}
    void Detach() override {}

private:
    bool m_bStoring;
    std::vector<unsigned char> m_vecBytes;
    std::vector<unsigned char> m_vecText;
    // Read position into m_vecBytes; it never passes the vector's size.
    size_t m_nPos;
};
