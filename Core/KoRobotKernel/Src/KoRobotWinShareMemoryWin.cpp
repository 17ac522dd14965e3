#include "KoRobotWinShareMemory.h"

#include <cstdio>
#include <cstring>

namespace
{
// Object names longer than this are refused by the platform anyway; we
// refuse them before asking it.
constexpr size_t c_nMaxNameLength = MAX_PATH;

void _ReportMapError(DWORD nError)
{
    std::printf("Error File Map %d\n", static_cast<int>(nError));
    std::fflush(stdout);
}
} // namespace

KO_ROBOT_KERNEL_API bool KoCreateRobotShareMemory(const char* szName, unsigned int nSize, bool bCreate,
                                                  IKoRobotShareMemory** ppMemory)
{
    return CKoRobotWinShareMemory::CreateInstance(szName, nSize, bCreate, ppMemory);
}

CKoRobotWinShareMemory::CKoRobotWinShareMemory() : m_hMapping(nullptr), m_pView(nullptr), m_nSize(0)
{
}

CKoRobotWinShareMemory::~CKoRobotWinShareMemory()
{
    if (m_pView != nullptr)
        UnmapViewOfFile(m_pView);
    if (m_hMapping != nullptr)
        CloseHandle(m_hMapping);
}

bool CKoRobotWinShareMemory::CreateInstance(const char* szName, unsigned int nSize, bool bCreate,
                                            IKoRobotShareMemory** ppMemory)
{
    if (ppMemory == nullptr)
        return false;
    CKoRobotWinShareMemory* pMemory = KO_NEW CKoRobotWinShareMemory();
    if (pMemory != nullptr && !pMemory->_Init(szName, nSize, bCreate))
        KoRefRelease(&pMemory);
    *ppMemory = pMemory;
    return pMemory != nullptr;
}

bool CKoRobotWinShareMemory::_Init(const char* szName, unsigned int nSize, bool bCreate)
{
    if (szName == nullptr || std::strlen(szName) >= c_nMaxNameLength)
        return false;

    // Creating a name that is in use hands back the existing region, as the
    // platform does: two programs that both create it at start-up, in either
    // order, meet in one region. A region smaller than this object's size
    // fails below, where the view is mapped, so no access leaves it.
    if (bCreate)
        m_hMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, nSize, szName);
    else
        m_hMapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, szName);
    if (m_hMapping == nullptr)
    {
        _ReportMapError(GetLastError());
        return false;
    }

    m_pView = static_cast<unsigned char*>(MapViewOfFile(m_hMapping, FILE_MAP_ALL_ACCESS, 0, 0, nSize));
    if (m_pView == nullptr)
        return false;
    // A region that another object created smaller than nSize may still give
    // a view; every byte this object offers must lie in mapped memory.
    MEMORY_BASIC_INFORMATION sInfo;
    if (VirtualQuery(m_pView, &sInfo, sizeof(sInfo)) != sizeof(sInfo) || sInfo.RegionSize < nSize)
        return false;
    m_nSize = nSize;
    return true;
}

bool CKoRobotWinShareMemory::_InRange(unsigned int nOffset, unsigned int nLength) const
{
    // Summed in 64 bits so that no offset and length wrap around; a range
    // may end at the region's last byte.
    return static_cast<unsigned long long>(nOffset) + nLength <= m_nSize;
}

int CKoRobotWinShareMemory::WriteData(unsigned int nOffset, const unsigned char* pData, unsigned int nLength)
{
    if (!_InRange(nOffset, nLength) || (pData == nullptr && nLength != 0))
        return -1;
    if (nLength != 0)
        std::memcpy(m_pView + nOffset, pData, nLength);
    return 0;
}

int CKoRobotWinShareMemory::ReadData(unsigned int nOffset, unsigned char* pBuffer, unsigned int nLength)
{
    if (!_InRange(nOffset, nLength) || (pBuffer == nullptr && nLength != 0))
        return -1;
    if (nLength != 0)
        std::memcpy(pBuffer, m_pView + nOffset, nLength);
    return 0;
}

unsigned char* CKoRobotWinShareMemory::GetAddress(unsigned int nOffset)
{
    return m_pView + nOffset;
}
