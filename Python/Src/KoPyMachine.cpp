#include "KoPyMachine.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cxxabi.h>
#include <new>
#include <set>
#include <utility>

#include "KoPyDevices.h"
#include "KoPyErrors.h"
#include "KoPyGil.h"
#include "KoPyLife.h"
#include "KoPyLimbUse.h"
#include "KoPyTime.h"
#include "KoRobotMovement.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace
{

using Clock = std::chrono::steady_clock;
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

const int c_nFingerValues = 7;
// How often a wait that Ctrl-C must reach looks at Python's signals.
const std::chrono::milliseconds c_tSignalSlice(50);

// One machine may be started in a process: the kit below is one.
std::mutex g_mutexOwner;
CKoPyMachine* g_pOwner = nullptr;

// Every machine alive, for the exit hook.
std::mutex g_mutexMachines;
std::set<CKoPyMachine*> g_setMachines;

// Written in a child by the fork's own handler, read by the module's Python
// fork hook after it: a machine owned the kit at the fork, or the parent
// had lost it itself.
bool g_bLostAtFork = false;
bool g_bLostBeforeFork = false;

// Report threads nobody joins (released from inside their own callable, or
// left by the exit hook), until each has let go of Python for good.
std::mutex g_mutexDetached;
std::condition_variable g_cvDetached;
int g_nDetached = 0;
// How long the exit hook waits for them: a callable that never returns
// must not hang the exit. A thread still in its callable after that parks
// when Python would end it (see _ParkOnExit).
const std::chrono::seconds c_tDetachedWait(5);

// Runs a call that may run Python code, which may let the GIL go. Taking it
// back while the interpreter finalizes, Python ends the thread with an
// unwind (pthread_exit) that would run this thread's C++ destructors
// without the GIL. That unwind is caught here and the thread parks instead;
// the process's exit ends it. Used only where no object with a destructor
// lies between the call and this frame.
template <class TCall>
auto _ParkOnExit(TCall call)
{
    try
    {
        return call();
    }
    catch (abi::__forced_unwind&)
    {
        KoPyGil::Park();
    }
}

// Lets go of a reference, which may run Python code, as _ParkOnExit.
void _Drop(py::object& object)
{
    PyObject* pObject = object.release().ptr();
    _ParkOnExit([pObject] { Py_XDECREF(pObject); });
}

template <class TCall>
auto _Unlocked(TCall call)
{
    CKoPyGilRelease release;
    return call();
}

double _Now()
{
    // steady_clock is CLOCK_MONOTONIC, the clock of time.monotonic().
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

[[noreturn]] void _NotNumbers(const char* szName, const std::string& strWhat)
{
    throw py::type_error(std::string(szName) + " takes numbers (a list, a tuple or a numpy array of ints or "
                                               "floats), got " +
                         strWhat);
}

// numpy's kinds of numbers: signed and unsigned ints and floats. A bool, a
// complex number, text, bytes, a date or a record is no position.
bool _IsNumberKind(char cKind)
{
    return cKind == 'i' || cKind == 'u' || cKind == 'f';
}

// An item of an object array: a Python or numpy real number.
bool _IsNumberObject(py::handle item)
{
    PyObject* pItem = item.ptr();
    if (PyFloat_Check(pItem) || (PyLong_Check(pItem) && !PyBool_Check(pItem)))
        return true;
    if (PyBool_Check(pItem) || PyComplex_Check(pItem) || !PyNumber_Check(pItem))
        return false;
    // numpy's scalars have number slots whatever they hold: their kind says.
    if (py::hasattr(item, "dtype"))
        return py::isinstance<py::dtype>(item.attr("dtype")) && _IsNumberKind(item.attr("dtype").cast<py::dtype>().kind());
    return true;
}

bool _IsMasked(py::handle values)
{
    // No masked array exists unless numpy.ma was imported; it is not
    // imported here, so no other thread runs meanwhile.
    const py::object ma = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("numpy.ma").ptr()));
    if (!ma)
    {
        PyErr_Clear();
        return false;
    }
    return py::isinstance(values, ma.attr("MaskedArray"));
}

// A list or tuple of Python floats and ints, the common case of a point,
// read without numpy's look at each item's type; nothing when an item is
// anything else.
std::optional<DoubleArray> _FromFloats(py::handle values, const char* szName)
{
    const py::ssize_t nSize = PySequence_Fast_GET_SIZE(values.ptr());
    PyObject** ppItems = PySequence_Fast_ITEMS(values.ptr());
    for (py::ssize_t i = 0; i < nSize; ++i)
    {
        if (!PyFloat_Check(ppItems[i]) && !(PyLong_Check(ppItems[i]) && !PyBool_Check(ppItems[i])))
            return std::nullopt;
    }
    DoubleArray array(nSize);
    double* pData = array.mutable_data();
    for (py::ssize_t i = 0; i < nSize; ++i)
    {
        pData[i] = PyFloat_Check(ppItems[i]) ? PyFloat_AS_DOUBLE(ppItems[i]) : PyLong_AsDouble(ppItems[i]);
        if (pData[i] == -1.0 && PyErr_Occurred())
        {
            PyErr_Clear();
            throw py::value_error(std::string(szName) + "[" + std::to_string(i) + "] is an int too large for a float");
        }
    }
    return array;
}

// Numbers only: numpy would read text as numbers ("0.5" as 0.5), a masked
// array as its data under the mask and a bool as 0 or 1. Each of those is
// refused here, before anything is sent, naming what came.
DoubleArray _AsArray(py::handle values, const char* szName)
{
    const py::detail::npy_api& api = py::detail::npy_api::get();
    PyObject* pValues = values.ptr();
    if (Py_TYPE(pValues) == api.PyArray_Type_)
    {
        // The fast path: an array of float64 (or another number) as it is.
        const py::array given = py::reinterpret_borrow<py::array>(values);
        if (_IsNumberKind(given.dtype().kind()))
            return DoubleArray::ensure(values);
    }
    else if (PyList_Check(pValues) || PyTuple_Check(pValues))
    {
        std::optional<DoubleArray> array = _FromFloats(values, szName);
        if (array)
            return std::move(*array);
    }
    else if (PyUnicode_Check(pValues) || PyBytes_Check(pValues) || PyByteArray_Check(pValues))
    {
        _NotNumbers(szName, std::string(Py_TYPE(pValues)->tp_name));
    }
    else if (api.PyArray_Check_(pValues) && _IsMasked(values))
    {
        throw py::type_error(std::string(szName) +
                             " takes no masked array: its masked items would be sent as they are; pass "
                             "numpy.ma.filled(values, fill_value) or the array's .data explicitly");
    }
    // Anything else is made an array of the type numpy finds for it: a
    // list holding text is an array of text, one holding None or other
    // objects an object array, whose items are looked at one by one.
    // numpy's own error stays (e.g. rows of different lengths).
    const py::array array = py::reinterpret_steal<py::array>(
        api.PyArray_FromAny_(pValues, nullptr, 0, 0, py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_, nullptr));
    if (!array)
        throw py::error_already_set();
    const char cKind = array.dtype().kind();
    if (cKind == 'O')
    {
        const py::array flat = py::reinterpret_borrow<py::array>(array.attr("ravel")());
        for (py::ssize_t i = 0; i < flat.size(); ++i)
        {
            const py::object item = flat.attr("__getitem__")(i);
            if (!_IsNumberObject(item))
                _NotNumbers(szName, std::string("an item of type ") + Py_TYPE(item.ptr())->tp_name + " at flat index " +
                                        std::to_string(i));
        }
    }
    else if (!_IsNumberKind(cKind))
    {
        _NotNumbers(szName, cKind == 'U'   ? std::string("text")
                            : cKind == 'S' ? std::string("bytes")
                                           : "an array of dtype " + py::str(array.dtype()).cast<std::string>());
    }
    DoubleArray converted = DoubleArray::ensure(array);
    if (!converted)
        _NotNumbers(szName, "items that do not convert to float");
    return converted;
}

void _CheckFinite(const DoubleArray& array, const char* szName)
{
    const double* pData = array.data();
    for (py::ssize_t i = 0; i < array.size(); ++i)
    {
        if (!std::isfinite(pData[i]))
            throw py::value_error(std::string(szName) + " holds " + (std::isnan(pData[i]) ? "NaN" : "infinity") +
                                  " at flat index " + std::to_string(i) + ": every value must be finite");
    }
}

// An array of the given dimensions, checked finite; an absent one (None) is
// zeros of the shape of positions.
DoubleArray _Values(py::handle values, const char* szName, py::ssize_t nDims, const DoubleArray* pShapeOf)
{
    if (values.is_none())
    {
        if (pShapeOf == nullptr)
            throw py::type_error(std::string(szName) + " must not be None");
        DoubleArray zeros(std::vector<py::ssize_t>(pShapeOf->shape(), pShapeOf->shape() + pShapeOf->ndim()));
        std::fill(zeros.mutable_data(), zeros.mutable_data() + zeros.size(), 0.0);
        return zeros;
    }
    DoubleArray array = _AsArray(values, szName);
    if (array.ndim() != nDims)
        throw py::value_error(std::string(szName) + " must have " + std::to_string(nDims) + " dimension" +
                              (nDims == 1 ? "" : "s") + ", got " + std::to_string(array.ndim()));
    if (pShapeOf != nullptr)
    {
        for (py::ssize_t d = 0; d < nDims; ++d)
        {
            if (array.shape(d) != pShapeOf->shape(d))
                throw py::value_error(std::string(szName) + " must have the shape of positions: " +
                                      std::to_string(array.shape(d)) + " against " +
                                      std::to_string(pShapeOf->shape(d)) + " in dimension " + std::to_string(d));
        }
    }
    _CheckFinite(array, szName);
    return array;
}

std::vector<SKoQMRobotJointTrajectoryPoint> _Points(const DoubleArray& positions, const DoubleArray& velocities,
                                                    const DoubleArray& accelerations)
{
    std::vector<SKoQMRobotJointTrajectoryPoint> vetPoints(static_cast<size_t>(positions.size()));
    for (size_t i = 0; i < vetPoints.size(); ++i)
        vetPoints[i] = {positions.data()[i], velocities.data()[i], accelerations.data()[i], 0.0};
    return vetPoints;
}

py::array_t<double> _Array(const double* pValues, size_t nCount)
{
    py::array_t<double> array(static_cast<py::ssize_t>(nCount));
    std::copy(pValues, pValues + nCount, array.mutable_data());
    return array;
}

// A point count for a limb: the kit takes 1 to the joint count. -2 stands
// for a count outside that range, as the kit answers it.
int _CheckJointCount(IKoQMRobotMachineApp* pApp, unsigned char byLimb, py::ssize_t nJoints, unsigned int& nCount)
{
    nCount = 0;
    const int nResult = pApp->GetCurPV(byLimb, nullptr, nCount);
    if (nResult != 0)
        return nResult;
    return nJoints >= 1 && static_cast<size_t>(nJoints) <= nCount ? 0 : -2;
}

[[noreturn]] void _RaiseJointCount(int nLimb, py::ssize_t nJoints, unsigned int nCount)
{
    throw py::value_error("a point of limb " + std::to_string(nLimb) + " holds 1 to " + std::to_string(nCount) +
                          " joints, got " + std::to_string(nJoints));
}

py::object _Report(const SKoPyReport& sReport)
{
    return py::cast(sReport);
}

bool _IsFinalizing()
{
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace

CKoPyMachine::CKoPyMachine(size_t nQueueSize, py::handle address, py::handle port)
    : m_pApp(nullptr),
      m_sController(KoPyAddress::Check(address, port)),
      m_bStarted(false),
      m_nStarting(0),
      m_nStops(0),
      m_queue(nQueueSize),
      m_pDispatch(std::make_shared<SKoPyDispatch>(nQueueSize))
{
    KoPyLife::CheckKit();
    if (!KoCreateQMRobotMachineApp(&m_pApp) || m_pApp == nullptr)
        throw std::runtime_error("the kit made no machine application");
    m_pApp->RegisterCB(this);
    std::lock_guard<std::mutex> lock(g_mutexMachines);
    g_setMachines.insert(this);
}

CKoPyMachine::~CKoPyMachine()
{
    CKoPyLimbUse::EndMachine(this, EKoPyEnd::Release);
    {
        std::lock_guard<std::mutex> lock(g_mutexMachines);
        g_setMachines.erase(this);
    }
    // A child that lost the kit keeps the machines it inherited for good
    // (AfterFork); one made there failed in its constructor. Every lock of
    // the kit may be held by a thread that is not there: nothing is touched.
    if (KoPyLife::KitLost())
        return;
    if (_IsOwner())
        _StopKit();
    // Waits for a report in progress on the receive thread, which never
    // waits for Python: safe with the GIL held.
    m_pApp->RegisterCB(nullptr);
    _StopDispatcher();
    _TellKept(*m_pDispatch, "its machine released");
}

bool CKoPyMachine::_IsOwner() const
{
    std::lock_guard<std::mutex> lock(g_mutexOwner);
    return g_pOwner == this;
}

void CKoPyMachine::Check(const char* szCall, int nResult) const
{
    if (nResult != 0)
        Raise(szCall, nResult);
}

void CKoPyMachine::Raise(const char* szCall, int nResult) const
{
    // Before start and after stop the kit answers every call with -16, its
    // null pointer: the code stays, the text says what to do.
    if (nResult == -16 && !_IsOwner())
        KoPyErrors::Raise(szCall, nResult,
                          "this korobot.Machine is not started: call start() first (after stop(), start() again)");
    KoPyErrors::Raise(szCall, nResult);
}

void CKoPyMachine::_ReleaseOwner()
{
    // A start of this machine still under way keeps the kit: it may be
    // about to undo what it set up, and another machine started meanwhile
    // would have its kit torn down. The last one lets go (_CountOutStart).
    std::lock_guard<std::mutex> lock(g_mutexOwner);
    if (g_pOwner == this && m_nStarting == 0)
        g_pOwner = nullptr;
}

void CKoPyMachine::_CountOutStart()
{
    std::lock_guard<std::mutex> lock(g_mutexOwner);
    --m_nStarting;
    // A stop came while this call was under way and left the kit to it.
    if (m_nStarting == 0 && !m_bStarted.load() && g_pOwner == this)
        g_pOwner = nullptr;
}

void CKoPyMachine::_EndWaits()
{
    m_nStops.fetch_add(1);
    m_queue.Wake();
}

void CKoPyMachine::_StopKit()
{
    _EndWaits();
    {
        CKoPyGilRelease release;
        std::lock_guard<std::mutex> lock(m_mutexLife);
        // Looked at again under m_mutexLife, which every release of the kit
        // holds: a start of this machine that ended while this call waited
        // for the lock may have let go of the kit, and another machine
        // started it meanwhile.
        if (!_IsOwner())
            return;
        m_pApp->Stop();
        m_bStarted = false;
        // Under m_mutexLife, which a failed start holds while it undoes its
        // set-up: it finds the kit still its machine's, or another's.
        _ReleaseOwner();
    }
}

unsigned char CKoPyMachine::_Limb(int nLimb) const
{
    if (nLimb < 1 || nLimb > 6)
        throw py::value_error("limb must be 1 to 6 (1 and 2 the arms, 3 the head, 4 the waist, 5 and 6 the legs), got " +
                              std::to_string(nLimb));
    return static_cast<unsigned char>(nLimb);
}

void CKoPyMachine::RaisePending()
{
    // Every call of a machine begins here.
    KoPyLife::CheckKit();
    SKoPyDispatch& sDispatch = *m_pDispatch;
    if (sDispatch.pending.is_none())
        return;
    py::object error = sDispatch.pending;
    const uint64_t nMore = sDispatch.nMoreRaised;
    sDispatch.pending = py::none();
    sDispatch.nMoreRaised = 0;
    // Raised here, the original would show this call's frames, not the
    // callable's: it is the cause, with the callable's traceback.
    py::object callbackError = KoPyErrors::CallbackError(error, nMore);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(callbackError.ptr())), callbackError.ptr());
    throw py::error_already_set();
}

void CKoPyMachine::Start(double dTimeout)
{
    RaisePending();
    if (std::isnan(dTimeout) || dTimeout < 0.0)
        throw py::value_error("timeout must be 0 seconds or more (infinity: until the controller answers)");
    {
        std::lock_guard<std::mutex> lock(g_mutexOwner);
        if (g_pOwner != nullptr && g_pOwner != this)
            throw std::runtime_error("another korobot.Machine is started in this process: the kit drives one robot "
                                     "per process, so stop that machine before starting this one");
        g_pOwner = this;
        ++m_nStarting;
    }
    // Counts this call out on every way out, raises included, unless a
    // failed start counted itself out already (_UndoStart).
    struct SStarting
    {
        CKoPyMachine* pMachine;
        bool bCountedIn;
        ~SStarting()
        {
            if (!bCountedIn)
                return;
            // Under m_mutexLife, as every release of the kit: a stop that
            // found the kit this machine's stops it only while it still is.
            CKoPyGilRelease release;
            std::lock_guard<std::mutex> lock(pMachine->m_mutexLife);
            pMachine->_CountOutStart();
        }
    } sStarting{this, true};
    // Started already (here or on another thread): the kit's Start answers 0
    // while running, and nothing is to be undone.
    if (_Unlocked([&] {
            std::lock_guard<std::mutex> lock(m_mutexLife);
            return m_bStarted.load();
        }))
        return;
    const uint64_t nStopsSeen = m_nStops.load();
    const Clock::time_point tDeadline = KoPyTime::After(Clock::now(), dTimeout);

    // The application's Start holds its own lock while it waits for the
    // controller, and Stop waits for that lock: a Ctrl-C could not end that
    // wait. So the module waits for the controller itself, in slices between
    // which Python's signals are looked at, and hands Start only the set-up.
    // This machine's controller, by the movement library's order: a refused
    // KOROBOT_CONTROLLER_ADDRESS raises here, before anything is started.
    const std::string strRefused = _Unlocked([&] { return KoPyAddress::Apply(m_sController); });
    if (!strRefused.empty())
    {
        _Unlocked([&] {
            std::lock_guard<std::mutex> lock(m_mutexLife);
            if (!m_bStarted)
                _UndoStart(sStarting.bCountedIn);
            return 0;
        });
        throw py::value_error(strRefused + "; nothing was started");
    }
    _Unlocked([] { KoRobotMovementInit(); return 0; });
    for (;;)
    {
        const bool bReady = _Unlocked([&] {
            const Clock::time_point tSliceEnd = std::min(tDeadline, Clock::now() + c_tSignalSlice);
            for (;;)
            {
                IKoRobotMovementFactory* pFactory = nullptr;
                if (KoCreateRobotMovementFactory(&pFactory))
                {
                    pFactory->Release();
                    return true;
                }
                if (m_nStops.load() != nStopsSeen || Clock::now() >= tSliceEnd)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        if (bReady || m_nStops.load() != nStopsSeen || Clock::now() >= tDeadline)
            break;
        if (PyErr_CheckSignals() != 0)
        {
            py::error_already_set interrupt;
            _Unlocked([&] {
                std::lock_guard<std::mutex> lock(m_mutexLife);
                if (!m_bStarted)
                    _UndoStart(sStarting.bCountedIn);
                return 0;
            });
            interrupt.restore();
            throw py::error_already_set();
        }
    }

    bool bBroughtUp = false;  // this call's Start brought the kit up
    const int nResult = _Unlocked([&] {
        std::lock_guard<std::mutex> lock(m_mutexLife);
        const bool bStopped = m_nStops.load() != nStopsSeen;  // by another thread, meanwhile
        // Another start of this machine brought the kit up meanwhile: it is
        // that call's, to keep.
        if (m_bStarted)
            return bStopped ? -7 : 0;
        int nCode = -7;
        if (!bStopped)
        {
            const double dLeftMs = std::chrono::duration<double, std::milli>(tDeadline - Clock::now()).count();
            // The kit counts milliseconds in 32 bits: a longer time-out is
            // its longest, which its set-up never comes near.
            nCode = m_pApp->Start(static_cast<unsigned int>(
                std::min(std::max(0.0, std::ceil(dLeftMs)), static_cast<double>(UINT_MAX))));
            m_bStarted = bBroughtUp = nCode == 0;
        }
        if (nCode != 0)
            _UndoStart(sStarting.bCountedIn);
        return nCode;
    });
    if (nResult != 0)
        KoPyErrors::Raise("Start", nResult);
    if (bBroughtUp && PyErr_CheckSignals() != 0)
    {
        py::error_already_set interrupt;
        _StopKit();
        interrupt.restore();
        throw py::error_already_set();
    }
}

void CKoPyMachine::_UndoStart(bool& bCountedIn)
{
    {
        // Counting out and deciding are one step: two failing starts that
        // each counted the other in would otherwise both leave the undoing
        // to the other. Another start of this machine still under way keeps
        // the kit up or leaves it stopped.
        std::lock_guard<std::mutex> lock(g_mutexOwner);
        --m_nStarting;
        bCountedIn = false;
        if (m_nStarting != 0)
            return;
    }
    // A start that failed may leave the kit trying to connect: a failed or
    // interrupted start leaves it stopped, as the README's host does; only
    // while this machine owns the kit, which a stop leaves to the starts of
    // its machine still under way, so that no other machine has started it.
    if (_IsOwner())
        m_pApp->Stop();
    // A start that came meanwhile waits for m_mutexLife and owns the kit.
    std::lock_guard<std::mutex> lock(g_mutexOwner);
    if (m_nStarting == 0 && g_pOwner == this)
        g_pOwner = nullptr;
}

void CKoPyMachine::Stop()
{
    KoPyLife::CheckKit();
    CKoPyLimbUse::EndMachine(this, EKoPyEnd::Stop);
    if (_IsOwner())
        _StopKit();
    else
        _EndWaits();
    RaisePending();
}

int CKoPyMachine::GetJointCount(int nLimb)
{
    RaisePending();
    const unsigned char byLimb = _Limb(nLimb);
    unsigned int nCount = 0;
    Check("GetCurPV", _Unlocked([&] { return m_pApp->GetCurPV(byLimb, nullptr, nCount); }));
    return static_cast<int>(nCount);
}

py::tuple CKoPyMachine::GetCurPV(int nLimb)
{
    RaisePending();
    const unsigned char byLimb = _Limb(nLimb);
    std::vector<SKoQMRobotJointTrajectoryPoint> vetPoints;
    const int nResult = _Unlocked([&] {
        unsigned int nCount = 0;
        int nCode = m_pApp->GetCurPV(byLimb, nullptr, nCount);
        if (nCode != 0 || nCount == 0)
            return nCode;
        vetPoints.resize(nCount);
        nCode = m_pApp->GetCurPV(byLimb, vetPoints.data(), nCount);
        // The count answered is the limb's: it may have shrunk meanwhile.
        vetPoints.resize(std::min<size_t>(vetPoints.size(), nCount));
        return nCode;
    });
    Check("GetCurPV", nResult);
    py::array_t<double> positions(static_cast<py::ssize_t>(vetPoints.size()));
    py::array_t<double> velocities(static_cast<py::ssize_t>(vetPoints.size()));
    for (size_t i = 0; i < vetPoints.size(); ++i)
    {
        positions.mutable_data()[i] = vetPoints[i].dPosition;
        velocities.mutable_data()[i] = vetPoints[i].dVelocity;
    }
    return py::make_tuple(positions, velocities);
}

void CKoPyMachine::BeginPV(int nLimb, long long nCount)
{
    RaisePending();
    const unsigned char byLimb = _Limb(nLimb);
    if (nCount < 0 || nCount > INT_MAX)
        throw py::value_error("count must be 0 to " + std::to_string(INT_MAX) + ", got " + std::to_string(nCount));
    Check("BeginPV", _Unlocked([&] { return m_pApp->BeginPV(byLimb, static_cast<int>(nCount)); }));
}

void CKoPyMachine::PushPV(int nLimb, unsigned long long nValue, py::handle positions, py::handle velocities,
                          py::handle accelerations, bool bRaw)
{
    RaisePending();
    const unsigned char byLimb = _Limb(nLimb);
    const DoubleArray pos = _Values(positions, "positions", 1, nullptr);
    const DoubleArray vel = _Values(velocities, "velocities", 1, &pos);
    const DoubleArray acc = _Values(accelerations, "accelerations", 1, &pos);
    // Copied while the GIL is held: another thread may change the arrays.
    std::vector<SKoQMRobotJointTrajectoryPoint> vetPoints = _Points(pos, vel, acc);
    unsigned int nCount = 0;
    bool bCountOk = true;
    const int nResult = _Unlocked([&] {
        const int nCode = _CheckJointCount(m_pApp, byLimb, pos.size(), nCount);
        if (nCode == -2)
            bCountOk = false;
        if (nCode != 0)
            return nCode;
        return m_pApp->PushPV(byLimb, nValue, vetPoints.data(), static_cast<unsigned int>(vetPoints.size()), bRaw);
    });
    if (!bCountOk)
        _RaiseJointCount(nLimb, pos.size(), nCount);
    Check("PushPV", nResult);
}

void CKoPyMachine::EndPV(int nLimb, bool bWait)
{
    RaisePending();
    const unsigned char byLimb = _Limb(nLimb);
    Check("EndPV", _Unlocked([&] { return m_pApp->EndPV(byLimb, bWait); }));
}

void CKoPyMachine::SetFingerPos(bool bLeft, py::handle values, bool bWait)
{
    RaisePending();
    const DoubleArray array = _Values(values, "values", 1, nullptr);
    if (array.size() != c_nFingerValues)
        throw py::value_error("values must hold 7 values, one per finger; got " + std::to_string(array.size()));
    double dValues[c_nFingerValues];
    std::copy(array.data(), array.data() + c_nFingerValues, dValues);
    Check("SetFingerPos", _Unlocked([&] { return m_pApp->SetFingerPos(bLeft, dValues, bWait); }));
}

py::array_t<double> CKoPyMachine::GetFingerPos(bool bLeft)
{
    RaisePending();
    // A value the kit leaves unwritten (the seventh, for a controller of
    // version code 0) reads as NaN, not as a position.
    double dValues[c_nFingerValues];
    std::fill(dValues, dValues + c_nFingerValues, std::nan(""));
    Check("GetFingerPos", _Unlocked([&] { return m_pApp->GetFingerPos(bLeft, dValues); }));
    return _Array(dValues, c_nFingerValues);
}

void CKoPyMachine::EmergencyStop(int nLimb)
{
    // A report callable's earlier raise comes back after the stop, as from
    // stop(): raised first, it would leave the limb moving.
    const unsigned char byLimb = _Limb(nLimb);
    // A motion's next point would undo the stop: it ends first.
    CKoPyLimbUse::EndLimb(byLimb);
    if (!_IsOwner())
        Raise("EmergencyStop", -16);
    // Through the movement library's factory, as the README's stop code:
    // every object it hands out carries a reference, so a stop on another
    // thread frees nothing under this call.
    const int nResult = _Unlocked([&] {
        IKoRobotMovementFactory* pFactory = nullptr;
        if (!KoCreateRobotMovementFactory(&pFactory))
            return -16;
        IKoRobotMovementLimbs* pLimbs = nullptr;
        int nCode = -16;
        if (pFactory->QueryMovementLimbs(byLimb, &pLimbs) && pLimbs != nullptr)
        {
            nCode = pLimbs->EmergencyStop();
            pLimbs->Release();
        }
        pFactory->Release();
        return nCode;
    });
    Check("EmergencyStop", nResult);
    RaisePending();
}

void CKoPyMachine::EmergencyStopJoint(int nLimb, int nJoint)
{
    // As for the limb: the stop first, a report callable's raise after it.
    py::object joint = _QueryJoint(nLimb, nJoint);
    if (joint.is_none())
        throw py::value_error("limb " + std::to_string(nLimb) + " has no joint " + std::to_string(nJoint));
    CKoPyLimbUse::EndLimb(static_cast<unsigned char>(nLimb));
    joint.cast<CKoPyJoint&>().EmergencyStop();
    RaisePending();
}

void CKoPyMachine::EmergencyStopHand(int nHand)
{
    // The kit addresses hand N as motor 8 of group N, arm N's group: the
    // hand rides on that arm, whose next point would move it on.
    if (nHand == EKoRobotMovementHandType_Right || nHand == EKoRobotMovementHandType_Left)
        CKoPyLimbUse::EndLimb(static_cast<unsigned char>(nHand));
    py::object hand = _QueryHand(nHand);
    if (hand.is_none())
        Raise("EmergencyStop", -16);
    hand.cast<CKoPyHand&>().EmergencyStop();
    RaisePending();
}

py::object CKoPyMachine::QueryCtrlMovement()
{
    RaisePending();
    if (!_IsOwner())
        Raise("QueryCtrlMovement", -16);
    // The application hands out the control device without a reference,
    // valid until stop; the factory hands it out with one, so the Python
    // object may outlive a stop on another thread.
    IKoRobotMovementControlDevice* pControl = nullptr;
    const bool bHave = _Unlocked([&] {
        IKoRobotMovementFactory* pFactory = nullptr;
        if (!KoCreateRobotMovementFactory(&pFactory))
            return false;
        pFactory->QueryControlDevice(&pControl);
        pFactory->Release();
        return true;
    });
    if (!bHave)
        Raise("QueryCtrlMovement", -16);
    if (pControl == nullptr)
        return py::none();
    return py::cast(new CKoPyControl(pControl), py::return_value_policy::take_ownership);
}

py::object CKoPyMachine::QueryMovementJoint(int nLimb, int nJoint)
{
    RaisePending();
    return _QueryJoint(nLimb, nJoint);
}

py::object CKoPyMachine::_QueryJoint(int nLimb, int nJoint)
{
    const unsigned char byLimb = _Limb(nLimb);
    if (nJoint < 1 || nJoint > 255)
        throw py::value_error("joint must be 1 to the limb's joint count, got " + std::to_string(nJoint));
    IKoRobotMovementJoint* pJoint = nullptr;
    Check("QueryMovementJoint", _Unlocked([&] {
        return m_pApp->QueryMovementJoint(byLimb, static_cast<unsigned char>(nJoint), &pJoint);
    }));
    if (pJoint == nullptr)
        return py::none();
    return py::cast(new CKoPyJoint(pJoint), py::return_value_policy::take_ownership);
}

py::object CKoPyMachine::QueryHandMovementJoint(int nHand)
{
    RaisePending();
    return _QueryHand(nHand);
}

py::object CKoPyMachine::_QueryHand(int nHand)
{
    if (nHand != EKoRobotMovementHandType_Right && nHand != EKoRobotMovementHandType_Left)
        throw py::value_error("hand must be 1 (right) or 2 (left), got " + std::to_string(nHand));
    if (!_IsOwner())
        return py::none();
    // As for the control device: the factory's hand carries a reference.
    IKoRobotMovementHandDevice* pHand = _Unlocked([&] {
        IKoRobotMovementHandDevice* pFound = nullptr;
        IKoRobotMovementFactory* pFactory = nullptr;
        if (!KoCreateRobotMovementFactory(&pFactory))
            return pFound;
        pFactory->QueryHandDevice(static_cast<unsigned char>(nHand), &pFound);
        pFactory->Release();
        return pFound;
    });
    if (pHand == nullptr)
        return py::none();
    return py::cast(new CKoPyHand(pHand), py::return_value_policy::take_ownership);
}

py::object CKoPyMachine::Latest(int nLimb)
{
    RaisePending();
    const unsigned char byLimb = _Limb(nLimb);
    SKoPyReport sReport;
    {
        std::lock_guard<std::mutex> lock(m_mutexLatest);
        sReport = m_sLatest[byLimb];
    }
    if (sReport.nCount == 0)
        return py::none();
    return _Report(sReport);
}

py::object CKoPyMachine::GetReport(std::optional<double> timeout)
{
    RaisePending();
    if (timeout && (std::isnan(*timeout) || *timeout < 0.0))
        throw py::value_error("timeout must be None or a number of seconds, 0 or more");
    // Saturated: a time-out past the clock's range waits as asked instead
    // of wrapping into the past and ending at once.
    const Clock::time_point tDeadline = !timeout ? Clock::time_point::max() : KoPyTime::After(Clock::now(), *timeout);
    const uint64_t nStopsSeen = m_nStops.load();
    SKoPyReport sReport;
    for (;;)
    {
        const bool bGot = _Unlocked([&] {
            const Clock::time_point tNow = Clock::now();
            const Clock::time_point tSliceEnd = tDeadline - tNow > c_tSignalSlice ? tNow + c_tSignalSlice : tDeadline;
            return m_queue.Pop(sReport, tSliceEnd);
        });
        if (bGot)
            return _Report(sReport);
        // A stop ends the wait; after a stop, and before the next start, the
        // queue's last reports are handed out and then nothing is waited for.
        if (Clock::now() >= tDeadline || m_nStops.load() != nStopsSeen || (nStopsSeen != 0 && !m_bStarted.load()))
            return py::none();
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
    }
}

uint64_t CKoPyMachine::Dropped() const
{
    KoPyLife::CheckKit();
    return m_queue.Dropped();
}

uint64_t CKoPyMachine::CallbackDropped() const
{
    KoPyLife::CheckKit();
    return m_pDispatch->queue.Dropped();
}

size_t CKoPyMachine::QueueSize() const
{
    return m_queue.Capacity();
}

void CKoPyMachine::OnReport(py::object callable, py::object onError)
{
    if (!callable.is_none() && !PyCallable_Check(callable.ptr()))
        throw py::type_error("on_report takes a callable or None");
    if (!onError.is_none() && !PyCallable_Check(onError.ptr()))
        throw py::type_error("on_error must be a callable or None");
    SKoPyDispatch& sDispatch = *m_pDispatch;
    if (callable.is_none())
    {
        sDispatch.bFeeding.store(false);
        sDispatch.queue.Clear();
        sDispatch.callable = py::none();
        sDispatch.onError = py::none();
    }
    else
    {
        sDispatch.callable = callable;
        sDispatch.onError = onError;
        sDispatch.bFeeding.store(true);
        // Not once the exit hook ended the report thread: nothing would join
        // or wait for a new one.
        if (!m_threadDispatch.joinable() && !sDispatch.bQuit)
        {
            // Handed over as the loop's own argument, not kept in a capture
            // that lives until after the loop returned: the loop's copy may
            // be the last one, and must go while the loop holds the GIL.
            m_threadDispatch = std::thread(_DispatchLoop, m_pDispatch);
            // Before the thread can take the GIL, so before it can call.
            sDispatch.idThread = m_threadDispatch.get_id();
        }
    }
    // Once this returns, the callable set before is not running and is never
    // called again; from inside the callable there is nothing to wait for.
    // Once the exit hook has ended the report thread (bQuit), a callable
    // still running there is never called again, and one that never returns
    // must not hang a later exit hook: nothing to wait for then either.
    if (std::this_thread::get_id() != sDispatch.idThread && !sDispatch.bQuit)
    {
        CKoPyGilRelease release;
        std::unique_lock<std::mutex> lock(sDispatch.mutex);
        sDispatch.cv.wait(lock, [&] { return !sDispatch.bInCallable; });
    }
    // After the change, so that taking away a callable that raises works.
    RaisePending();
}

namespace
{
// Raw calls only: where finalization ends the thread inside, nothing with a
// destructor lies between the unwind and _ParkOnExit's catch.
void _WriteKept(PyObject* pError, const char* szHeader)
{
    PyObject* pStderr = PySys_GetObject("stderr");  // borrowed
    if (pStderr == nullptr || pStderr == Py_None)
        return;
    if (PyFile_WriteString(szHeader, pStderr) != 0)
    {
        PyErr_Clear();
        return;
    }
    PyObject* pTraceback = PyImport_ImportModule("traceback");
    PyObject* pPrint = pTraceback ? PyObject_GetAttrString(pTraceback, "print_exception") : nullptr;
    PyObject* pArgs = pPrint ? PyTuple_Pack(1, pError) : nullptr;
    PyObject* pKwargs = pArgs ? Py_BuildValue("{s:O}", "file", pStderr) : nullptr;
    PyObject* pResult = pKwargs ? PyObject_Call(pPrint, pArgs, pKwargs) : nullptr;
    if (pResult == nullptr)
        PyErr_Clear();
    Py_XDECREF(pResult);
    Py_XDECREF(pKwargs);
    Py_XDECREF(pArgs);
    Py_XDECREF(pPrint);
    Py_XDECREF(pTraceback);
}
}  // namespace

void CKoPyMachine::_TellKept(SKoPyDispatch& sDispatch, const char* szWhy)
{
    if (!sDispatch.pending || sDispatch.pending.is_none())
        return;
    py::object error = KoPyErrors::CallbackError(sDispatch.pending, sDispatch.nMoreRaised);
    sDispatch.pending = py::none();
    sDispatch.nMoreRaised = 0;
    const std::string strHeader =
        std::string("korobot: ") + szWhy + ", a report callable's raise that no call of its machine took:\n";
    PyObject* pError = error.ptr();
    const char* szHeader = strHeader.c_str();
    _ParkOnExit([pError, szHeader] { _WriteKept(pError, szHeader); });
}

// With the GIL held: the thread lets go of the shared state now, not after
// the GIL is gone. Left the last holder (its machine released meanwhile),
// it frees the state's Python objects, each through _Drop.
void CKoPyMachine::_Leave(std::shared_ptr<SKoPyDispatch>& pDispatch)
{
    if (pDispatch.use_count() == 1)
    {
        _Drop(pDispatch->callable);
        _Drop(pDispatch->onError);
        _Drop(pDispatch->pending);
    }
    pDispatch.reset();
}

// With the GIL held: one report to the callable. The calls of the callable
// and of on_error and the releases of what they touched go through
// _ParkOnExit: the thread may be one that the exit hook stopped waiting for.
void CKoPyMachine::_Dispatch(SKoPyDispatch& sDispatch, const SKoPyReport& sReport)
{
    py::object callable = sDispatch.callable;
    if (callable.is_none())
        return;
    py::object onError = sDispatch.onError;
    {
        std::lock_guard<std::mutex> lock(sDispatch.mutex);
        sDispatch.bInCallable = true;
    }
    py::object report = _Report(sReport);
    py::object result =
        py::reinterpret_steal<py::object>(_ParkOnExit([&] { return PyObject_CallOneArg(callable.ptr(), report.ptr()); }));
    if (!result)
    {
        py::error_already_set error;
        // The callable's frames go with the exception itself: whoever gets
        // it later (on_error, CallbackError's cause) sees where it came from.
        if (error.trace())
            PyException_SetTraceback(error.value().ptr(), error.trace().ptr());
        if (!onError.is_none())
        {
            py::object hookResult = py::reinterpret_steal<py::object>(
                _ParkOnExit([&] { return PyObject_CallOneArg(onError.ptr(), error.value().ptr()); }));
            if (!hookResult)
            {
                py::error_already_set hookError;
                _ParkOnExit([&] { hookError.discard_as_unraisable("korobot: the on_error hook of on_report"); });
            }
            _Drop(hookResult);
        }
        else if (sDispatch.pending.is_none())
        {
            sDispatch.pending = error.value();
            // Its machine is gone (released from inside this callable): no
            // call is left to raise it to.
            if (sDispatch.bQuit)
                _TellKept(sDispatch, "its report thread ended");
        }
        else
        {
            ++sDispatch.nMoreRaised;
        }
    }
    _Drop(result);
    _Drop(report);
    _Drop(callable);
    _Drop(onError);
    {
        std::lock_guard<std::mutex> lock(sDispatch.mutex);
        sDispatch.bInCallable = false;
    }
    sDispatch.cv.notify_all();
}

void CKoPyMachine::_DispatchLoop(std::shared_ptr<SKoPyDispatch> pDispatch)
{
    SKoPyDispatch& sDispatch = *pDispatch;
    SKoPyReport sReport;
    bool bDetached = false;
    // One Python thread state for the thread's whole life, made here and
    // let go of at its end: what the callable keeps in a threading.local or
    // a ContextVar is there again at the next report.
    const PyGILState_STATE eGil = _ParkOnExit([] { return PyGILState_Ensure(); });
    PyThreadState* pState = PyEval_SaveThread();
    for (;;)
    {
        // false: closed, or an hour without reports; then look whether to quit.
        const bool bGot = sDispatch.queue.Pop(sReport, Clock::now() + std::chrono::hours(1));
        KoPyGil::Restore(pState);
        const bool bQuit = sDispatch.bQuit;
        if (bQuit)
        {
            bDetached = sDispatch.bDetached;
            _Leave(pDispatch);  // may free the shared state
            // Clears the thread state (which may run Python code) and lets
            // go of the GIL.
            _ParkOnExit([eGil] { PyGILState_Release(eGil); });
            break;
        }
        if (bGot)
            _Dispatch(sDispatch, sReport);
        pState = PyEval_SaveThread();
    }
    // The very last action, after the last hold of the GIL: the exit hook
    // may go on to finalize the interpreter.
    if (bDetached)
    {
        std::lock_guard<std::mutex> lock(g_mutexDetached);
        --g_nDetached;
        g_cvDetached.notify_all();
    }
}

void CKoPyMachine::_StopDispatcher(bool bDetach)
{
    SKoPyDispatch& sDispatch = *m_pDispatch;
    // Released from inside its own callable (the thread holds the shared
    // state and ends once the callable returns), or the exit hook.
    const bool bDetaching =
        m_threadDispatch.joinable() && (bDetach || std::this_thread::get_id() == m_threadDispatch.get_id());
    // Counted before the thread can see bQuit: it reads both under the GIL,
    // which nothing here lets go of before both are set.
    if (bDetaching)
    {
        sDispatch.bDetached = true;
        std::lock_guard<std::mutex> lock(g_mutexDetached);
        ++g_nDetached;
    }
    sDispatch.bQuit = true;
    sDispatch.bFeeding.store(false);
    sDispatch.queue.Close();
    // Let go of last, after the join: a release may run Python code (a
    // __del__) that lets go of the GIL.
    py::object oldCallable = sDispatch.callable;
    py::object oldOnError = sDispatch.onError;
    sDispatch.callable = py::none();
    sDispatch.onError = py::none();
    if (!m_threadDispatch.joinable())
        return;
    // Once the interpreter finalizes (a machine an exit hook registered
    // before the import started, freed with the modules), the thread can no
    // longer take the GIL: it parks for good, and a join would never end.
    if (bDetaching || _IsFinalizing())
    {
        m_threadDispatch.detach();
        return;
    }
    CKoPyGilRelease release;
    m_threadDispatch.join();
}

void CKoPyMachine::ShutdownAll()
{
    // A child that lost the kit has nothing of it to stop: a stop would shut
    // down the parent's connection, which the child shares.
    if (KoPyLife::KitLost())
        return;
    // Motions and streams first: their EndPV goes out while the kit runs.
    CKoPyLimbUse::EndMachine(nullptr, EKoPyEnd::Exit);
    // Strong references, taken under the GIL: a machine whose last reference
    // another thread drops while the loop below lets the GIL go stays alive
    // until the loop is done. A machine in the set has a live Python object:
    // one being released left the set before its release let the GIL go.
    std::vector<py::object> vetMachines;
    {
        const py::detail::type_info* pType = py::detail::get_type_info(typeid(CKoPyMachine));
        std::lock_guard<std::mutex> lock(g_mutexMachines);
        for (CKoPyMachine* pMachine : g_setMachines)
        {
            const py::handle machine = py::detail::get_object_handle(pMachine, pType);
            if (machine)
                vetMachines.push_back(py::reinterpret_borrow<py::object>(machine));
        }
    }
    for (const py::object& machine : vetMachines)
    {
        CKoPyMachine& sMachine = machine.cast<CKoPyMachine&>();
        if (sMachine._IsOwner())
            sMachine._StopKit();
        else
            sMachine._EndWaits();
        // Not joined: a callable that never returns must not hang the exit.
        sMachine._StopDispatcher(true);
    }
    // Every report thread left ends once its callable returns; the
    // interpreter must still run then. Bounded: a thread still in its
    // callable afterwards parks when Python would end it.
    {
        CKoPyGilRelease release;
        std::unique_lock<std::mutex> lock(g_mutexDetached);
        g_cvDetached.wait_for(lock, c_tDetachedWait, [] { return g_nDetached == 0; });
    }
    for (const py::object& machine : vetMachines)
    {
        _TellKept(*machine.cast<CKoPyMachine&>().m_pDispatch, "at exit");
    }
    vetMachines.clear();
}

void CKoPyMachine::BeforeFork()
{
    // Each is held only briefly, by a thread that waits for nothing
    // meanwhile.
    g_mutexMachines.lock();
    g_mutexOwner.lock();
    g_mutexDetached.lock();
}

bool CKoPyMachine::AfterFork(bool bChild)
{
    bool bKitLost = false;
    if (bChild)
    {
        // A start under way counts: it owns the kit too. So does a parent
        // that had lost it itself.
        g_bLostBeforeFork = KoPyLife::KitLost();
        bKitLost = g_pOwner != nullptr || g_bLostBeforeFork;
        g_bLostAtFork = bKitLost;
        g_pOwner = nullptr;
        // Only the forking thread lives on here: no report thread exists.
        g_nDetached = 0;
    }
    g_mutexDetached.unlock();
    g_mutexOwner.unlock();
    g_mutexMachines.unlock();
    return bKitLost;
}

void CKoPyMachine::AfterForkInChild()
{
    const py::detail::type_info* pType = py::detail::get_type_info(typeid(CKoPyMachine));
    // A Python fork hook that ran before this one may have started threads.
    std::lock_guard<std::mutex> lock(g_mutexMachines);
    for (CKoPyMachine* pMachine : g_setMachines)
    {
        const bool bHadThread = pMachine->m_threadDispatch.joinable();
        // Forgotten, neither joined nor detached: the thread it names
        // is the parent's.
        if (bHadThread)
            new (&pMachine->m_threadDispatch) std::thread();
        if (!g_bLostAtFork)
        {
            pMachine->_RenewAfterFork(bHadThread);
            continue;
        }
        // Never released: destroying its conditions would wait for the
        // parent's threads that waited on them at the fork.
        const py::handle machine = py::detail::get_object_handle(pMachine, pType);
        if (machine && !g_bLostBeforeFork)
            machine.inc_ref();
    }
}

void CKoPyMachine::_RenewAfterFork(bool bRestart)
{
    // The queues' and the dispatch's conditions may count waiters of the
    // parent's that never leave here, and a notify could wait for them: new
    // ones. The old ones are left as they are, never destroyed; the old
    // dispatch state keeps no Python object.
    const size_t nCapacity = m_queue.Capacity();
    new (&m_queue) CKoPyReportQueue(nCapacity);
    // A stop of the parent's may have held it at the fork, the kit already
    // stopped and let go of; no start of this machine was under way (it
    // would have owned the kit).
    new (&m_mutexLife) std::mutex();
    auto* pOld = new std::shared_ptr<SKoPyDispatch>(std::move(m_pDispatch));
    SKoPyDispatch& sOld = **pOld;
    m_pDispatch = std::make_shared<SKoPyDispatch>(nCapacity);
    SKoPyDispatch& sDispatch = *m_pDispatch;
    sDispatch.callable = std::exchange(sOld.callable, py::object());
    sDispatch.onError = std::exchange(sOld.onError, py::object());
    sDispatch.pending = std::exchange(sOld.pending, py::object());
    sDispatch.nMoreRaised = sOld.nMoreRaised;
    sDispatch.bQuit = sOld.bQuit;
    sDispatch.bFeeding.store(sOld.bFeeding.load());
    // The callable goes on in the child on a report thread of its own.
    if (bRestart && !sDispatch.bQuit)
    {
        m_threadDispatch = std::thread(_DispatchLoop, m_pDispatch);
        sDispatch.idThread = m_threadDispatch.get_id();
    }
}

void CKoPyMachine::OnOutputJointPos(unsigned char byLimbsType, SKoRobotMovementPV* pData, unsigned int nCount)
{
    if (byLimbsType < 1 || byLimbsType > 6 || (pData == nullptr && nCount > 0))
        return;
    SKoPyReport sReport;
    sReport.nLimb = byLimbsType;
    sReport.nJoints = std::min(nCount, SKoPyReport::c_nMaxJoints);
    for (unsigned int i = 0; i < sReport.nJoints; ++i)
    {
        sReport.dPositions[i] = pData[i].fPosition;
        sReport.dVelocities[i] = pData[i].fVelocity;
    }
    sReport.dTime = _Now();
    {
        std::lock_guard<std::mutex> lock(m_mutexLatest);
        sReport.nCount = m_sLatest[byLimbsType].nCount + 1;
        m_sLatest[byLimbsType] = sReport;
    }
    m_queue.Push(sReport);
    if (m_pDispatch->bFeeding.load())
        m_pDispatch->queue.Push(sReport);
}

py::object CKoPyReportIterator::Next()
{
    CKoPyMachine& machine = m_machine.cast<CKoPyMachine&>();
    if (machine.Stops() != m_nStopsSeen)
        throw py::stop_iteration();
    py::object report = machine.GetReport(m_timeout);
    if (report.is_none())
        throw py::stop_iteration();
    return report;
}
