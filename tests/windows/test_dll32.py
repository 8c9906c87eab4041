"""The 32-bit Orvane.dll executed under emulation, as a 32-bit host calls it.

Run by CTest (win32 preset) with ORVANE_DLL32 set to the built DLL. The DLL
is loaded into an emulated process (emulate_dll32.py); its port calls reach a
fake serial port here, which records what they pass and answers as each case
says: a missing port, a refused mode text, a port that wants read access for
its settings, a short write. Every export is called as a __stdcall caller
does, and every call is checked for what it leaves in ESP, EBX, ESI, EDI and
EBP.
"""
import os
import struct
from dataclasses import dataclass
from pathlib import Path

import pytest

from check_dll import read_expected
from emulate_dll32 import Process, Stub

DLL = os.environ["ORVANE_DLL32"]
ARGUMENTS = {name: count for _, name, count in read_expected(Path(__file__).with_name("exports.txt"))}

GENERIC_READ = 0x80000000
GENERIC_WRITE = 0x40000000
W, RW = GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE
OPEN_EXISTING = 3
FILE_ATTRIBUTE_NORMAL = 0x80
INVALID_HANDLE_VALUE = 0xFFFFFFFF
ERROR_INVALID_FUNCTION = 1
ERROR_FILE_NOT_FOUND = 2
ERROR_ACCESS_DENIED = 5
ERROR_INVALID_HANDLE = 6
ERROR_WRITE_FAULT = 29
ERROR_GEN_FAILURE = 31
ERROR_SHARING_VIOLATION = 32
ERROR_INVALID_PARAMETER = 87
UNTOUCHED = 0x0BADF00D  # a last-error value that no call here sets

# The Windows DCB: DCBlength, BaudRate, the flag bits, wReserved, XonLim,
# XoffLim, ByteSize, Parity, StopBits, XonChar, XoffChar, ErrorChar, EofChar,
# EvtChar, wReserved1.
DCB = struct.Struct("<IIIHHHBBBBBBBBH")
CLEARED_DCB = DCB.pack(DCB.size, *[0] * 14)
MODE = "2400,n,8,1"
F_BINARY = 1


def filled_dcb(text):
    """What the parser makes of the mode text in a cleared record; None for
    a text the card's line does not use (the DLL must pass exactly MODE)."""
    if text != MODE:
        return None
    return DCB.pack(DCB.size, 2400, F_BINARY, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0)


def frame(address, command, parameter):
    """Computed here so that the tables below need not spell every checksum."""
    body = [0x0D, address & 0xFF, command & 0xFF, parameter & 0xFF]
    return bytes(body + [-sum(body) & 0xFF])


@dataclass
class Port:
    """How the fake system answers for the port of one case."""
    open_errors: tuple = ()   # successive CreateFileA calls: 0 opens; past the end, all open
    mode_error: int = 0       # BuildCommDCBA refuses the text with this error
    state_errors: tuple = ()  # successive SetCommState calls: 0 takes the settings
    written: int = None       # what WriteFile reports as written (None: all of it)
    write_error: int = 0      # WriteFile fails with this error


class Serial:
    """The KERNEL32 port calls of a process that holds the DLL: checks what
    the DLL passes (problems), answers as the case's Port says, and keeps
    the calls as events such as ("SetCommState", 1), where 1 is the first
    handle that CreateFileA gave in the case."""

    def __init__(self, dll):
        k = "kernel32.dll"
        self.process = Process(dll, {
            (k, "CreateFileA"): Stub(7, self.create_file), (k, "BuildCommDCBA"): Stub(2, self.build_dcb),
            (k, "SetCommState"): Stub(2, self.set_state), (k, "WriteFile"): Stub(5, self.write_file),
            (k, "CloseHandle"): Stub(1, self.close_handle)})
        self.created = []
        self.reset()

    def reset(self, port=None, name="COM3"):
        """A new case: closes what the last one left open, forgets its events."""
        for handle in self.created:
            self.process.handles.pop(handle, None)
        self.port = port or Port()
        self.name = name
        self.events = []
        self.problems = []
        self.created = []
        self.sent = []
        self.dcb = None
        self.process.last_error = UNTOUCHED

    def open_ports(self):
        return [self.which(h) for h in self.created if h in self.process.handles]

    def which(self, handle):
        return self.created.index(handle) + 1 if handle in self.created else handle

    def expect(self, condition, message):
        if not condition:
            self.problems.append(message)

    def create_file(self, name, access, share, security, creation, flags, template):
        self.events.append(("CreateFileA", access))
        text = self.process.string(name)
        self.expect(text == self.name, f"CreateFileA named {text!r}, not {self.name!r}")
        self.expect(share == 0, f"CreateFileA share mode {share:#x}, not 0 (exclusive)")
        self.expect(security == 0, "CreateFileA with security attributes")
        self.expect(creation == OPEN_EXISTING, f"CreateFileA creation {creation}, not OPEN_EXISTING")
        self.expect(flags == FILE_ATTRIBUTE_NORMAL, f"CreateFileA flags {flags:#x}, not FILE_ATTRIBUTE_NORMAL")
        self.expect(template == 0, "CreateFileA with a template")
        errors = self.port.open_errors
        error = errors[len(self.created)] if len(self.created) < len(errors) else 0
        if error:
            self.created.append(None)  # keeps the numbering of the handles that did open
            self.process.last_error = error
            return INVALID_HANDLE_VALUE
        handle = self.process.new_handle(("port", access))
        self.created.append(handle)
        return handle

    def build_dcb(self, text_at, dcb_at):
        self.events.append(("BuildCommDCBA",))
        text = self.process.string(text_at)
        record = self.process.read(dcb_at, DCB.size)
        self.expect(text == MODE, f"BuildCommDCBA mode text {text!r}, not {MODE!r}")
        self.expect(record == CLEARED_DCB, f"BuildCommDCBA got the record {record.hex(' ')}, not a cleared one "
                                           f"with its length set")
        filled = filled_dcb(text)
        if self.port.mode_error or filled is None:
            self.process.last_error = self.port.mode_error or ERROR_INVALID_PARAMETER
            return 0
        self.process.uc.mem_write(dcb_at, filled)
        self.dcb = filled
        return 1

    def set_state(self, handle, dcb_at):
        self.events.append(("SetCommState", self.which(handle)))
        record = self.process.read(dcb_at, DCB.size)
        self.expect(record == self.dcb, f"SetCommState got {record.hex(' ')}, not the record the parser filled")
        calls = sum(1 for e in self.events if e[0] == "SetCommState")
        errors = self.port.state_errors
        error = errors[calls - 1] if calls <= len(errors) else 0
        if handle not in self.process.handles:
            error = ERROR_INVALID_HANDLE
        if error:
            self.process.last_error = error
            return 0
        return 1

    def write_file(self, handle, data_at, length, written_at, overlapped):
        self.events.append(("WriteFile", self.which(handle)))
        self.expect(length == 30, f"WriteFile of {length} bytes, not 30")
        self.expect(written_at != 0, "WriteFile without a place for the count (required without overlapped I/O)")
        self.expect(overlapped == 0, "WriteFile with an overlapped record")
        self.sent.append(self.process.read(data_at, length))
        if written_at:
            self.process.write32(written_at, 0)
        if handle not in self.process.handles:
            self.process.last_error = ERROR_INVALID_HANDLE
            return 0
        if self.port.write_error:
            self.process.last_error = self.port.write_error
            return 0
        if written_at:
            self.process.write32(written_at, length if self.port.written is None else self.port.written)
        return 1

    def close_handle(self, handle):
        if self.process.handles.get(handle) == "semaphore":
            return self.process.close_handle(handle)
        self.events.append(("CloseHandle", self.which(handle)))
        closed = self.process.close_handle(handle)
        # Windows promises nothing about the last error after a call that
        # succeeds; here it is cleared, so an OpenDevice that reports an
        # earlier step's error must have kept it across the close.
        if closed:
            self.process.last_error = 0
        return closed


@pytest.fixture(scope="module")
def loaded():
    """One process for the cases, as a host loads the DLL once."""
    serial = Serial(DLL)
    attached = serial.process.attach()
    assert attached.faults == [] and attached.eax != 0, f"DLL_PROCESS_ATTACH: {attached}"
    yield serial
    serial.process.detach()


@pytest.fixture
def serial(loaded):
    loaded.reset()
    yield loaded
    loaded.reset()


def call(serial, name, *args):
    """Calls an export as a 32-bit stdcall caller; the callee must leave the
    stack and the callee-saved registers as the convention says."""
    assert len(args) == ARGUMENTS[name], f"{name} takes {ARGUMENTS[name]} arguments"
    process = serial.process
    result = process.call(process.exports[name], *args)
    assert result.faults == [], f"{name}: " + "; ".join(result.faults)
    return result.eax


def open_port(serial, name="COM3"):
    return call(serial, "OpenDevice", serial.process.put(name.encode() + b"\0"))


def test_load_and_unload():
    """The entry point and TLS callbacks, as a loader runs them, at a base
    other than the one the DLL was linked for; neither touches a port."""
    serial = Serial(DLL)
    process = serial.process
    assert process.relocated_words > 0, "the DLL could not have moved: no relocations"
    attached = process.attach()
    assert attached.faults == [] and attached.eax != 0, f"DLL_PROCESS_ATTACH: {attached}"
    assert call(serial, "GetDllVersion") == 1
    detached = process.detach()
    assert detached.faults == [] and detached.eax != 0, f"DLL_PROCESS_DETACH: {detached}"
    assert serial.events == [], "loading or unloading the DLL touched a port"


@dataclass
class Open:
    id: str
    port: Port
    opened: int             # which CreateFileA handle is returned; 0: NULL
    error: int              # the last error left on failure
    events: list
    name: str = "COM3"


OPEN_WRITE_ONLY = [("CreateFileA", W), ("BuildCommDCBA",), ("SetCommState", 1)]
# Where SetCommState refuses a write-only handle with ERROR_ACCESS_DENIED
# (as Wine does), the port is opened once more for reading and writing.
RETRY = [("CreateFileA", W), ("BuildCommDCBA",), ("SetCommState", 1), ("CloseHandle", 1), ("CreateFileA", RW)]

OPENS = [
    Open("write-only", Port(), 1, None, OPEN_WRITE_ONLY),
    Open("device-namespace name", Port(), 1, None, OPEN_WRITE_ONLY, name="\\\\.\\COM10"),
    Open("no such port", Port(open_errors=(ERROR_FILE_NOT_FOUND,)), 0, ERROR_FILE_NOT_FOUND,
         [("CreateFileA", W)]),
    Open("port busy: no read-write attempt", Port(open_errors=(ERROR_ACCESS_DENIED,)), 0, ERROR_ACCESS_DENIED,
         [("CreateFileA", W)]),
    Open("mode text refused", Port(mode_error=ERROR_INVALID_PARAMETER), 0, ERROR_INVALID_PARAMETER,
         [("CreateFileA", W), ("BuildCommDCBA",), ("CloseHandle", 1)]),
    Open("not a serial port: no retry", Port(state_errors=(ERROR_INVALID_FUNCTION,)), 0, ERROR_INVALID_FUNCTION,
         OPEN_WRITE_ONLY + [("CloseHandle", 1)]),
    Open("settings want read access", Port(state_errors=(ERROR_ACCESS_DENIED,)), 2, None,
         RETRY + [("SetCommState", 2)]),
    Open("read-write open refused",
         Port(open_errors=(0, ERROR_SHARING_VIOLATION), state_errors=(ERROR_ACCESS_DENIED,)), 0,
         ERROR_SHARING_VIOLATION, RETRY),
    Open("settings refused again", Port(state_errors=(ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED)), 0,
         ERROR_ACCESS_DENIED, RETRY + [("SetCommState", 2), ("CloseHandle", 2)]),
    Open("settings refused for another reason", Port(state_errors=(ERROR_ACCESS_DENIED, ERROR_GEN_FAILURE)), 0,
         ERROR_GEN_FAILURE, RETRY + [("SetCommState", 2), ("CloseHandle", 2)]),
]


@pytest.mark.parametrize("case", OPENS, ids=[case.id for case in OPENS])
def test_open(serial, case):
    serial.reset(case.port, case.name)
    handle = open_port(serial, case.name)
    assert serial.events == case.events
    assert serial.problems == []
    if case.opened:
        assert handle == serial.created[case.opened - 1]
        assert serial.open_ports() == [case.opened]
    else:
        assert handle == 0
        assert serial.open_ports() == [], "a failed OpenDevice left a handle open"
        assert serial.process.last_error == case.error


def test_open_null_name(serial):
    assert call(serial, "OpenDevice", 0) == 0
    assert serial.events == []
    assert serial.process.last_error == ERROR_INVALID_PARAMETER


# (export, arguments after the handle, frame on the line; None: refused,
# nothing written). The spelled-out frames are the card's worked examples.
SENDS = [
    ("SendCommand", (1, 0x53, 0x33), "0D 01 53 33 6C"),
    ("SendCommand", (0, 0, 0), "0D 00 00 00 F3"),
    ("SendCommand", (0x1FF, 0x142, 0x3FF), "0D FF 42 FF B3"),
    ("SendCommand", (-1, -1, -1), "0D FF FF FF F6"),
    ("EmergencyStop", (), "0D 00 45 00 AE"),
    ("DisplayAddress", (), "0D 00 44 00 AF"),
    ("ForceAddressReset", (), "0D 00 46 00 AD"),
    ("SetRelay", (1, 3), "0D 01 53 33 6C"),
    ("ClearRelay", (1, 3), "0D 01 43 33 7C"),
    ("ToggleRelay", (1, 3), "0D 01 54 33 6B"),
    ("SetRelay", (1, 8), "0D 01 53 38 67"),
    ("SetRelay", (1, 1), frame(1, 0x53, 0x31)),
    ("ClearRelay", (256, 8), frame(0, 0x43, 0x38)),
    ("ToggleRelay", (0x7F, 5), frame(0x7F, 0x54, 0x35)),
    ("SetAddress", (1, 2), "0D 01 41 02 AF"),
    ("SetAddress", (0, 300), frame(0, 0x41, 0x2C)),
    ("SendByte", (2, 0xA5), "0D 02 42 A5 0A"),
    ("SendByte", (1, 0x1FF), frame(1, 0x42, 0xFF)),
    ("SendChannelCmd", (5, 0x153, 4), "0D 05 53 34 67"),
    ("SendChannelCmd", (9, 0x42, 8), frame(9, 0x42, 0x38)),
    ("SetRelay", (1, 0), None),
    ("SetRelay", (1, 9), None),
    ("SetRelay", (1, -1), None),
    ("SetRelay", (1, -2**31), None),
    ("ClearRelay", (1, 0), None),
    ("ToggleRelay", (1, 9), None),
    ("SendChannelCmd", (1, 0x53, 0), None),
    ("SendChannelCmd", (1, 0x53, 9), None),
]


def call_text(name, args):
    return f"{name}({', '.join(hex(a) if a > 9 else str(a) for a in args)})"


@pytest.mark.parametrize("name,args,expected", SENDS, ids=[call_text(name, args) for name, args, _ in SENDS])
def test_send(serial, name, args, expected):
    handle = open_port(serial)
    serial.events.clear()
    result = call(serial, name, handle, *args)
    assert serial.problems == []
    if expected is None:
        assert result == 0
        assert serial.events == [], "a refused number reached the port"
        return
    packet = (bytes.fromhex(expected) if isinstance(expected, str) else expected) * 6
    assert result != 0
    assert serial.events == [("WriteFile", 1)]
    assert serial.sent[0].hex(" ") == packet.hex(" ")


# What WriteFile does with a SetRelay(1, 3) on an open port; the result and
# the last error that the DLL leaves on failure.
WRITES = [
    ("all 30 bytes", Port(), 1, None),
    ("write fails", Port(write_error=ERROR_GEN_FAILURE), 0, ERROR_GEN_FAILURE),
    ("29 of 30 bytes", Port(written=29), 0, ERROR_WRITE_FAULT),
    ("no byte taken", Port(written=0), 0, ERROR_WRITE_FAULT),
]


@pytest.mark.parametrize("port,result,error", [w[1:] for w in WRITES], ids=[w[0] for w in WRITES])
def test_write_outcome(serial, port, result, error):
    serial.reset(port)
    handle = open_port(serial)
    assert bool(call(serial, "SetRelay", handle, 1, 3)) == bool(result)
    assert serial.events[-1:] == [("WriteFile", 1)], "a write was retried or not made"
    assert [sent.hex(" ") for sent in serial.sent] == [(frame(1, 0x53, 0x33) * 6).hex(" ")]
    if error is not None:
        assert serial.process.last_error == error


def test_close(serial):
    handle = open_port(serial)
    serial.events.clear()
    assert call(serial, "CloseDevice", handle) != 0
    assert serial.open_ports() == []
    # The closed handle and NULL reach the system, which refuses them.
    assert call(serial, "SetRelay", handle, 1, 3) == 0
    assert serial.process.last_error == ERROR_INVALID_HANDLE
    assert call(serial, "CloseDevice", handle) == 0
    assert serial.process.last_error == ERROR_INVALID_HANDLE
    serial.process.last_error = UNTOUCHED
    assert call(serial, "CloseDevice", 0) == 0
    assert serial.process.last_error == ERROR_INVALID_HANDLE
    assert serial.events == [("CloseHandle", 1), ("WriteFile", 1), ("CloseHandle", 1), ("CloseHandle", 0)]


def test_version_touches_nothing(serial):
    calls = len(serial.process.calls)
    assert call(serial, "GetDllVersion") == 1
    assert serial.process.calls[calls:] == []


@pytest.mark.parametrize("name", sorted(ARGUMENTS))
def test_every_export_returns_as_stdcall(serial, name):
    """Each export with a port and with NULL: whatever path it takes, it
    must remove its own arguments and keep EBX, ESI, EDI and EBP (checked
    in call())."""
    for handle in (open_port(serial), 0):
        args = {0: [], 1: [handle], 3: [handle, 1, 3], 4: [handle, 1, 0x53, 3]}[ARGUMENTS[name]]
        if name == "OpenDevice":
            args = [serial.process.put(b"COM3\0") if handle else 0]
        call(serial, name, *args)
