#include "KoRobotSQLUtils.h"

#include <cctype>

namespace
{

bool _IsIdentifier(const char* szName)
{
    if (szName == nullptr || *szName == '\0')
        return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(szName);
    if (!(std::isalpha(*p) || *p == '_'))
        return false;
    for (++p; *p != '\0'; ++p)
    {
        if (!(std::isalnum(*p) || *p == '_'))
            return false;
    }
    return true;
}

// An optional sign, digits with at most one decimal point (at least one
// digit in all) and an optional exponent: text that SQL reads as one number
// and nothing else.
bool _IsNumericLiteral(const char* szValue)
{
    const char* p = szValue;
    if (*p == '+' || *p == '-')
        ++p;
    bool bDigits = false;
    while (std::isdigit(static_cast<unsigned char>(*p)))
    {
        ++p;
        bDigits = true;
    }
    if (*p == '.')
    {
        ++p;
        while (std::isdigit(static_cast<unsigned char>(*p)))
        {
            ++p;
            bDigits = true;
        }
    }
    if (!bDigits)
        return false;
    if (*p == 'e' || *p == 'E')
    {
        ++p;
        if (*p == '+' || *p == '-')
            ++p;
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return false;
        while (std::isdigit(static_cast<unsigned char>(*p)))
            ++p;
    }
    return *p == '\0';
}

// A quote inside a literal is written twice, so the value cannot close the
// literal and continue as SQL.
void _AppendQuoted(std::string& strOut, const char* szValue)
{
    strOut += '\'';
    for (const char* p = szValue; *p != '\0'; ++p)
    {
        if (*p == '\'')
            strOut += '\'';
        strOut += *p;
    }
    strOut += '\'';
}

}  // namespace

namespace KoRobotSQLUtils
{

std::string CreateFilter(const char* szName, const char* szValue)
{
    if (szValue == nullptr || !_IsIdentifier(szName))
        return std::string();
    std::string strOut(szName);
    strOut += " LIKE ";
    _AppendQuoted(strOut, szValue);
    return strOut;
}

std::string CreateFilter(const char* szName, EKoRobotSQLOpera eOpera, const char* szValue)
{
    if (szValue == nullptr || !_IsIdentifier(szName))
        return std::string();
    const char* szOpera = nullptr;
    switch (eOpera)
    {
    case KO_SQL_OPERA_GREATER:
        szOpera = " > ";
        break;
    case KO_SQL_OPERA_LESS:
        szOpera = " < ";
        break;
    default:
        return std::string();
    }
    std::string strOut(szName);
    strOut += szOpera;
    if (_IsNumericLiteral(szValue))
        strOut += szValue;
    else
        _AppendQuoted(strOut, szValue);
    return strOut;
}

}  // namespace KoRobotSQLUtils
