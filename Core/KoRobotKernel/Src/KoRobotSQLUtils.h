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

// Both builders take outside text. The column is an identifier (letters,
// digits, underscores, not starting with a digit), optionally qualified by
// table and schema with dots (t.age, schema.t.age); anything else, and a
// null argument, gives the empty text. A value that already is one complete
// SQL string literal ('2020-01-01', inner quotes doubled, no backslash) goes
// in unchanged, and so does a numeric literal after > or <; any other value
// is quoted, its quotes doubled, so no value ever ends its literal.
KO_ROBOT_KERNEL_API std::string CreateFilter(const char* szName, const char* szValue);
KO_ROBOT_KERNEL_API std::string CreateFilter(const char* szName, EKoRobotSQLOpera eOpera, const char* szValue);

}  // namespace KoRobotSQLUtils
