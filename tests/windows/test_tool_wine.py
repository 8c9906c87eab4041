"""orvane.exe (64-bit) under Wine, sending to virtual cards on COM ports.

Two `orvane monitor --virtual --json` of the Linux build play the cards; the
slave sides of their pseudo-terminals are mapped to COM9 and COM10 in a
fresh Wine prefix (registry HKLM\\Software\\Wine\\Ports), so each command is
checked where it arrives. One Wine server serves the whole module and is
stopped at its end, as are the monitors, whatever happens.

Never map anything to COM1: in Wine it is the machine's own /dev/ttyS0.

Environment: ORVANE_EXE (orvane.exe beside Orvane.dll), ORVANE_HOST_TOOL
(the Linux orvane), WINE64, WINESERVER.
"""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest

from wine_test import never_com1  # the DLL's Wine test, beside this file

EXE = os.environ["ORVANE_EXE"]
HOST_TOOL = os.environ["ORVANE_HOST_TOOL"]
WINE = os.environ["WINE64"]
WINESERVER = os.environ["WINESERVER"]
VERSION = os.environ["ORVANE_EXPECTED_VERSION"]
MISSING = "COM7"  # a COM name that the prefix maps to nothing
STATUS_CONTROL_C_EXIT = 0xC000013A
S, C, T, E, B = 0x53, 0x43, 0x54, 0x45, 0x42


class Card:
    """A virtual card: the Linux monitor with its JSON events collected."""

    def __init__(self, link):
        self.link = link
        self.proc = subprocess.Popen([HOST_TOOL, "monitor", "--virtual", "--json", "--link", link],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.events = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        for _ in range(200):
            if os.path.islink(link):
                break
            time.sleep(0.05)
        else:
            raise RuntimeError(f"the monitor made no {link}: {self.proc.stderr.read()}")
        self.tty = os.path.realpath(link)

    def _read(self):
        for text in self.proc.stdout:
            event = json.loads(text)
            if "summary" in event:
                continue
            with self.cond:
                self.events.append(event)
                self.cond.notify_all()

    def take(self, count, timeout=30.0):
        """Waits for `count` events, then takes every event that came."""
        with self.cond:
            self.cond.wait_for(lambda: len(self.events) >= count, timeout)
            got, self.events = self.events, []
            return got

    def quiet(self, settle=0.3):
        time.sleep(settle)
        return self.take(0, 0)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Wine:
    def __init__(self, scratch):
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update(WINEPREFIX=os.path.join(scratch, "prefix"), WINEARCH="win64", WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        self.cwd = os.path.dirname(os.path.abspath(EXE))

    def command(self, *args):
        return [WINE, *args]

    def server(self, *args):
        subprocess.run([WINESERVER, *args], env=self.env, timeout=60, check=False)

    def start(self, args, **kwargs):
        never_com1(args)
        return subprocess.Popen([WINE, EXE, *args], env=self.env, cwd=self.cwd, text=True, **kwargs)

    def run(self, args, stdin=None, env=None):
        never_com1(args)
        full_env = dict(self.env, **(env or {}))
        return subprocess.run([WINE, EXE, *args], env=full_env, cwd=self.cwd, input=stdin, capture_output=True,
                              text=True, timeout=120)


@pytest.fixture(scope="module")
def setup():
    if not os.access(HOST_TOOL, os.X_OK):
        pytest.fail(f"no Linux orvane at {HOST_TOOL}: build the default preset first "
                    "(or configure with -DORVANE_HOST_TOOL=PATH)")
    scratch = tempfile.mkdtemp(prefix="orvane-wine-tool-")
    wine = Wine(scratch)
    cards = {}
    try:
        for name in ("COM9", "COM10"):
            cards[name] = Card(os.path.join(scratch, name.lower()))
        for name, card in cards.items():
            reg = subprocess.run(wine.command("reg", "add", r"HKLM\Software\Wine\Ports", "/v", name, "/d",
                                              card.tty, "/f"),
                                 env=wine.env, capture_output=True, text=True, timeout=180)
            assert reg.returncode == 0, reg.stderr
        # The mapping takes effect when Wine starts again; then one server
        # for the module, which ends by itself 30 s after the last program
        # should this process be killed before the clean-up.
        wine.server("-k")
        wine.server("-w")
        wine.server("-p30")
        yield wine, cards, scratch
    finally:
        wine.server("-k")
        for card in cards.values():
            card.stop()
        shutil.rmtree(scratch, ignore_errors=True)


def brief(events):
    """(address, code, parameter, repeats) of each event; damage as its error."""
    return [e["error"] if "error" in e else (e["address"], e["code"], e["parameter"], e["repeats"])
            for e in events]


SENDS = [
    # (port as given, arguments, standard input, card, [(address, code, parameter)...])
    ("COM9", ["set", "1", "3"], None, "COM9", [(1, S, 0x33)]),
    ("com9", ["clear", "1", "1-2"], None, "COM9", [(1, C, 0x31), (1, C, 0x32)]),
    ("\\\\.\\COM9", ["toggle", "2", "8"], None, "COM9", [(2, T, 0x38)]),
    ("COM10", ["estop"], None, "COM10", [(0, E, 0)]),
    ("\\\\.\\COM10", ["byte", "2", "0xA5"], None, "COM10", [(2, B, 0xA5)]),
    ("COM10", ["send", "1", "0x0D", "0x0D"], None, "COM10", [(1, 0x0D, 0x0D)]),
    ("COM9", ["batch"], "set 1 4\n# a comment\nwait 20\nclear 1 4\n", "COM9", [(1, S, 0x34), (1, C, 0x34)]),
    ("COM9", ["pulse", "1", "5", "50"], None, "COM9", [(1, S, 0x35), (1, C, 0x35)]),
]


@pytest.mark.parametrize("port, args, stdin, card, sent", SENDS, ids=[" ".join([p, *a]) for p, a, *_ in SENDS])
def test_commands_reach_the_card_on_the_named_port(setup, port, args, stdin, card, sent):
    wine, cards, _ = setup
    r = wine.run(["--port", port, *args], stdin=stdin)
    assert r.returncode == 0, r.stderr
    assert brief(cards[card].take(len(sent))) == [(*s, 6) for s in sent]
    for other in cards.values():
        assert other.quiet() == [], f"more arrived on {other.link}"


def test_port_from_the_environment_and_verbose(setup):
    wine, cards, _ = setup
    r = wine.run(["--verbose", "set", "3", "8"], env={"ORVANE_PORT": "COM10"})
    assert r.returncode == 0, r.stderr
    assert "sent set relay 8 on address 3: 0D 03 53 38 65 x6" in r.stdout
    assert brief(cards["COM10"].take(1)) == [(3, S, 0x38, 6)]


def plain_file(scratch):
    path = os.path.join(scratch, "plain.txt")
    with open(path, "w") as f:
        f.write("not a serial port\n")
    return "Z:" + path.replace("/", "\\")


FAILURES = [
    # (arguments, exit status, what standard error says)
    (["--port", MISSING, "set", "1", "3"], 1, [f"cannot open {MISSING}: ", "hint: no such COM port"]),
    (["--port", "\\\\.\\COM99", "set", "1", "3"], 1, ["cannot open \\\\.\\COM99", "hint: no such COM port"]),
    (["-q", "--port", MISSING, "set", "1", "3"], 1, [f"cannot open {MISSING}"]),
    (["--port", "PLAIN", "estop"], 1, ["hint: this is not a serial port"]),
    (["--port", "COM9", "set", "1", "9"], 2, ["9"]),
    (["set", "1", "3"], 2, ["no port: give --port PORT or set ORVANE_PORT"]),
    (["monitor", "--virtual"], 2, ["unknown subcommand 'monitor'"]),
]


@pytest.mark.parametrize("args, status, says", FAILURES, ids=[" ".join(a) for a, *_ in FAILURES])
def test_failures_say_why_and_send_nothing(setup, args, status, says):
    wine, cards, scratch = setup
    args = [plain_file(scratch) if a == "PLAIN" else a for a in args]
    r = wine.run(args)
    assert r.returncode == status, r.stderr
    for text in says:
        assert text in r.stderr
    if args[0] == "-q":
        assert "hint" not in r.stderr
    for card in cards.values():
        assert card.quiet() == []


def test_version_and_help(setup):
    wine, _, _ = setup
    r = wine.run(["--version"])
    assert (r.returncode, r.stdout.strip()) == (0, f"orvane {VERSION} (library interface version 1)")
    assert wine.run(["version"]).stdout == r.stdout
    r = wine.run(["--help"])
    assert r.returncode == 0
    assert "Serial port, such as COM3" in r.stdout
    listed = [line.split()[0] for line in r.stdout.split("Subcommands:")[1].splitlines() if line.startswith("  ")]
    assert listed[:3] == ["set", "clear", "toggle"] and "batch" in listed and "monitor" not in listed
    r = wine.run(["set", "--help"])
    assert r.returncode == 0 and "RELAY" in r.stdout.upper()


class Said:
    """The lines a running program writes to standard output, as they come."""

    def __init__(self, stream):
        self.lines = []
        self.last = time.monotonic()
        self.lock = threading.Lock()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.lock:
                self.lines.append(line.rstrip("\n"))
                self.last = time.monotonic()

    def wait_until_still(self, proc, timeout=120.0):
        """Waits until lines came and then none for two seconds: the
        program is blocked in a write."""
        until = time.monotonic() + timeout
        while time.monotonic() < until and proc.poll() is None:
            with self.lock:
                if self.lines and time.monotonic() - self.last > 2.0:
                    return
            time.sleep(0.1)
        raise AssertionError(f"the program did not block (status {proc.poll()})")


def test_ctrl_c_during_a_blocked_write_ends_after_the_packet(setup):
    """The card stops reading, so the line fills and a write blocks part
    way through a packet. Ctrl-C then must not end the program until the
    packet is whole; nothing after it is sent."""
    wine, cards, _ = setup
    card = cards["COM9"]
    lines = 500  # 4,000 packets, 120 KB: far more than the terminal holds
    card.proc.send_signal(signal.SIGSTOP)
    proc = wine.start(["--port", "COM9", "--verbose", "batch"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                      stderr=subprocess.PIPE)
    try:
        said = Said(proc.stdout)
        proc.stdin.write("set 1 1-8\n" * lines)
        proc.stdin.close()
        said.wait_until_still(proc)
        proc.send_signal(signal.SIGINT)
        time.sleep(2)
        assert proc.poll() is None, "Ctrl-C ended the program in the middle of a packet"
        card.proc.send_signal(signal.SIGCONT)
        proc.wait(timeout=60)
    finally:
        card.proc.send_signal(signal.SIGCONT)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        stderr = proc.stderr.read()
    assert proc.returncode == STATUS_CONTROL_C_EXIT & 0xFF, stderr
    time.sleep(0.5)
    got = brief(card.take(0, 0))
    assert 0 < len(got) < 8 * lines
    assert got == [(1, S, 0x30 + 1 + i % 8, 6) for i in range(len(got))]
    # Every packet that arrived was said, the one that Ctrl-C waited for too.
    assert len(said.lines) == len(got)


def test_ctrl_c_while_waiting_ends_at_once(setup):
    wine, cards, _ = setup
    card = cards["COM10"]
    proc = wine.start(["--port", "COM10", "batch"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                      stderr=subprocess.PIPE)
    try:
        proc.stdin.write("set 1 1\nwait 600000\nset 1 2\n")
        proc.stdin.close()
        assert brief(card.take(1)) == [(1, S, 0x31, 6)]
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=60)  # the wait is 600 s
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == STATUS_CONTROL_C_EXIT & 0xFF
    assert card.quiet() == []
