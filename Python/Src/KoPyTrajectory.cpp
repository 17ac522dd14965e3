#include "KoPyTrajectory.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "KoPyGil.h"

namespace py = pybind11;

namespace
{

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Values numpy casts a slice at a time: small enough that one slice holds
// the GIL for well under a millisecond.
const size_t c_nSliceValues = size_t(1) << 15;

[[noreturn]] void _NotNumbers(const char* szName, const std::string& strWhat)
{
    throw py::type_error(std::string(szName) + " must be an array or a sequence of real numbers, got " + strWhat);
}

std::string _TypeName(py::handle value)
{
    return Py_TYPE(value.ptr())->tp_name;
}

bool _IsMasked(py::handle values)
{
    // No masked array exists before numpy.ma is imported; importing it here
    // would cost every call.
    py::dict modules = py::module_::import("sys").attr("modules");
    if (!modules.contains("numpy.ma"))
        return false;
    py::object masked = modules["numpy.ma"].attr("MaskedArray");
    return PyObject_IsInstance(values.ptr(), masked.ptr()) == 1;
}

// An object array passes only if each element is a real number: numpy's
// cast would take the text "0.5" as 0.5.
void _CheckObjects(const py::array& array, const char* szName)
{
    py::object real = py::module_::import("numbers").attr("Real");
    py::object flat = array.attr("flat");
    for (py::handle item : flat)
    {
        if (PyBool_Check(item.ptr()) || PyObject_IsInstance(item.ptr(), real.ptr()) != 1)
        {
            PyErr_Clear();
            _NotNumbers(szName, "an object array holding " + _TypeName(item));
        }
    }
}

// Copies rows [nFirst, nFirst + nRows) of a float64 array with strides,
// checking each value. Returns the flat index of the first value that is
// not finite, or SIZE_MAX. Runs without the GIL.
size_t _CopyRows(const char* pData, py::ssize_t nRowStride, py::ssize_t nColStride, size_t nFirst, size_t nRows,
                 size_t nCols, double* pOut)
{
    for (size_t r = 0; r < nRows; ++r)
    {
        const char* pRow = pData + static_cast<py::ssize_t>(nFirst + r) * nRowStride;
        for (size_t c = 0; c < nCols; ++c)
        {
            double dValue;
            std::memcpy(&dValue, pRow + static_cast<py::ssize_t>(c) * nColStride, sizeof(dValue));
            if (!std::isfinite(dValue))
                return (nFirst + r) * nCols + c;
            pOut[(nFirst + r) * nCols + c] = dValue;
        }
    }
    return SIZE_MAX;
}

[[noreturn]] void _NotFinite(const char* szName, size_t nIndex, double dValue)
{
    throw py::value_error(std::string(szName) + " holds " + (std::isnan(dValue) ? "NaN" : "infinity") +
                          " at flat index " + std::to_string(nIndex) + ": every value must be finite");
}

}  // namespace

void SKoPyTrajectory::Row(size_t i, SKoQMRobotJointTrajectoryPoint* pRow) const
{
    const size_t nBase = i * nJoints;
    for (size_t j = 0; j < nJoints; ++j)
    {
        pRow[j].dPosition = pPositions[nBase + j];
        pRow[j].dVelocity = pVelocities ? pVelocities[nBase + j] : 0.0;
        pRow[j].dAcceleration = pAccelerations ? pAccelerations[nBase + j] : 0.0;
        pRow[j].dReserved = 0.0;
    }
}

py::array KoPyTrajectory::Array(py::handle values, const char* szName)
{
    if (values.is_none())
        throw py::type_error(std::string(szName) + " must not be None");
    if (PyUnicode_Check(values.ptr()) || PyBytes_Check(values.ptr()) || PyByteArray_Check(values.ptr()))
        _NotNumbers(szName, _TypeName(values));
    if (_IsMasked(values))
        throw py::type_error(std::string(szName) +
                             " is a masked array: its masked values would be sent; pass numpy.ma.filled(a, value) "
                             "or a.data if that is meant");
    // A view for an array (a subclass becomes a plain ndarray), a new array
    // for a sequence; its type is numpy's guess, checked below.
    // numpy's own error stays (e.g. rows of different lengths).
    const py::detail::npy_api& api = py::detail::npy_api::get();
    py::array array = py::reinterpret_steal<py::array>(
        api.PyArray_FromAny_(values.ptr(), nullptr, 0, 0, py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_, nullptr));
    if (!array)
        throw py::error_already_set();
    const char cKind = array.dtype().kind();
    if (cKind == 'O')
        _CheckObjects(array, szName);
    else if (cKind != 'f' && cKind != 'i' && cKind != 'u')
        _NotNumbers(szName, "an array of dtype " + py::str(array.dtype()).cast<std::string>());
    if (array.ndim() != 2)
        throw py::value_error(std::string(szName) + " must have 2 dimensions (points, joints), got " +
                              std::to_string(array.ndim()));
    return array;
}

std::unique_ptr<double[]> KoPyTrajectory::Copy(const py::array& array, const char* szName)
{
    const size_t nRows = static_cast<size_t>(array.shape(0));
    const size_t nCols = static_cast<size_t>(array.shape(1));
    std::unique_ptr<double[]> pOut(new double[std::max<size_t>(1, nRows * nCols)]);
    const py::dtype dtype = array.dtype();
    const bool bDouble = dtype.kind() == 'f' && dtype.itemsize() == 8 && dtype.attr("isnative").cast<bool>();
    size_t nBad = SIZE_MAX;
    if (bDouble)
    {
        // The buffer export keeps the memory where it is (numpy refuses to
        // resize an array that exports a buffer) while the GIL is let go.
        const py::buffer_info info = array.request();
        const char* pData = static_cast<const char*>(info.ptr);
        const py::ssize_t nRowStride = info.strides[0];
        const py::ssize_t nColStride = info.strides[1];
        {
            CKoPyGilRelease release;
            nBad = _CopyRows(pData, nRowStride, nColStride, 0, nRows, nCols, pOut.get());
        }
        if (nBad != SIZE_MAX)
        {
            double dValue;
            std::memcpy(&dValue,
                        pData + static_cast<py::ssize_t>(nBad / nCols) * nRowStride +
                            static_cast<py::ssize_t>(nBad % nCols) * nColStride,
                        sizeof(dValue));
            _NotFinite(szName, nBad, dValue);
        }
        return pOut;
    }
    // Another type: numpy's own cast, a slice of rows at a time.
    const size_t nSliceRows = std::max<size_t>(1, c_nSliceValues / std::max<size_t>(1, nCols));
    for (size_t nFirst = 0; nFirst < nRows; nFirst += nSliceRows)
    {
        const size_t nTake = std::min(nSliceRows, nRows - nFirst);
        py::object slice = array[py::slice(static_cast<py::ssize_t>(nFirst), static_cast<py::ssize_t>(nFirst + nTake), 1)];
        const DoubleArray cast = DoubleArray::ensure(slice);
        if (!cast)
            _NotNumbers(szName, "values numpy does not turn into float64");
        const double* pCast = cast.data();
        for (size_t k = 0; k < nTake * nCols; ++k)
        {
            if (!std::isfinite(pCast[k]))
                _NotFinite(szName, nFirst * nCols + k, pCast[k]);
            pOut[nFirst * nCols + k] = pCast[k];
        }
        {
            // Lets a thread that waits for the GIL take it between slices.
            CKoPyGilRelease release;
        }
        // Ctrl-C ends a long cast here, not after it.
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
    }
    return pOut;
}
