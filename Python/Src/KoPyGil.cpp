#include "KoPyGil.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace
{
std::atomic<std::thread::id> g_idFinalizer{std::thread::id()};
}

void KoPyGil::NoteFinalizingThread()
{
    g_idFinalizer.store(std::this_thread::get_id());
}

bool KoPyGil::MustPark()
{
    return _Py_IsFinalizing() != 0 && g_idFinalizer.load() != std::this_thread::get_id();
}

CKoPyGilRelease::CKoPyGilRelease() : m_pState(PyEval_SaveThread()) {}

CKoPyGilRelease::~CKoPyGilRelease()
{
    while (KoPyGil::MustPark())
        std::this_thread::sleep_for(std::chrono::hours(1));
    PyEval_RestoreThread(m_pState);
}
