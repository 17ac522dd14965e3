#include "KoRobotMovementDeviceUtils.h"

#include <cstring>
#include <new>

#include "IKoRobotMemoryBlock.h"
#include "KoRobotMovementTCPExecutor.h"

namespace KoRobotMovementDeviceUtils
{
void CopyText(char* szOut, size_t nOutSize, const char* szText)
{
    if (szOut == nullptr || nOutSize == 0)
        return;
    const size_t nLength = szText != nullptr ? strnlen(szText, nOutSize - 1) : 0;
    if (nLength > 0)
        memcpy(szOut, szText, nLength);
    szOut[nLength] = '\0';
}

int ReadVersionText(CKoRobotMovementTCPExecutor* pExecutor, unsigned short nSubCmd, unsigned char byGroup,
                    unsigned char byMotor, unsigned char* pPrefix, unsigned int nPrefixLength,
                    std::string& szVersion)
{
    IKoRobotMemoryBlock* pBlock = nullptr;
    const int nResult =
        pExecutor->GetCustomMsg(2, nSubCmd, byGroup, byMotor, nullptr, 0, &pBlock, pPrefix, nPrefixLength);
    if (pBlock != nullptr)
    {
        unsigned int nSize = 0;
        const unsigned char* pData = pBlock->QueryMemory(nSize);
        if (pData != nullptr && nSize != 0)
        {
            const char* szText = reinterpret_cast<const char*>(pData);
            try
            {
                szVersion.assign(szText, strnlen(szText, nSize));
            }
            catch (const std::bad_alloc&)
            {
                // Keep the earlier text.
            }
        }
        KoRefRelease(&pBlock);
    }
    return nResult;
}
}  // namespace KoRobotMovementDeviceUtils
