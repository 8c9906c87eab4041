"""Finding and loading the Orvane C library."""
from __future__ import annotations

import ctypes
import ctypes.util
import functools
import os
import sys
from typing import List

from ._version import INTERFACE_VERSION

_HANDLE = ctypes.c_void_p
_INT = ctypes.c_int32

# name: argument types (after the handle, for the commands).
_COMMANDS = {
    "SendCommand": (_INT, _INT, _INT),
    "EmergencyStop": (),
    "DisplayAddress": (),
    "SendChannelCmd": (_INT, _INT, _INT),
    "SetRelay": (_INT, _INT),
    "ClearRelay": (_INT, _INT),
    "ToggleRelay": (_INT, _INT),
    "SetAddress": (_INT, _INT),
    "ForceAddressReset": (),
    "SendByte": (_INT, _INT),
}


def _candidates() -> List[str]:
    override = os.environ.get("ORVANE_LIBRARY")
    if override:
        return [override]
    if sys.platform == "win32":
        return ["Orvane.dll"]
    if sys.platform == "darwin":
        names = [f"liborvane.{INTERFACE_VERSION}.dylib"]
    else:
        names = [f"liborvane.so.{INTERFACE_VERSION}"]
    found = ctypes.util.find_library("orvane")
    if found and found not in names:
        names.append(found)
    return names


@functools.lru_cache(maxsize=None)
def library() -> ctypes.CDLL:
    """The loaded library, with every function's signature declared.

    Raises OSError when the library cannot be found; set ORVANE_LIBRARY to
    its path to choose one explicitly.
    """
    if sys.platform == "win32":
        # 32-bit Orvane.dll uses stdcall; on 64-bit WinDLL and CDLL agree.
        loader = functools.partial(ctypes.WinDLL, use_last_error=True)  # type: ignore[attr-defined]
    else:
        loader = functools.partial(ctypes.CDLL, use_errno=True)
    failures = []
    for name in _candidates():
        try:
            lib = loader(name)
            break
        except OSError as exc:
            failures.append(f"{name}: {exc}")
    else:
        raise OSError(
            "cannot load the Orvane library (" + "; ".join(failures) + "); "
            "install it or set ORVANE_LIBRARY to its path"
        )

    lib.OpenDevice.argtypes = (ctypes.c_char_p,)
    lib.OpenDevice.restype = _HANDLE
    lib.CloseDevice.argtypes = (_HANDLE,)
    lib.CloseDevice.restype = _INT
    lib.GetDllVersion.argtypes = ()
    lib.GetDllVersion.restype = _INT
    for name, args in _COMMANDS.items():
        fn = getattr(lib, name)
        fn.argtypes = (_HANDLE,) + args
        fn.restype = _INT
    return lib


def last_error() -> OSError:
    """The platform's error of the call that just failed, as an OSError."""
    if sys.platform == "win32":
        code = ctypes.get_last_error()
        return OSError(None, ctypes.FormatError(code).strip(), None, code)  # type: ignore[attr-defined]
    code = ctypes.get_errno() or 5  # EIO when the library left none
    return OSError(code, os.strerror(code))
