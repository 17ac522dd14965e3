#include "KoRobotIniFileUtils.h"

#include <vector>

#include <windows.h>

#include "KoRobotIniFileUtilsPlatform.h"

namespace KoRobotIniFileUtils
{

namespace
{
// Handed to the platform as the default: a value that is really there
// cannot hold these control characters, so getting it back means "missing".
const char c_szMissing[] = "\x01\x02KoMissing\x02\x01";
// Large enough that the shared part sees a long value and cuts it itself.
constexpr DWORD c_nReadSize = 4096;
} // namespace

bool _ReadIniText(const std::string& strSection, const std::string& strKey, const char* szFile,
                  std::string& strValue)
{
    std::vector<char> vecBuffer(c_nReadSize, '\0');
    const DWORD nLength = GetPrivateProfileStringA(strSection.c_str(), strKey.c_str(), c_szMissing,
                                                   vecBuffer.data(), c_nReadSize, szFile);
    const std::string strRead(vecBuffer.data(), nLength);
    if (strRead == c_szMissing)
        return false;
    strValue = strRead;
    return true;
}

int _WriteIniText(const std::string& strSection, const std::string& strKey, const char* szValue,
                  const char* szFile)
{
    // A refused write is a failure, not a success.
    return WritePrivateProfileStringA(strSection.c_str(), strKey.c_str(), szValue, szFile) ? 0 : -1;
}

int SetStringValue(const char* szPath, const char* szFile, const char* szValue)
{
    return _WriteText(szPath, szFile, szValue);
}

}  // namespace KoRobotIniFileUtils
