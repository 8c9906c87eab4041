"""Drive Orvane serial relay cards.

Each command becomes a five-byte frame (0x0D, address, command, parameter,
checksum) sent six times in one 30-byte write at 2400 baud 8N1. The link is
one-way: a command that returns means the port accepted the bytes, never
that a card acted on them.

Addresses, command bytes and values keep the C library's rule: only their
low 8 bits are sent (address 256 is address 0, value -1 is 0xFF). Relay and
channel numbers must be 1 to 8; anything else raises ValueError and sends
nothing.

    >>> import orvane
    >>> orvane.frame(1, ord("S"), 0x33).hex(" ")
    '0d 01 53 33 6c'
    >>> with orvane.Port("/dev/ttyUSB0") as port:   # doctest: +SKIP
    ...     port.set_relay(1, 3)
"""
from __future__ import annotations

import operator
import os
import sys
import warnings
from typing import Callable, Optional, Union

from . import _library
from ._version import VERSION as __version__

__all__ = ["Port", "frame", "packet", "dll_version", "START_BYTE", "FRAME_SIZE", "REPEATS"]

START_BYTE = 0x0D
FRAME_SIZE = 5
REPEATS = 6

PortName = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def _byte(value: int) -> int:
    return operator.index(value) & 0xFF


def frame(address: int, command: int, parameter: int) -> bytes:
    """The five-byte frame for one command (low 8 bits of each argument)."""
    a, c, p = _byte(address), _byte(command), _byte(parameter)
    return bytes((START_BYTE, a, c, p, (0xF3 - a - c - p) & 0xFF))


def packet(address: int, command: int, parameter: int) -> bytes:
    """The 30 bytes that go out for one command: its frame six times over."""
    return frame(address, command, parameter) * REPEATS


def dll_version() -> int:
    """The C library's interface version (1). Raises OSError if it cannot be loaded."""
    return int(_library.library().GetDllVersion())


def _number(value: int, what: str) -> int:
    n = operator.index(value)
    if not 1 <= n <= 8:
        raise ValueError(f"{what} must be 1 to 8, got {n}")
    return n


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
    raises OSError when the write fails and ValueError on a closed port.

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
            raise self._error("cannot open")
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

    def _error(self, doing: str) -> OSError:
        err = _library.last_error()
        err.strerror = f"{doing} {self._name}: {err.strerror}"
        err.filename = self._name
        return err

    def _send(self, fn: Callable[..., int], *args: int) -> None:
        if self._handle is None:
            raise ValueError(f"port {self._name} is closed")
        if not fn(self._handle, *args):
            raise self._error("cannot send to")

    def send_command(self, address: int, command: int, parameter: int) -> None:
        """Send any command: frame 0x0D, address, command, parameter, checksum."""
        self._send(self._lib.SendCommand, _byte(address), _byte(command), _byte(parameter))

    def set_relay(self, address: int, relay: int) -> None:
        """Switch relay 1..8 of the card at `address` on (command 'S')."""
        self._send(self._lib.SetRelay, _byte(address), _number(relay, "relay"))

    def clear_relay(self, address: int, relay: int) -> None:
        """Switch relay 1..8 of the card at `address` off (command 'C')."""
        self._send(self._lib.ClearRelay, _byte(address), _number(relay, "relay"))

    def toggle_relay(self, address: int, relay: int) -> None:
        """Toggle relay 1..8 of the card at `address` (command 'T')."""
        self._send(self._lib.ToggleRelay, _byte(address), _number(relay, "relay"))

    def send_channel_cmd(self, address: int, command: int, channel: int) -> None:
        """Send any command byte with a channel number 1..8 (sent as its digit)."""
        self._send(self._lib.SendChannelCmd, _byte(address), _byte(command), _number(channel, "channel"))

    def set_address(self, address: int, new_address: int) -> None:
        """Give the card at `address` a new address (sent as a raw byte)."""
        self._send(self._lib.SetAddress, _byte(address), _byte(new_address))

    def send_byte(self, address: int, value: int) -> None:
        """Send a raw byte to the card at `address` (command 'B')."""
        self._send(self._lib.SendByte, _byte(address), _byte(value))

    def emergency_stop(self) -> None:
        """Emergency stop to all cards: frame 0D 00 45 00 AE."""
        self._send(self._lib.EmergencyStop)

    def display_address(self) -> None:
        """Ask the cards to show their address: frame 0D 00 44 00 AF."""
        self._send(self._lib.DisplayAddress)

    def force_address_reset(self) -> None:
        """Force an address reset on the cards: frame 0D 00 46 00 AD."""
        self._send(self._lib.ForceAddressReset)
