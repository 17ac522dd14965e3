/*
 * Converts Python arguments to C++ values with strict checks. Int is the core range check, and
 * Limb, Hand and Ints build on it; OptionalFloat and Seconds build on Float. A wrong type raises
 * TypeError and a value out of range raises ValueError, each message naming the argument and
 * saying what it takes.
 */
#include "KoPyArgs.h"

#include <cmath>
#include <string>

namespace py = pybind11;

namespace
{

std::string _TypeName(py::handle value)
{
    return Py_TYPE(value.ptr())->tp_name;
}

[[noreturn]] void _WrongType(py::handle value, const char* szName, const char* szTakes)
{
    throw py::type_error(std::string(szName) + " takes " + szTakes + ", got " + _TypeName(value));
}

// bool is a subclass of int and has __index__, so it is excluded by name; other objects with
// __index__, such as numpy integers, pass.
bool _IsInt(py::handle value)
{
    return !PyBool_Check(value.ptr()) && PyIndex_Check(value.ptr());
}

}  // namespace

bool KoPyArgs::Bool(py::handle value, const char* szName)
{
    // Compared by identity with the two singletons, so 1, 0 or any object with __bool__ is refused
    // rather than tested for truth.
    if (value.ptr() == Py_True)
        return true;
    if (value.ptr() == Py_False)
        return false;
    // numpy's bool (what a comparison of arrays gives) is a bool too; its
    // ints are not.
    const std::string strType = _TypeName(value);
    if (strType == "numpy.bool_" || strType == "numpy.bool")
        return PyObject_IsTrue(value.ptr()) == 1;
    _WrongType(value, szName, "True or False");
}

long long KoPyArgs::Int(py::handle value, const char* szName, long long nMin, long long nMax, const char* szMeaning)
{
    if (!_IsInt(value))
        _WrongType(value, szName, "an int");
    int nOverflow = 0;
    // PyNumber_Index yields a real int from any __index__ object; reinterpret_steal takes
    // ownership of that new reference, so it is released on every exit, throws included.
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index)
        throw py::error_already_set();
    // Beyond long long the overflow flag is set instead of an error, so 10**30 reaches the range
    // ValueError below and not an OverflowError.
    const long long nValue = PyLong_AsLongLongAndOverflow(index.ptr(), &nOverflow);
    if (nValue == -1 && PyErr_Occurred())
        throw py::error_already_set();
    // For example, Limb given 7: 7 > 6 gives "limb must be 1 to 6 (1 and 2 the arms, ...), got 7".
    if (nOverflow != 0 || nValue < nMin || nValue > nMax)
        throw py::value_error(std::string(szName) + " must be " + std::to_string(nMin) + " to " +
                              std::to_string(nMax) + (szMeaning != nullptr ? std::string(" (") + szMeaning + ")" : "") +
                              ", got " + py::str(index).cast<std::string>());
    return nValue;
}

int KoPyArgs::Limb(py::handle value)
{
    return static_cast<int>(Int(value, "limb", 1, 6, "1 and 2 the arms, 3 the head, 4 the waist, 5 and 6 the legs"));
}

int KoPyArgs::Hand(py::handle value)
{
    return static_cast<int>(Int(value, "hand", 1, 2, "1 the right hand, 2 the left"));
}

unsigned long long KoPyArgs::UInt64(py::handle value, const char* szName)
{
    if (!_IsInt(value))
        _WrongType(value, szName, "an int");
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index)
        throw py::error_already_set();
    // A negative or too-large int sets OverflowError and returns all ones; the error is cleared
    // and replaced by the ValueError naming the range.
    const unsigned long long nValue = PyLong_AsUnsignedLongLong(index.ptr());
    if (nValue == static_cast<unsigned long long>(-1) && PyErr_Occurred())
    {
        PyErr_Clear();
        throw py::value_error(std::string(szName) + " must be 0 to 2**64 - 1, got " +
                              py::str(index).cast<std::string>());
    }
    return nValue;
}

double KoPyArgs::Float(py::handle value, const char* szName)
{
    if (PyFloat_Check(value.ptr()))
        return PyFloat_AS_DOUBLE(value.ptr());
    // PyNumber_Check is true for complex too, hence the separate complex test; bool is refused as
    // it is for ints.
    if (PyBool_Check(value.ptr()) || !(PyLong_Check(value.ptr()) || PyNumber_Check(value.ptr())) ||
        PyComplex_Check(value.ptr()))
        _WrongType(value, szName, "a number");
    // Ints are converted through __float__; an int past the float range, such as 10**400, fails
    // with OverflowError.
    const double dValue = PyFloat_AsDouble(value.ptr());
    if (dValue == -1.0 && PyErr_Occurred())
    {
        // An int past the largest float is a number, only too large.
        const bool bTooLarge = PyErr_ExceptionMatches(PyExc_OverflowError) != 0;
        PyErr_Clear();
        if (bTooLarge)
            throw py::value_error(std::string(szName) + " is too large for a float, got " +
                                  py::str(value).cast<std::string>());
        // Any other conversion failure is reported as a wrong type.
        _WrongType(value, szName, "a number");
    }
    return dValue;
}

std::vector<long long> KoPyArgs::Ints(py::handle value, const char* szName, long long nMin, long long nMax)
{
    // Text is a sequence too, of one-letter texts: refused as a whole.
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) ||
        !PySequence_Check(value.ptr()))
        _WrongType(value, szName, "a sequence of ints");
    const py::sequence items = py::reinterpret_borrow<py::sequence>(value);
    std::vector<long long> vetValues;
    vetValues.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i)
    {
        // Items are named like "joints[2]", so an error points at the item that failed.
        const std::string strItem = std::string(szName) + "[" + std::to_string(i) + "]";
        vetValues.push_back(Int(items[i], strItem.c_str(), nMin, nMax));
    }
    return vetValues;
}

std::optional<double> KoPyArgs::OptionalFloat(py::handle value, const char* szName)
{
    if (value.is_none())
        return std::nullopt;
    return Float(value, szName);
}

std::optional<double> KoPyArgs::Seconds(py::handle value, const char* szName, bool bNone)
{
    if (value.is_none())
    {
        // None is accepted only where the caller allows it.
        if (bNone)
            return std::nullopt;
        _WrongType(value, szName, "a number of seconds");
    }
    const double dSeconds = Float(value, szName);
    // NaN fails every comparison, so it needs its own test; infinity and -0.0 pass, infinity
    // meaning a wait without limit.
    if (std::isnan(dSeconds) || dSeconds < 0.0)
        throw py::value_error(std::string(szName) + " must be " + (bNone ? "None or " : "") +
                              "0 seconds or more (infinity: as long as it takes), got " +
                              py::str(value).cast<std::string>());
    return dSeconds;
}
