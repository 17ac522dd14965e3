#pragma once

#include <Python.h>

// Lets other Python threads run while this one waits for the kit.
//
// A thread that takes the GIL back while the interpreter finalizes is ended
// by Python with an unwind that cannot pass the C++ frames of a call (and
// would release Python objects without the GIL). So once the module's exit
// hook has called KoPyGil::Close, a thread leaving a wait parks instead of
// taking the GIL back (a daemon thread still calling at exit; the process's
// exit ends it), and Close waits for the threads already on their way back.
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
// Called with the GIL held by the module's exit hook, before the
// interpreter finalizes.
void Close();
// Takes the GIL on a thread of the module's own (PyGILState_Ensure); once
// Close has run, parks instead, as a thread leaving a wait does.
PyGILState_STATE Ensure();
// Sleeps until the process's exit ends the thread.
[[noreturn]] void Park();
}  // namespace KoPyGil
