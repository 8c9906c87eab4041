"""The orvane tool and its monitor end to end, on pseudo-terminals.

Run by CTest with ORVANE_TOOL set to the built tool.
"""
import fcntl
import json
import os
import platform
import re
import select
import signal
import subprocess
import termios
import time

import pytest

TOOL = os.environ["ORVANE_TOOL"]
S, C, T, E, D, F, A, B = (ord(x) for x in "SCTEDFAB")


def frame(a, c, p):
    return bytes([0x0D, a, c, p, (0xF3 - a - c - p) & 0xFF])


def packet(a, c, p):
    return frame(a, c, p) * 6


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k != "ORVANE_PORT"}
    env.update(extra)
    return env


def run(args, **env):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60, env=clean_env(**env))


class Line:
    """A pseudo-terminal: the tool opens `path`, the test reads `master`."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)

    def read(self, quiet=0.2):
        out = b""
        while select.select([self.master], [], [], quiet)[0]:
            out += os.read(self.master, 4096)
        return out

    def close(self):
        os.close(self.master)
        os.close(self.slave)


@pytest.fixture
def line():
    ln = Line()
    yield ln
    ln.close()


# Each subcommand and the bytes that reach the far end.
SENDS = [
    (["set", "1", "3"], packet(1, S, ord("3"))),
    (["set", "1", "3", "5"], packet(1, S, ord("3")) + packet(1, S, ord("5"))),
    (["clear", "0x10", "8"], packet(0x10, C, ord("8"))),
    (["toggle", "255", "1"], packet(255, T, ord("1"))),
    (["channel", "5", "S", "4"], packet(5, S, ord("4"))),
    (["channel", "5", "0x99", "1"], packet(5, 0x99, ord("1"))),
    (["send", "1", "0x0D", "0x0A"], packet(1, 0x0D, 0x0A)),
    (["send", "0", "0", "0"], packet(0, 0, 0)),
    (["send", "2", "s", "3"], packet(2, ord("s"), 3)),
    (["set-address", "1", "2"], packet(1, A, 2)),
    (["byte", "2", "0xA5"], packet(2, B, 0xA5)),
    (["estop"], packet(0, E, 0)),
    (["show-address"], packet(0, D, 0)),
    (["reset-address"], packet(0, F, 0)),
    (["set", "010", "3"], packet(10, S, ord("3"))),  # decimal, not octal
]


@pytest.mark.parametrize("args,sent", SENDS, ids=[" ".join(a) for a, _ in SENDS])
def test_subcommand_bytes(line, args, sent):
    r = run(["--port", line.path, *args])
    assert (r.returncode, r.stderr) == (0, "")
    assert line.read() == sent


def test_port_from_environment_and_after_the_subcommand(line):
    assert run(["estop"], ORVANE_PORT=line.path).returncode == 0
    assert run(["set", "1", "2", "--port", line.path], ORVANE_PORT="/nonexistent/port").returncode == 0
    assert line.read() == packet(0, E, 0) + packet(1, S, ord("2"))


def test_verbose_says_each_command(line):
    r = run(["-v", "--port", line.path, "toggle", "3", "1", "2"])
    assert r.stdout == "sent toggle relay 1 on address 3\nsent toggle relay 2 on address 3\n"


# Bad input: the argument named, what is allowed, exit status 2, nothing sent.
BAD = [
    (["set", "1", "9"], "RELAY", "a relay is 1 to 8"),
    (["set", "1", "0"], "RELAY", "a relay is 1 to 8"),
    (["set", "1", "-1"], "RELAY", "a relay is 1 to 8"),
    (["set", "1", "3", "9"], "RELAY", "a relay is 1 to 8"),
    (["clear", "256", "1"], "ADDRESS", "an address is 0 to 255"),
    (["toggle", "1", "abc"], "RELAY", "not a number"),
    (["byte", "1", "0x100"], "VALUE", "a value is 0 to 255"),
    (["byte", "1", "0x1FF"], "VALUE", "a value is 0 to 255"),
    (["send", "1", "SS", "0"], "COMMAND", "one letter"),
    (["send", "1", "S", "256"], "PARAMETER", "a value is 0 to 255"),
    (["send", "-1", "S", "0"], "ADDRESS", "an address is 0 to 255"),
    (["channel", "1", "S", "0"], "CHANNEL", "a channel is 1 to 8"),
    (["channel", "1", "300", "1"], "COMMAND", "a command is 0 to 255"),
    (["set-address", "1", "0x1FF"], "NEW", "an address is 0 to 255"),
    (["set", "1"], "RELAY", "required"),
    (["estop", "1"], "1", ""),
    (["launch"], "launch", ""),
    ([], "subcommand", ""),
]


@pytest.mark.parametrize("args,name,allowed", BAD, ids=[" ".join(a) or "nothing" for a, _, _ in BAD])
def test_bad_input_is_refused(line, args, name, allowed):
    r = run(["--port", line.path, *args])
    assert r.returncode == 2, r.stderr
    assert name in r.stderr and allowed in r.stderr
    assert line.read() == b""
    # Refused before any port is opened: a missing port is never reached.
    r = run(["--port", "/nonexistent/port", *args])
    assert r.returncode == 2 and "No such file" not in r.stderr


def test_no_port_is_bad_input():
    r = run(["estop"])
    assert r.returncode == 2
    assert "--port" in r.stderr and "ORVANE_PORT" in r.stderr


def hold_with_lock(path):
    """Another program that holds the port the way the library does."""
    fd = os.open(path, os.O_WRONLY | os.O_NOCTTY)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return fd


def test_open_failures_name_the_port_the_reason_and_a_hint(line, tmp_path):
    cases = [("/nonexistent/port", "No such file or directory", "no such port"),
             ("/dev/null", "Inappropriate ioctl for device", "not a serial port")]
    for port, reason, hint in cases:
        r = run(["--port", port, "estop"])
        assert r.returncode == 1
        assert f"cannot open {port}: {reason}" in r.stderr and hint in r.stderr

    held = hold_with_lock(line.path)
    try:
        r = run(["--port", line.path, "set", "1", "1"])
    finally:
        os.close(held)
    assert r.returncode == 1
    assert f"cannot open {line.path}: Resource temporarily unavailable" in r.stderr
    assert "another program holds the port" in r.stderr
    assert line.read() == b""


WRITE_SYSCALL = {"x86_64": 1, "aarch64": 64}.get(platform.machine())


@pytest.mark.skipif(WRITE_SYSCALL is None, reason="write(2) number unknown here")
def test_write_failure_says_what_went_out(line):
    """The line stops and then goes away while the tool writes its first
    command: it says that nothing went out and what was not sent."""
    termios.tcflow(line.slave, termios.TCOOFF)
    proc = subprocess.Popen([TOOL, "--port", line.path, "set", "1", "1", "2"], stderr=subprocess.PIPE, text=True,
                            env=clean_env())
    for _ in range(1000):  # until it waits in write(2)
        with open(f"/proc/{proc.pid}/syscall") as f:
            if f.read().startswith(f"{WRITE_SYSCALL} "):
                break
        time.sleep(0.01)
    os.close(line.master)
    line.master = os.open("/dev/null", os.O_RDONLY)  # for the fixture to close
    err = proc.communicate(timeout=30)[1]
    assert proc.returncode == 1
    assert err.splitlines() == [
        f"orvane: cannot write to {line.path}: Input/output error",
        "orvane: hint: the port has gone away; is the adapter still plugged in?",
        "orvane: went out: nothing",
        "orvane: not sent: set relay 1 on address 1, set relay 2 on address 1",
    ]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the tool as another user")
def test_permission_denied_hints_at_dialout(line):
    os.chmod(line.path, 0o600)
    r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TOOL,
                        "--port", line.path, "estop"], capture_output=True, text=True, timeout=60, env=clean_env())
    assert r.returncode == 1
    assert f"cannot open {line.path}: Permission denied" in r.stderr and "dialout" in r.stderr


def test_version_comes_from_the_build():
    version = os.environ["ORVANE_EXPECTED_VERSION"]
    for args in (["--version"], ["version"]):
        r = run(args)
        assert r.returncode == 0
        assert r.stdout == f"orvane {version} (library interface version 1)\n"


@pytest.mark.parametrize("sub", ["", "set", "clear", "toggle", "channel", "send", "set-address", "byte",
                                 "estop", "show-address", "reset-address", "monitor", "version"])
def test_help(sub):
    r = run([sub, "--help"] if sub else ["--help"])
    assert r.returncode == 0 and "Usage:" in r.stdout


# --- the monitor -----------------------------------------------------------

class Monitor:
    def __init__(self, *args):
        self.proc = subprocess.Popen([TOOL, "monitor", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=clean_env())

    def first_line(self, stream):
        ready = select.select([stream], [], [], 10)[0]
        assert ready, "the monitor said nothing"
        return stream.readline().decode()

    def stop(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)
        out, err = self.proc.communicate(timeout=10)
        return self.proc.returncode, out.decode(), err.decode()


def wait_for(path):
    for _ in range(200):
        if os.path.islink(path):
            return
        time.sleep(0.05)
    raise AssertionError(f"{path} did not appear")


def command(a, letter, code, p, name, repeats=6, relay=None, ok=True):
    d = {"address": a, "command": letter, "code": code, "parameter": p, "name": name}
    if code in (S, C, T):
        d["relay"] = relay
    d.update(repeats=repeats, checksum_ok=ok, ambiguous=False)
    return d


KEYS = {"address", "command", "code", "parameter", "name", "relay", "repeats", "checksum_ok", "ambiguous",
        "other_readings", "error"}


def test_round_trip_through_a_virtual_card_with_noise(tmp_path):
    """What the tool sends through the library, the monitor decodes to the
    same commands; noise between packets is reported and loses nothing."""
    link = str(tmp_path / "card")
    mon = Monitor("--virtual", "--link", link, "--json")
    try:
        wait_for(link)
        # Opened before any host marks the port exclusive.
        noise = os.open(link, os.O_WRONLY | os.O_NOCTTY)
        steps = [
            (b"\xAA\xBB", {"error": "stray bytes: AA BB"}),
            (["set", "1", "3"], command(1, "S", S, 0x33, "set relay", relay=3)),
            (b"\x0D\x01", {"error": "partial frame: 0D 01"}),
            (["toggle", "2", "8"], command(2, "T", T, 0x38, "toggle relay", relay=8)),
            (b"\x0D\x01\x53\x33\x6D", dict(command(1, "S", S, 0x33, "set relay", repeats=1, relay=3, ok=False),
                                            error="bad checksum: 0D 01 53 33 6D")),
            (["clear", "1", "3"], command(1, "C", C, 0x33, "clear relay", relay=3)),
            (["estop"], command(0, "E", E, 0, "emergency stop")),
            (b"\x0D", {"error": "partial frame: 0D"}),
            (["byte", "2", "0xA5"], command(2, "B", B, 0xA5, "send byte")),
            (["send", "1", "0x0D", "0x0D"], command(1, None, 0x0D, 0x0D, None)),
            (["send", "1", "S", "0x39"], command(1, "S", S, 0x39, "set relay", relay=None)),
            (["set-address", "1", "2"], command(1, "A", A, 2, "set address")),
            (["show-address"], command(0, "D", D, 0, "display address")),
            (["reset-address"], command(0, "F", F, 0, "force address reset")),
            (["channel", "3", "0x99", "4"], command(3, None, 0x99, 0x34, None)),
            (["send", "2", "0x22", "0"], command(2, None, 0x22, 0, None)),
        ]
        for what, _ in steps:
            if isinstance(what, bytes):
                os.write(noise, what)
            else:
                r = run(["--port", link, *what])
                assert r.returncode == 0, r.stderr
        time.sleep(0.3)
        os.close(noise)
    finally:
        status, out, err = mon.stop()
    assert status == 0, err
    got = [json.loads(x) for x in out.splitlines()]
    assert got == [want for _, want in steps]
    assert all(set(g) <= KEYS for g in got)
    assert not os.path.lexists(link), "the link outlived the monitor"


def test_text_lines_and_relay_view(tmp_path):
    mon = Monitor("--virtual")
    try:
        first = mon.first_line(mon.proc.stdout)
        m = re.fullmatch(r"virtual card: (/dev/pts/\d+)\n", first)
        assert m, first
        port = m.group(1)
        for args in (["set", "1", "3"], ["toggle", "1", "8"], ["clear", "1", "3"], ["set", "2", "1"], ["estop"]):
            assert run(["--port", port, *args]).returncode == 0
        time.sleep(0.3)
    finally:
        status, out, err = mon.stop(signal.SIGTERM)
    assert status == 0, err
    lines = out.splitlines()
    stamp = r"\d\d:\d\d:\d\d\.\d{3}  "
    want = [
        stamp + r"address 1 +S +set relay +relay 3 +repeats 6",
        r" +address 1  relays \[ \. \. 3 \. \. \. \. \. \]",
        stamp + r"address 1 +T +toggle relay +relay 8 +repeats 6",
        r" +address 1  relays \[ \. \. 3 \. \. \. \. 8 \]",
        stamp + r"address 1 +C +clear relay +relay 3 +repeats 6",
        r" +address 1  relays \[ \. \. \. \. \. \. \. 8 \]",
        stamp + r"address 2 +S +set relay +relay 1 +repeats 6",
        r" +address 2  relays \[ 1 \. \. \. \. \. \. \. \]",
        # What a card does on an emergency stop is its own business: no
        # relay of any card is known after it.
        stamp + r"address 0 +E +emergency stop +parameter 0x00 +repeats 6",
        r" +address 1  relays \[ \? \? \? \? \? \? \? \? \]",
        r" +address 2  relays \[ \? \? \? \? \? \? \? \? \]",
        r"relays at the end:",
        r" +address 1  relays \[ \? \? \? \? \? \? \? \? \]",
        r" +address 2  relays \[ \? \? \? \? \? \? \? \? \]",
    ]
    assert len(lines) == len(want), out
    for pattern, text in zip(want, lines):
        assert re.fullmatch(pattern, text), (pattern, text)


def test_monitor_on_a_port_reports_damage_and_short_packets(line):
    """The monitor on a serial port: the host's end of the line is the
    terminal's master here."""
    mon = Monitor("--port", line.path, "--json")
    try:
        assert mon.first_line(mon.proc.stderr) == f"listening on {line.path}\n"
        os.write(line.master, b"\x00" + packet(1, S, 0x33)[:29])  # last byte lost
        time.sleep(0.3)  # the line goes quiet: what is held is reported
        os.write(line.master, frame(4, T, 0x32) * 3)
        time.sleep(0.3)
        os.write(line.master, packet(4, T, 0x32)[:13])
        time.sleep(0.3)
    finally:
        status, out, err = mon.stop(signal.SIGTERM)
    assert status == 0, err
    assert [json.loads(x) for x in out.splitlines()] == [
        {"error": "stray bytes: 00"},
        {"error": "partial frame: 0D 01 53 33"},
        command(1, "S", S, 0x33, "set relay", repeats=5, relay=3),
        command(4, "T", T, 0x32, "toggle relay", repeats=3, relay=2),
        {"error": "partial frame: 0D 04 54"},
        command(4, "T", T, 0x32, "toggle relay", repeats=2, relay=2),
    ]


def test_monitor_link_replaces_only_a_stale_link(tmp_path):
    stale = tmp_path / "stale"
    os.symlink("/dev/pts/nonexistent", stale)
    mon = Monitor("--virtual", "--link", str(stale))
    try:
        mon.first_line(mon.proc.stdout)
        assert os.readlink(stale).startswith("/dev/pts/") and os.path.exists(stale)
    finally:
        assert mon.stop()[0] == 0
    assert not os.path.lexists(stale)

    taken = tmp_path / "file"
    taken.write_text("mine")
    r = subprocess.run([TOOL, "monitor", "--virtual", "--link", str(taken)], capture_output=True, text=True,
                       timeout=10)
    assert r.returncode == 1 and "not a symlink" in r.stderr
    assert taken.read_text() == "mine"


@pytest.mark.parametrize("args,status,says", [
    (["monitor"], 2, "--virtual"),
    (["monitor", "--link", "/tmp/x"], 2, "--virtual"),
    (["--port", "/nonexistent/port", "monitor"], 1, "cannot open /nonexistent/port: No such file or directory"),
])
def test_monitor_refuses(args, status, says):
    r = run(args)
    assert r.returncode == status and says in r.stderr
