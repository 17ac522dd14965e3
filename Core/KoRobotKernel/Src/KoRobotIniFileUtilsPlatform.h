#pragma once

#include <string>

// The file access behind the INI helpers. The shared part splits and checks
// names and converts values; the platform part only moves text.
namespace KoRobotIniFileUtils
{
constexpr unsigned int KO_INI_TEXT_SIZE = 256;

// True with the value's text when the key is present in the file.
bool _ReadIniText(const std::string& strSection, const std::string& strKey, const char* szFile,
                  std::string& strValue);
// 0 once the file holds the value, -1 when it could not be read or replaced.
// The shared setter body: splits and checks the names and the value, then
// writes; 0 or -1.
int _WriteText(const char* szPath, const char* szFile, const char* szValue);
int _WriteIniText(const std::string& strSection, const std::string& strKey, const char* szValue,
                  const char* szFile);
}  // namespace KoRobotIniFileUtils
