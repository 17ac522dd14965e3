#pragma once

#include <string>

#include "KoRobotKernelDefine.h"

namespace KoRobotSQLUtils
{

enum EKoRobotSQLOpera : int
{
    KO_SQL_OPERA_GREATER = 1,
    KO_SQL_OPERA_LESS = 2,
};

// Both builders take outside text. The column must be a plain identifier
// (letters, digits, underscores, not starting with a digit); anything else,
// and a null argument, gives the empty text. Values never end a literal.
KO_ROBOT_KERNEL_API std::string CreateFilter(const char* szName, const char* szValue);
KO_ROBOT_KERNEL_API std::string CreateFilter(const char* szName, EKoRobotSQLOpera eOpera, const char* szValue);

}  // namespace KoRobotSQLUtils
