"""The KoRobot kit from Python.

``korobot.Machine`` wraps the kit's machine application: start it, stream
trajectories with numpy arrays, read the limbs and hands back, and take the
controller's reports from a queue or on a thread of the module's own. Every
call whose code is not 0 raises ``korobot.Error``. docs/PYTHON.md is the
reference.
"""

from ._korobot import (
    CallbackError,
    ControlDevice,
    Error,
    Hand,
    Joint,
    Machine,
    PlayResult,
    Report,
    ReportIterator,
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
    "PlayResult",
    "Report",
    "ReportIterator",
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
