/*
 * Declares shared memory backed by a named Windows file mapping: CreateInstance creates or opens a
 * region and maps a view of nSize bytes. WriteData and ReadData copy through _InRange.
 */
#pragma once

#if defined(_WIN32)

#include <windows.h>

#include "IKoRobotShareMemory.h"

class CKoRobotWinShareMemory : public IKoRobotShareMemory
{
public:
    static bool CreateInstance(const char* szName, unsigned int nSize, bool bCreate,
                               IKoRobotShareMemory** ppMemory);

    int WriteData(unsigned int nOffset, const unsigned char* pData, unsigned int nLength) override;
    int ReadData(unsigned int nOffset, unsigned char* pBuffer, unsigned int nLength) override;
    unsigned char* GetAddress(unsigned int nOffset) override;

private:
    CKoRobotWinShareMemory();
    ~CKoRobotWinShareMemory() override;
    CKoRobotWinShareMemory(const CKoRobotWinShareMemory&) = delete;
    CKoRobotWinShareMemory& operator=(const CKoRobotWinShareMemory&) = delete;

    bool _Init(const char* szName, unsigned int nSize, bool bCreate);
    bool _InRange(unsigned int nOffset, unsigned int nLength) const;

    HANDLE m_hMapping;
    unsigned char* m_pView;
    /* Bytes reachable through the view; stays zero until _Init succeeds. */
    unsigned int m_nSize;
};

#endif
