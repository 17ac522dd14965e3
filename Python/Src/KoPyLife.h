#pragma once

#include <pybind11/pybind11.h>

// The process's life as the module sees it, beside start and stop: the
// garbage collector's view of a Machine and what a fork leaves to a child.
namespace KoPyLife
{
// korobot.Machine's type set-up: the collector sees the Python objects its
// report dispatch holds (the callable, on_error, a kept raise), so a
// callable that refers back to its Machine is collected with it.
void SetUpMachineType(PyHeapTypeObject* pHeapType);
}  // namespace KoPyLife
