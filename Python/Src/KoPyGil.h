#pragma once

#include <Python.h>

// Lets other Python threads run while this one waits for the kit. Unlike
// pybind11's gil_scoped_release, taking the GIL back never ends the thread:
// once the interpreter is finalizing, Python would end a thread that asks
// for the GIL by unwinding its stack, which cannot pass through the C++
// frames of a call; such a thread (a daemon thread still inside a call at
// exit) parks instead, and the process's exit ends it. The thread that
// finalizes takes the GIL back as usual.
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
// Called from the module's exit hook, on the thread that goes on to
// finalize the interpreter.
void NoteFinalizingThread();
// True when the interpreter finalizes and this thread is not the one doing it.
bool MustPark();
}  // namespace KoPyGil
