#pragma once

// Named shared-memory region (Windows build only).
#if defined(_WIN32)

#include "IKoUnknown.h"
#include "KoRobotKernelDefine.h"

class IKoRobotShareMemory : public IKoUnknown
{
public:
    virtual ~IKoRobotShareMemory() {}
    // 0 copied, -1 when the range does not lie inside the region.
    virtual int WriteData(unsigned int nOffset, const unsigned char* pData, unsigned int nLength) = 0;
    virtual int ReadData(unsigned int nOffset, unsigned char* pBuffer, unsigned int nLength) = 0;
    // The view's address plus nOffset, unchecked.
    virtual unsigned char* GetAddress(unsigned int nOffset) = 0;
};

// bCreate makes a new region of nSize bytes, or opens the region when the
// name is already in use, so both objects see the same bytes; otherwise the
// existing region of that name is opened. Either way nSize bytes of it are
// mapped, and a region smaller than that fails. "Error File Map <code>" is
// printed when no region could be created or opened.
KO_ROBOT_KERNEL_API bool KoCreateRobotShareMemory(const char* szName, unsigned int nSize, bool bCreate,
                                                  IKoRobotShareMemory** ppMemory);

#endif
