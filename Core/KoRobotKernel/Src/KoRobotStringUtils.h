#pragma once

#include <string>
#include <vector>

#include "KoRobotKernelDefine.h"

namespace KoRobotStringUtils
{

// Each byte as two lower-case hexadecimal digits, one blank between bytes.
KO_ROBOT_KERNEL_API std::string Hex2String(const unsigned char* pData, unsigned int nCount);
// Each byte as a decimal number of at least two digits, one blank between.
KO_ROBOT_KERNEL_API std::string Dec2String(const unsigned char* pData, unsigned int nCount);
// Parses blank-separated groups of one or two hexadecimal digits into pOut
// (only counts when pOut is null). -1 for a group of three digits or any
// other character; bytes stored before the fault stay stored.
KO_ROBOT_KERNEL_API int String2Hex(const char* szText, unsigned char* pOut);

// Code-page conversions. Characters the target cannot hold, and bytes that
// are not valid in the source, become '?'. A null text gives "".
KO_ROBOT_KERNEL_API std::string GbkToUtf8(const char* szText);
KO_ROBOT_KERNEL_API std::string UtfToGbk(const char* szText);
// Wide text to the multibyte encoding of the current C locale (LC_CTYPE).
KO_ROBOT_KERNEL_API std::string WStringToString(const wchar_t* szText);

// Appends every maximal run of characters other than chSeparator to
// vecTokens and returns the entry count of vecTokens; -1 for a null text.
// Tokens longer than 255 characters are cut to 255.
KO_ROBOT_KERNEL_API int SplitString(const char* szText, char chSeparator, std::vector<std::string>& vecTokens);

} // namespace KoRobotStringUtils
