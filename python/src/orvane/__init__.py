"""Drive Orvane serial relay cards.

Each command becomes a five-byte frame (0x0D, address, command, parameter,
checksum) sent six times in one 30-byte write at 2400 baud 8N1. The link is
one-way: a command that returns means the port accepted the bytes, never
that a card acted on them.

Addresses, command bytes and values keep the C library's rule: only their
low 8 bits are sent (address 256 is address 0, value -1 is 0xFF). A command
byte may also be one letter, as in the tool ('S' is 0x53). Relay and channel
numbers must be 1 to 8; anything else raises ValueError and sends nothing. A
bool is no number here: it raises TypeError.

    >>> import orvane
    >>> orvane.frame(1, "S", 0x33).hex(" ")
    '0d 01 53 33 6c'
    >>> orvane.relay_list("1,3,5-8")
    [1, 3, 5, 6, 7, 8]
    >>> with orvane.Port("/dev/ttyUSB0") as port:   # doctest: +SKIP
    ...     port.set_relay(1, "1-4")
"""
from __future__ import annotations

import errno
import operator
import os
import sys
import warnings
from typing import Callable, Dict, Optional, Union

from . import _library
from ._relays import Relays, check_number, relay_list
from ._version import VERSION as __version__

__all__ = ["Port", "frame", "packet", "relay_list", "dll_version", "START_BYTE", "FRAME_SIZE", "REPEATS"]

START_BYTE = 0x0D
FRAME_SIZE = 5
REPEATS = 6

PortName = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Command = Union[int, str]

# What a failed open most likely means, as the tool says it.
_OPEN_HINTS = {
    errno.EBUSY: "another program holds the port",
    errno.EWOULDBLOCK: "another program holds the port",  # its lock on the port
    errno.ENOTTY: "this is not a serial port",
}


def _byte(value: int, what: str) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an int, not bool")
    return operator.index(value) & 0xFF


def _command(value: Command) -> int:
    """A command byte: an int (low 8 bits) or one letter, its ASCII code."""
    if isinstance(value, str):
        # Letters only: '5' could mean 5 or 0x35, so it means neither.
        if len(value) == 1 and value.isascii() and value.isalpha():
            return ord(value)
        raise ValueError(f"command must be an int or one letter such as 'S', got {value!r}")
    return _byte(value, "command")


def frame(address: int, command: Command, parameter: int) -> bytes:
    """The five-byte frame for one command (low 8 bits of each argument;
    the command may be one letter: 'S' is 0x53)."""
    a, c, p = _byte(address, "address"), _command(command), _byte(parameter, "parameter")
    return bytes((START_BYTE, a, c, p, (0xF3 - a - c - p) & 0xFF))


def packet(address: int, command: Command, parameter: int) -> bytes:
    """The 30 bytes that go out for one command: its frame six times over."""
    return frame(address, command, parameter) * REPEATS


def dll_version() -> int:
    """The C library's interface version (1). Raises OSError if it cannot be loaded."""
    return int(_library.library().GetDllVersion())


def _encode_name(name: PortName) -> bytes:
    raw = os.fspath(name)
    if isinstance(raw, str):
        raw = raw.encode("mbcs") if sys.platform == "win32" else os.fsencode(raw)
    if not raw or b"\0" in raw:
        # A NUL would cut the name short and open some other device.
        raise ValueError(f"invalid port name {name!r}")
    return raw


class Port:
    """An open serial port with a relay card bus on it.

    Opens on construction (OSError with the system's errno and the port name
    on failure: missing, busy, permission denied, not a serial port) and
    closes with close() or at the end of a ``with`` block. Every command
    raises OSError when the write fails and ValueError on a closed port, as
    does a ``with`` block on a closed port. A busy port's error says that
    another program holds it; a device that is no serial port's says so.

    Only the process that opened the port closes it. A forked child that
    inherited the object (and closes it, or lets it be collected) only
    forgets it there: the port stays open and held for the parent.
    """

    def __init__(self, name: PortName) -> None:
        self._handle: Optional[int] = None
        self._name = os.fsdecode(os.fspath(name))
        encoded = _encode_name(name)
        self._lib = _library.library()
        handle = self._lib.OpenDevice(encoded)
        if not handle:
            raise self._error("cannot open", _OPEN_HINTS)
        self._handle = handle
        self._opener = os.getpid()

    @property
    def name(self) -> str:
        """The port name this was opened with."""
        return self._name

    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self) -> None:
        """Close the port. Closing a closed port does nothing.

        In a process other than the one that opened it (a forked child), the
        port is only forgotten: closing it there would release the parent's.
        """
        handle, self._handle = self._handle, None
        if handle is None or os.getpid() != self._opener:
            return
        if not self._lib.CloseDevice(handle):
            raise self._error("cannot close")

    def __enter__(self) -> "Port":
        self._check_open()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None and os.getpid() == self._opener:
            warnings.warn(f"unclosed {self!r}", ResourceWarning, source=self)
            try:
                self.close()
            except OSError:
                pass

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<orvane.Port name={self._name!r} {state}>"

    def _error(self, doing: str, hints: Optional[Dict[int, str]] = None) -> OSError:
        err = _library.last_error()
        hint = (hints or {}).get(err.errno)
        err.strerror = f"{doing} {self._name}: {err.strerror}" + (f"; {hint}" if hint else "")
        err.filename = self._name
        return err

    def _check_open(self) -> int:
        if self._handle is None:
            raise ValueError(f"I/O operation on closed port {self._name}")
        return self._handle

    def _send(self, fn: Callable[..., int], *args: int) -> None:
        if not fn(self._check_open(), *args):
            raise self._error("cannot send to")

    def _send_each(self, fn: Callable[..., int], address: int, relays: Relays) -> None:
        # Every relay is checked before the first goes out.
        a, numbers = _byte(address, "address"), relay_list(relays)
        for n in numbers:
            self._send(fn, a, n)

    def send_command(self, address: int, command: Command, parameter: int) -> None:
        """Send any command: frame 0x0D, address, command, parameter, checksum.

        The command is a byte or one letter, as in the tool: 'S' is 0x53.
        """
        self._send(
            self._lib.SendCommand, _byte(address, "address"), _command(command), _byte(parameter, "parameter")
        )

    def set_relay(self, address: int, relays: Relays) -> None:
        """Switch relays of the card at `address` on (command 'S'), one
        command per relay in the order given: 3, "1-4", "1,3,5-8", "all" or
        [1, 3] (see relay_list). A bad list sends nothing; a failed write
        raises with the relays before it sent."""
        self._send_each(self._lib.SetRelay, address, relays)

    def clear_relay(self, address: int, relays: Relays) -> None:
        """Switch relays of the card at `address` off (command 'C'); `relays`
        as for set_relay."""
        self._send_each(self._lib.ClearRelay, address, relays)

    def toggle_relay(self, address: int, relays: Relays) -> None:
        """Toggle relays of the card at `address` (command 'T'); `relays` as
        for set_relay."""
        self._send_each(self._lib.ToggleRelay, address, relays)

    def send_channel_cmd(self, address: int, command: Command, channel: int) -> None:
        """Send any command byte (or one letter) with a channel number 1..8
        (sent as its digit)."""
        self._send(
            self._lib.SendChannelCmd, _byte(address, "address"), _command(command), check_number(channel, "channel")
        )

    def set_address(self, address: int, new_address: int) -> None:
        """Give the card at `address` a new address (sent as a raw byte)."""
        self._send(self._lib.SetAddress, _byte(address, "address"), _byte(new_address, "new_address"))

    def send_byte(self, address: int, value: int) -> None:
        """Send a raw byte to the card at `address` (command 'B')."""
        self._send(self._lib.SendByte, _byte(address, "address"), _byte(value, "value"))

    def emergency_stop(self) -> None:
        """Emergency stop to all cards: frame 0D 00 45 00 AE."""
        self._send(self._lib.EmergencyStop)

    def display_address(self) -> None:
        """Ask the cards to show their address: frame 0D 00 44 00 AF."""
        self._send(self._lib.DisplayAddress)

    def force_address_reset(self) -> None:
        """Force an address reset on the cards: frame 0D 00 46 00 AD."""
        self._send(self._lib.ForceAddressReset)
