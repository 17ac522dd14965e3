#pragma once

// Start-up and shut-down of the kernel's library-wide objects; called from
// the library's load and unload work.
namespace KoRobotKernelInnerUtils
{

// Creates the data-value pool. A second call while a pool exists keeps it.
void Init();
// Deletes the data-value pool; values still held are detached from it and
// freed by their holders' last release.
void Destroy();

} // namespace KoRobotKernelInnerUtils
