"""The KoRobot kit from Python.

``korobot.Machine`` wraps the kit's machine application: start it, stream
trajectories with numpy arrays, read the limbs and hands back, and take the
controller's reports from a queue or on a thread of the module's own. Every
call whose code is not 0 raises ``korobot.Error``. docs/PYTHON.md is the
reference.
"""

import sys as _sys

# The Python the extension is built for, filled in when the build is
# configured: another one cannot load it, and says so instead of an
# ImportError that names no Python.
_BUILT_FOR_VERSION = "@Python_VERSION_MAJOR@.@Python_VERSION_MINOR@"
_BUILT_FOR_EXECUTABLE = "@Python_EXECUTABLE@"


def _wrong_python(problem: str, remedy: str) -> ImportError:
    this = f"Python {_sys.version.split()[0]} ({_sys.executable or 'no known path'})"
    return ImportError(
        f"korobot {problem}: this is {this}; korobot is built for Python {_BUILT_FOR_VERSION} "
        f"({_BUILT_FOR_EXECUTABLE}). {remedy}"
    )


_RUN_IT = (
    f"Run your program with that one, e.g. {_BUILT_FOR_EXECUTABLE} host.py, or build korobot for this Python "
    "(cmake -DPython_EXECUTABLE=/path/to/python3)."
)
if "%d.%d" % _sys.version_info[:2] != _BUILT_FOR_VERSION:
    raise _wrong_python("cannot be loaded by this Python", _RUN_IT)
try:
    import numpy as _numpy  # noqa: F401  (the extension needs it loaded)
except ImportError as _error:
    raise _wrong_python(
        f"needs numpy, which this Python cannot import ({_error})",
        f"Install numpy for {_BUILT_FOR_EXECUTABLE} (on Debian: apt install python3-numpy) and run your "
        f"program with it, e.g. {_BUILT_FOR_EXECUTABLE} host.py.",
    ) from _error
try:
    from . import _korobot  # noqa: F401
except ImportError as _error:
    raise _wrong_python(f"could not load its extension ({_error})", _RUN_IT) from _error
del _wrong_python, _RUN_IT

from ._korobot import (
    CallbackError,
    ControlDevice,
    Error,
    Hand,
    Joint,
    Machine,
    Motion,
    PlayResult,
    Rate,
    Report,
    ReportIterator,
    Stream,
    enable_debug_mode,
    error_text,
    get_error_code,
)

__all__ = [
    "CallbackError",
    "ControlDevice",
    "Error",
    "Hand",
    "Joint",
    "Machine",
    "Motion",
    "PlayResult",
    "Rate",
    "Report",
    "ReportIterator",
    "Stream",
    "enable_debug_mode",
    "error_text",
    "get_error_code",
]

# The classes are defined in the extension; users and tracebacks know them
# as korobot's.
for _name in __all__:
    _item = globals()[_name]
    if isinstance(_item, type):
        _item.__module__ = __name__
del _name, _item
