#include "KoRobotIniFileUtils.h"

#include <cstdlib>
#include <cstring>

#include "KoRobotIniFileUtilsPlatform.h"
#include "KoRobotKernelPrint.h"

namespace KoRobotIniFileUtils
{

// A '/' anywhere wins over an earlier '\', so "A\B/C" names key C of
// section "A\B"; the key keeps any further separators.
bool _SplitIniPath(const char* szPath, std::string& strSection, std::string& strKey)
{
    if (szPath == nullptr)
        return false;
    const char* pSeparator = std::strchr(szPath, '/');
    if (pSeparator == nullptr)
        pSeparator = std::strchr(szPath, '\\');
    if (pSeparator == nullptr || pSeparator[1] == '\0')
        return false;
    strSection.assign(szPath, static_cast<size_t>(pSeparator - szPath));
    strKey.assign(pSeparator + 1);
    return true;
}

static bool _HasLineBreak(const std::string& strText)
{
    return strText.find_first_of("\r\n") != std::string::npos;
}

// The reader drops blanks around names, so a name with blanks at its edges
// reads back as another name: " Id" as the neighbouring "Id", " [X]" as a
// section header, " ;x" as a comment.
static bool _HasBlankEdge(const std::string& strText)
{
    static const char kBlanks[] = " \t\r\n";
    return !strText.empty() && (std::strchr(kBlanks, strText.front()) != nullptr ||
                                std::strchr(kBlanks, strText.back()) != nullptr);
}

// Names and values are written into a line-based file: a line break, a '='
// in a key, a ']' in a section or a key that starts like a section header or
// a comment would make the file read back as other sections and keys.
bool _IsWritable(const std::string& strSection, const std::string& strKey, const char* szValue)
{
    if (_HasLineBreak(strSection) || _HasBlankEdge(strSection) || strSection.find(']') != std::string::npos)
        return false;
    if (_HasLineBreak(strKey) || _HasBlankEdge(strKey) || strKey.find('=') != std::string::npos)
        return false;
    if (strKey[0] == '[' || strKey[0] == ';' || strKey[0] == '#')
        return false;
    return szValue == nullptr || std::strpbrk(szValue, "\r\n") == nullptr;
}

// The value's text as a text read of at most 255 characters sees it.
static bool _ReadText(const char* szPath, const char* szFile, std::string& strValue)
{
    std::string strSection, strKey;
    if (szFile == nullptr || !_SplitIniPath(szPath, strSection, strKey))
        return false;
    if (!_ReadIniText(strSection, strKey, szFile, strValue))
        return false;
    if (strValue.size() > KO_INI_TEXT_SIZE - 1)
        strValue.resize(KO_INI_TEXT_SIZE - 1);
    return true;
}

// Integer reading: a missing or empty value gives the default; otherwise the
// leading decimal number (0 when there is none), cut to 32 bits.
static int _ReadInt(const char* szPath, const char* szFile, int nDefault)
{
    std::string strValue;
    if (!_ReadText(szPath, szFile, strValue) || strValue.empty())
        return nDefault;
    const long long nValue = std::strtoll(strValue.c_str(), nullptr, 10);
    return static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long long>(nValue)));
}

bool GetBoolValue(const char* szPath, const char* szFile, bool bDefault)
{
    return _ReadInt(szPath, szFile, bDefault ? 1 : 0) != 0;
}

short GetShortValue(const char* szPath, const char* szFile, short nDefault)
{
    const int nValue = _ReadInt(szPath, szFile, nDefault);
    return static_cast<short>(static_cast<unsigned short>(static_cast<unsigned int>(nValue) & 0xFFFFu));
}

int GetIntValue(const char* szPath, const char* szFile, int nDefault)
{
    return _ReadInt(szPath, szFile, nDefault);
}

float GetFloatValue(const char* szPath, const char* szFile, float fDefault)
{
    std::string strValue;
    if (!_ReadText(szPath, szFile, strValue) || strValue.empty())
        return fDefault;
    return static_cast<float>(std::atof(strValue.c_str()));
}

std::string GetStringValue(const char* szPath, const char* szFile, const char* szDefault)
{
    std::string strValue;
    if (_ReadText(szPath, szFile, strValue))
        return strValue;
    std::string strDefault = szDefault != nullptr ? szDefault : "";
    std::string strSection, strKey;
    // The platform read hands back its default through the same 255-character
    // buffer as a value; only a failed split returns the default untouched.
    if (szFile != nullptr && _SplitIniPath(szPath, strSection, strKey) && strDefault.size() > KO_INI_TEXT_SIZE - 1)
        strDefault.resize(KO_INI_TEXT_SIZE - 1);
    return strDefault;
}

static int _WriteText(const char* szPath, const char* szFile, const char* szValue)
{
    std::string strSection, strKey;
    if (szFile == nullptr || szFile[0] == '\0' || !_SplitIniPath(szPath, strSection, strKey))
        return -1;
    if (!_IsWritable(strSection, strKey, szValue))
        return -1;
    return _WriteIniText(strSection, strKey, szValue, szFile);
}

int SetBoolValue(const char* szPath, const char* szFile, bool bValue)
{
    return _WriteText(szPath, szFile, bValue ? "1" : "0");
}

int SetIntValue(const char* szPath, const char* szFile, int nValue)
{
    char szValue[KO_INI_TEXT_SIZE];
    _kosprintf(szValue, sizeof(szValue), "%d", nValue);
    return _WriteText(szPath, szFile, szValue);
}

}  // namespace KoRobotIniFileUtils
