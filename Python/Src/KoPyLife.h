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

// Registers the fork hooks (pthread_atfork, os.register_at_fork). A child
// forked while a machine owned the kit has the kit's memory but none of its
// threads, and its parent's connection: it must not use the kit at all.
void RegisterForkHooks();
// True in such a child.
bool KitLost();
// Raises RuntimeError in such a child, saying what to do instead. Called
// with the GIL held at the start of every call that would reach the kit.
void CheckKit();
}  // namespace KoPyLife
