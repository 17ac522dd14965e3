#include "KoPyArgs.h"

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

bool _IsInt(py::handle value)
{
    return !PyBool_Check(value.ptr()) && PyIndex_Check(value.ptr());
}

}  // namespace

bool KoPyArgs::Bool(py::handle value, const char* szName)
{
    if (value.ptr() == Py_True)
        return true;
    if (value.ptr() == Py_False)
        return false;
    _WrongType(value, szName, "True or False");
}

long long KoPyArgs::Int(py::handle value, const char* szName, long long nMin, long long nMax)
{
    if (!_IsInt(value))
        _WrongType(value, szName, "an int");
    int nOverflow = 0;
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index)
        throw py::error_already_set();
    const long long nValue = PyLong_AsLongLongAndOverflow(index.ptr(), &nOverflow);
    if (nValue == -1 && PyErr_Occurred())
        throw py::error_already_set();
    if (nOverflow != 0 || nValue < nMin || nValue > nMax)
        throw py::value_error(std::string(szName) + " must be " + std::to_string(nMin) + " to " +
                              std::to_string(nMax) + ", got " + py::str(index).cast<std::string>());
    return nValue;
}

unsigned long long KoPyArgs::UInt64(py::handle value, const char* szName)
{
    if (!_IsInt(value))
        _WrongType(value, szName, "an int");
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index)
        throw py::error_already_set();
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
    if (PyBool_Check(value.ptr()) || !(PyLong_Check(value.ptr()) || PyNumber_Check(value.ptr())) ||
        PyComplex_Check(value.ptr()))
        _WrongType(value, szName, "a number");
    const double dValue = PyFloat_AsDouble(value.ptr());
    if (dValue == -1.0 && PyErr_Occurred())
    {
        PyErr_Clear();
        _WrongType(value, szName, "a number");
    }
    return dValue;
}

std::optional<double> KoPyArgs::OptionalFloat(py::handle value, const char* szName)
{
    if (value.is_none())
        return std::nullopt;
    return Float(value, szName);
}
