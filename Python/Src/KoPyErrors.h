#pragma once

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

namespace KoPyErrors
{
// Defines korobot.Error and korobot.CallbackError in the module.
void Define(pybind11::module_& module);
// The kit's text for a code, or an empty string when the kit gives none
// (no running library, or a code it does not know).
std::string KitText(int nCode);
// The kit's text and the code's meaning at the application's interface, as
// Error.text holds them.
std::string Text(int nCode);
// Raises korobot.Error for a code other than 0; szCall names the call.
void Check(const char* szCall, int nResult);
[[noreturn]] void Raise(const char* szCall, int nResult);
// The same, with szMeaning in place of what the code means in general, for
// a caller that knows why it came (e.g. -16 from a machine not started).
[[noreturn]] void Raise(const char* szCall, int nResult, const char* szMeaning);
// korobot.CallbackError for what the report callable raised (its cause),
// and nMore, the raises after it; with the GIL held.
pybind11::object CallbackError(const pybind11::object& error, uint64_t nMore);
}  // namespace KoPyErrors
