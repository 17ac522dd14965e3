#include "KoPyLife.h"

#include <atomic>
#include <pthread.h>

#include "KoPyMachine.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace
{

// Set once, in a child, by the fork hook; never cleared there.
std::atomic<bool> g_bKitLost{false};

// The machine of an instance, or null before its constructor has run.
CKoPyMachine* _MachineOf(PyObject* pSelf)
{
    py::detail::value_and_holder valueAndHolder =
        reinterpret_cast<py::detail::instance*>(pSelf)->get_value_and_holder(nullptr, false);
    if (!valueAndHolder || !valueAndHolder.holder_constructed())
        return nullptr;
    return valueAndHolder.value_ptr<CKoPyMachine>();
}

int _Traverse(PyObject* pSelf, visitproc visit, void* pArg)
{
    if (CKoPyMachine* pMachine = _MachineOf(pSelf))
    {
        const int nResult = pMachine->Traverse(visit, pArg);
        if (nResult != 0)
            return nResult;
    }
    // A heap type's instances hold their type.
    return visit(reinterpret_cast<PyObject*>(Py_TYPE(pSelf)), pArg);
}

int _Clear(PyObject* pSelf)
{
    if (CKoPyMachine* pMachine = _MachineOf(pSelf))
        pMachine->Clear();
    return 0;
}

void _Dealloc(PyObject* pSelf)
{
    // Out of the collector's sight first: the machine's release lets the
    // GIL go while it joins its report thread, and a collection on another
    // thread meanwhile must not look into a machine being torn down.
    PyObject_GC_UnTrack(pSelf);
    py::detail::pybind11_object_dealloc(pSelf);
}

}  // namespace

void KoPyLife::SetUpMachineType(PyHeapTypeObject* pHeapType)
{
    PyTypeObject* pType = &pHeapType->ht_type;
    pType->tp_flags |= Py_TPFLAGS_HAVE_GC;
    pType->tp_traverse = _Traverse;
    pType->tp_clear = _Clear;
    pType->tp_dealloc = _Dealloc;
    pType->tp_free = PyObject_GC_Del;
}

int CKoPyMachine::Traverse(visitproc visit, void* pArg)
{
    // Under the GIL, as every write of these.
    const SKoPyDispatch& sDispatch = *m_pDispatch;
    for (const py::object* pObject : {&sDispatch.callable, &sDispatch.onError, &sDispatch.pending})
    {
        if (!*pObject)
            continue;
        const int nResult = visit(pObject->ptr(), pArg);
        if (nResult != 0)
            return nResult;
    }
    return 0;
}

void CKoPyMachine::Clear()
{
    SKoPyDispatch& sDispatch = *m_pDispatch;
    sDispatch.bFeeding.store(false);
    // Collected, the machine takes no call that could raise it.
    _TellKept(sDispatch, "its machine collected");
    // Each is let go of once none is left in the state: a release may run
    // Python code, or free this machine (the collector holds it meanwhile).
    py::object callable = std::move(sDispatch.callable);
    py::object onError = std::move(sDispatch.onError);
    py::object pending = std::move(sDispatch.pending);
    sDispatch.callable = py::none();
    sDispatch.onError = py::none();
    sDispatch.pending = py::none();
}

bool KoPyLife::KitLost()
{
    return g_bKitLost.load();
}

void KoPyLife::CheckKit()
{
    if (!g_bKitLost.load())
        return;
    throw std::runtime_error(
        "this process was forked from one whose korobot.Machine was started: the kit here is a copy of the "
        "parent's, whose connection and threads are the parent's, so a child cannot use it (nor start another "
        "machine). A child must start a machine of its own in a process of its own: use multiprocessing's "
        "'spawn' or 'forkserver' start method (multiprocessing.get_context('spawn')), or fork before any "
        "machine is started");
}

void KoPyLife::RegisterForkHooks()
{
    // The locks and the kit's loss inside fork() itself: Python's fork hooks
    // run in an order the module does not choose, and may let the GIL go.
    pthread_atfork([] { CKoPyMachine::BeforeFork(); }, [] { CKoPyMachine::AfterFork(false); },
                   [] {
                       if (CKoPyMachine::AfterFork(true))
                           g_bKitLost.store(true);
                   });
    py::module_::import("os").attr("register_at_fork")(
        "after_in_child"_a = py::cpp_function([] { CKoPyMachine::AfterForkInChild(); }));
}
