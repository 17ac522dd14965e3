#pragma once

#include <optional>
#include <vector>

#include <pybind11/pybind11.h>

// Arguments taken from Python as they are and checked here, so that a wrong
// one raises an error that names it and says what it takes, instead of
// pybind11's list of overloads, and so that no implicit conversion (a
// number taken as a bool, a float cut to an int) picks another device.
namespace KoPyArgs
{
// An argument taken as it is: pybind11 lets any object through (no
// conversion, no list of overloads), and signatures and help() show the
// Python type the binding then checks for with the functions below.
#define KOPYARGS_ANY(Class)                                  \
    class Class : public pybind11::object                    \
    {                                                        \
    public:                                                  \
        using pybind11::object::object;                      \
        static bool check_(pybind11::handle) { return true; } \
    };
KOPYARGS_ANY(CIntArg)
KOPYARGS_ANY(CBoolArg)
KOPYARGS_ANY(CFloatArg)
KOPYARGS_ANY(COptionalFloatArg)
KOPYARGS_ANY(CValuesArg)
KOPYARGS_ANY(COptionalValuesArg)
KOPYARGS_ANY(CIntsArg)
#undef KOPYARGS_ANY

// True or False only: any other object raises TypeError.
bool Bool(pybind11::handle value, const char* szName);
// A Python int (or an object with __index__, bool excepted) from nMin to
// nMax: TypeError for another type, ValueError outside the range, which
// szMeaning, when given, explains (e.g. what each limb number is).
long long Int(pybind11::handle value, const char* szName, long long nMin, long long nMax,
              const char* szMeaning = nullptr);
// A limb, 1 to 6; a hand, 1 (right) or 2 (left).
int Limb(pybind11::handle value);
int Hand(pybind11::handle value);
// A Python int from 0 to 2**64 - 1.
unsigned long long UInt64(pybind11::handle value, const char* szName);
// A real number (int or float, bool excepted): TypeError for another type.
// The value is not checked further; callers check their range.
double Float(pybind11::handle value, const char* szName);
// A sequence of ints (a list, a tuple, an integer numpy array), each nMin
// to nMax: TypeError for text, bytes or another type, naming the item.
std::vector<long long> Ints(pybind11::handle value, const char* szName, long long nMin, long long nMax);
// None or a real number.
std::optional<double> OptionalFloat(pybind11::handle value, const char* szName);
// A time in seconds, 0 or more, infinity allowed (a wait as long as it
// takes); None too where bNone. NaN and below 0 raise ValueError.
std::optional<double> Seconds(pybind11::handle value, const char* szName, bool bNone);
}  // namespace KoPyArgs

namespace pybind11::detail
{
template <>
struct handle_type_name<KoPyArgs::CIntArg>
{
    static constexpr auto name = const_name("int");
};
template <>
struct handle_type_name<KoPyArgs::CBoolArg>
{
    static constexpr auto name = const_name("bool");
};
template <>
struct handle_type_name<KoPyArgs::CFloatArg>
{
    static constexpr auto name = const_name("float");
};
template <>
struct handle_type_name<KoPyArgs::COptionalFloatArg>
{
    static constexpr auto name = const_name("Optional[float]");
};
template <>
struct handle_type_name<KoPyArgs::CValuesArg>
{
    static constexpr auto name = const_name("ArrayLike");
};
template <>
struct handle_type_name<KoPyArgs::COptionalValuesArg>
{
    static constexpr auto name = const_name("Optional[ArrayLike]");
};
template <>
struct handle_type_name<KoPyArgs::CIntsArg>
{
    static constexpr auto name = const_name("Sequence[int]");
};
}  // namespace pybind11::detail
