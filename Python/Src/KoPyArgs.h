#pragma once

#include <optional>

#include <pybind11/pybind11.h>

// Arguments taken from Python as they are and checked here, so that a wrong
// one raises an error that names it and says what it takes, instead of
// pybind11's list of overloads, and so that no implicit conversion (a
// number taken as a bool, a float cut to an int) picks another device.
namespace KoPyArgs
{
// True or False only: any other object raises TypeError.
bool Bool(pybind11::handle value, const char* szName);
// A Python int (or an object with __index__, bool excepted) from nMin to
// nMax: TypeError for another type, ValueError outside the range.
long long Int(pybind11::handle value, const char* szName, long long nMin, long long nMax);
// A Python int from 0 to 2**64 - 1.
unsigned long long UInt64(pybind11::handle value, const char* szName);
// A real number (int or float, bool excepted): TypeError for another type.
// The value is not checked further; callers check their range.
double Float(pybind11::handle value, const char* szName);
// None or a real number.
std::optional<double> OptionalFloat(pybind11::handle value, const char* szName);
}  // namespace KoPyArgs
