#include "KoPyGil.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace
{
std::atomic<bool> g_bClosed{false};
// The thread that ran Close goes on to finalize the interpreter, which
// never ends it: it may still call the module (a later exit hook, a
// finalizer) and must not park.
std::atomic<std::thread::id> g_idCloser{std::thread::id()};
// Threads between their look at g_bClosed and holding the GIL again.
std::atomic<int> g_nRetaking{0};

}  // namespace

void KoPyGil::Park()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

CKoPyGilRelease::CKoPyGilRelease() : m_pState(PyEval_SaveThread()) {}

CKoPyGilRelease::~CKoPyGilRelease()
{
    // Counted before the look: Close either sees this thread on its way, or
    // this thread sees Close's flag (both sequentially consistent).
    g_nRetaking.fetch_add(1);
    if (g_bClosed.load() && g_idCloser.load() != std::this_thread::get_id())
    {
        g_nRetaking.fetch_sub(1);
        KoPyGil::Park();
    }
    PyEval_RestoreThread(m_pState);
    g_nRetaking.fetch_sub(1);
}

void KoPyGil::Close()
{
    g_idCloser.store(std::this_thread::get_id());
    g_bClosed.store(true);
    // The threads on their way back need the GIL to arrive.
    PyThreadState* pState = PyEval_SaveThread();
    while (g_nRetaking.load() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PyEval_RestoreThread(pState);
}

PyGILState_STATE KoPyGil::Ensure()
{
    g_nRetaking.fetch_add(1);
    if (g_bClosed.load() && g_idCloser.load() != std::this_thread::get_id())
    {
        g_nRetaking.fetch_sub(1);
        Park();
    }
    const PyGILState_STATE eState = PyGILState_Ensure();
    g_nRetaking.fetch_sub(1);
    return eState;
}
