#pragma once

// The logger of the outside log library, as the kernel sees it. The kernel
// loads the library at run time, creates the logger through the exported
// factory and calls it only through this table, so the order of the virtual
// operations below is binding for every log library that replaces ours.
//
// IsLevelEnabled and PrintLog are called from many threads at once and must
// be safe for that.
class IKoRobotLogger
{
public:
    // The kernel deletes the logger through this at its last Destroy.
    virtual ~IKoRobotLogger() {}

    // Pushes out lines the logger still holds. The kernel does not call it.
    virtual void Flush() = 0;

    // Reads back the two values last set with SetLogParam (either pointer may
    // be null). The kernel does not call it.
    virtual void GetLogParam(int* pnParam1, int* pnParam2) = 0;

    // The two values are the logger's own; the kernel passes them unchanged.
    virtual void SetLogParam(int nParam1, int nParam2) = 0;

    // One formatted, zero-terminated text. It carries no time stamp and no
    // line end of its own.
    virtual void PrintLog(int nLevel, const char* szText) = 0;

    // Asked before the text is formatted, so a disabled level costs nothing.
    virtual bool IsLevelEnabled(int nLevel) = 0;
};

// The factory the log library exports under the name "KoCreateRobotLogger":
// stores a new logger in *ppLogger and returns 0, or returns another value
// and leaves no logger to the caller.
extern "C" typedef int (*KoCreateRobotLoggerFunc)(IKoRobotLogger** ppLogger);
