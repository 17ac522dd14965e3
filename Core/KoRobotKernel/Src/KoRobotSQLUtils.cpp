#include "KoRobotSQLUtils.h"

#include <cctype>

namespace
{

bool _IsIdentifierStart(unsigned char c)
{
    return std::isalpha(c) || c == '_';
}

bool _IsIdentifierPart(unsigned char c)
{
    return std::isalnum(c) || c == '_';
}

// A plain identifier, or identifiers joined by single dots: a column named
// with its table (t.age) or with its schema and table (schema.t.age).
bool _IsColumn(const char* szName)
{
    if (szName == nullptr)
        return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(szName);
    for (;;)
    {
        if (!_IsIdentifierStart(*p))
            return false;
        for (++p; _IsIdentifierPart(*p); ++p)
        {
        }
        if (*p == '\0')
            return true;
        if (*p != '.')
            return false;
        ++p;
    }
}

// One complete standard SQL string literal: it opens and closes with a quote
// and every quote between is doubled, so SQL reads it as one value and
// nothing after it. Callers who quote their own dates and texts pass such
// literals. A backslash is left to the quoting path: servers that read it
// as an escape would see a different end of the literal.
bool _IsStringLiteral(const char* szValue)
{
    if (szValue[0] != '\'')
        return false;
    for (const char* p = szValue + 1; *p != '\0'; ++p)
    {
        if (*p == '\\')
            return false;
        if (*p != '\'')
            continue;
        if (p[1] == '\0')
            return true;
        if (p[1] != '\'')
            return false;
        ++p;
    }
    return false;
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
    if (szValue == nullptr || !_IsColumn(szName))
        return std::string();
    std::string strOut(szName);
    strOut += " LIKE ";
    if (_IsStringLiteral(szValue))
        strOut += szValue;
    else
        _AppendQuoted(strOut, szValue);
    return strOut;
}

std::string CreateFilter(const char* szName, EKoRobotSQLOpera eOpera, const char* szValue)
{
    if (szValue == nullptr || !_IsColumn(szName))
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
    if (_IsNumericLiteral(szValue) || _IsStringLiteral(szValue))
        strOut += szValue;
    else
        _AppendQuoted(strOut, szValue);
    return strOut;
}

}  // namespace KoRobotSQLUtils
