#pragma once

#include <Python.h>

// Lets other Python threads run while this one waits for the kit.
//
// A thread that takes the GIL back while the interpreter finalizes is ended
// by Python with an unwind (pthread_exit) that would run the C++ frames'
// destructors of a call without the GIL, and cannot pass a frame that does
// not let exceptions through. Only such a thread parks: the unwind is caught
// right where the GIL is taken back, before any frame of the call has seen
// it, and the thread sleeps there until the process's exit ends it. Every
// other thread takes the GIL back as usual, also while exit hooks run: a
// hook may call the module from a thread of its own and join it.
// (Python 3.11 ends such a thread before it reads its thread state, which
// finalization may have freed: it only compares the pointer.)
class CKoPyGilRelease
{
public:
    CKoPyGilRelease();
    ~CKoPyGilRelease();
    CKoPyGilRelease(const CKoPyGilRelease&) = delete;
    CKoPyGilRelease& operator=(const CKoPyGilRelease&) = delete;

private:
    PyThreadState* m_pState;
};

namespace KoPyGil
{
// Takes the GIL back for pState (PyEval_RestoreThread); parks instead when
// finalization ends the thread.
void Restore(PyThreadState* pState);
// Sleeps until the process's exit ends the thread.
[[noreturn]] void Park();
}  // namespace KoPyGil
