#include "KoPyGil.h"

#include <chrono>
#include <cxxabi.h>
#include <thread>

void KoPyGil::Park()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

void KoPyGil::Restore(PyThreadState* pState)
{
    try
    {
        PyEval_RestoreThread(pState);
    }
    catch (abi::__forced_unwind&)
    {
        // Not rethrown, and never left: the unwind's end would abort.
        Park();
    }
}

CKoPyGilRelease::CKoPyGilRelease() : m_pState(PyEval_SaveThread()) {}

CKoPyGilRelease::~CKoPyGilRelease()
{
    KoPyGil::Restore(m_pState);
}
