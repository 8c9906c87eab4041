"""The orvane tool and its monitor end to end, on pseudo-terminals.

Run by CTest with ORVANE_TOOL set to the built tool.
"""
import fcntl
import json
import os
import platform
import re
import select
import shlex
import shutil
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
    (["pulse", "1", "3", "1"], packet(1, S, ord("3")) + packet(1, C, ord("3"))),
    (["show-address"], packet(0, D, 0)),
    (["reset-address"], packet(0, F, 0)),
    (["set", "010", "3"], packet(10, S, ord("3"))),  # decimal, not octal
    # Several relays in one word, in the order written.
    (["set", "1", "all"], b"".join(packet(1, S, ord(str(r))) for r in range(1, 9))),
    (["clear", "2", "1-4"], b"".join(packet(2, C, ord(str(r))) for r in range(1, 5))),
    (["toggle", "3", "1,3,5-8"], b"".join(packet(3, T, ord(str(r))) for r in (1, 3, 5, 6, 7, 8))),
    (["set", "1", "8,2", "5-6"], b"".join(packet(1, S, ord(str(r))) for r in (8, 2, 5, 6))),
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


def test_verbose_says_each_command_and_its_bytes(line):
    r = run(["-v", "--port", line.path, "toggle", "3", "1-2"])
    assert r.stdout == ("sent toggle relay 1 on address 3: 0D 03 54 31 6B x6\n"
                        "sent toggle relay 2 on address 3: 0D 03 54 32 6A x6\n")


# Bad input: the argument named, what is allowed, exit status 2, nothing sent.
BAD = [
    (["set", "1", "9"], "RELAY", "a relay is 1 to 8"),
    (["set", "1", "0"], "RELAY", "a relay is 1 to 8"),
    (["set", "1", "-1"], "RELAY", "a relay is 1 to 8"),
    (["set", "-0", "1"], "ADDRESS", "has a sign"),
    (["set", "1", "3", "9"], "RELAY", "a relay is 1 to 8"),
    # Lists: each bad form named, with the range.
    (["set", "1", "0-3"], "RELAY", "a relay is 1 to 8"),
    (["set", "1", "3-1"], "RELAY", "runs backwards; a relay is 1 to 8"),
    (["clear", "1", "1,,2"], "RELAY", "empty item; a relay is 1 to 8"),
    (["toggle", "1", "all,1"], "RELAY", "all stands alone; a relay is 1 to 8"),
    (["set", "1", "1,3,1"], "RELAY", "names 1 twice; a relay is 1 to 8"),
    (["set", "1", "3", "2-9"], "RELAY", "a relay is 1 to 8"),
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


# What is wrong, in the user's order of words; anything from the command
# line escaped.
MESSAGES = [
    (["sett", "1", "3"], "orvane: unknown subcommand 'sett'; did you mean 'set'?"),
    (["togle", "1", "3"], "orvane: unknown subcommand 'togle'; did you mean 'toggle'?"),
    (["reset", "1"], "orvane: unknown subcommand 'reset'; did you mean 'reset-address'?"),
    (["launch"], "orvane: unknown subcommand 'launch'; the subcommands are set, clear, toggle, "),
    (["help", "sett"], "orvane: unknown subcommand 'sett'; did you mean 'set'?"),
    (["--port", "set", "1", "3"], "orvane: --port needs a value; 'set' is a subcommand"),
    (["-p", "estop"], "orvane: --port needs a value; 'estop' is a subcommand"),
    (["estop", "1", "2"], "orvane: estop: unexpected arguments '1' '2'"),
    (["send", "1", "2", "3", "4"], "orvane: send: unexpected argument '4'"),
    (["--bogus", "estop"], "orvane: unknown option '--bogus'"),
    (["set", "-0", "1"], "orvane: ADDRESS: '-0' has a sign: numbers here have none; an address is 0 to 255"),
    (["set", "1", "\x1b[31m"], "orvane: RELAY: '\\x1B[31m' is not a number (decimal or 0x hex); a relay is 1 to 8"),
    (["\x1b]0;owned\x07"], "orvane: unknown subcommand '\\x1B]0;owned\\x07'; the subcommands are"),
    ([], "orvane: a subcommand is required"),
]


@pytest.mark.parametrize("args,says", MESSAGES, ids=[repr(" ".join(a)) for a, _ in MESSAGES])
def test_usage_messages(args, says):
    r = run(args, ORVANE_PORT="/nonexistent/port")
    assert r.returncode == 2
    first = r.stderr.splitlines()[0]
    assert first.startswith(says), first
    assert all(c == "\n" or " " <= c <= "~" for c in r.stderr), r.stderr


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
    cases = [("/nonexistent/port", "/nonexistent/port", "No such file or directory", "no such port"),
             ("/dev/null", "/dev/null", "Inappropriate ioctl for device", "not a serial port"),
             # A name with control characters is shown escaped.
             ("/tmp/\x1b[2J\nport", "/tmp/\\x1B[2J\\x0Aport", "No such file or directory", "no such port")]
    for port, shown, reason, hint in cases:
        r = run(["--port", port, "estop"])
        assert r.returncode == 1
        assert f"cannot open {shown}: {reason}" in r.stderr and hint in r.stderr
        assert "\x1b" not in r.stderr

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


def set_relays(relays):
    return ", ".join(f"set relay {r} on address 1" for r in relays)


# A long run is summed up: its first and last commands and how many between.
WRITE_FAILURES = [
    (["1", "2"], set_relays([1, 2])),
    ([str(1 + i % 8) for i in range(100_000)],
     set_relays([1, 2, 3]) + ", ... 99994 more ..., " + set_relays([6, 7, 8])),
]


@pytest.mark.skipif(WRITE_SYSCALL is None, reason="write(2) number unknown here")
@pytest.mark.parametrize("relays,not_sent", WRITE_FAILURES, ids=["2 relays", "100,000 relays"])
def test_write_failure_says_what_went_out(line, relays, not_sent):
    """The line stops and then goes away while the tool writes its first
    command: it says that nothing went out and what was not sent."""
    termios.tcflow(line.slave, termios.TCOOFF)
    proc = subprocess.Popen([TOOL, "--port", line.path, "set", "1", *relays], stderr=subprocess.PIPE, text=True,
                            env=clean_env())
    try:
        for _ in range(1000):  # until it waits in write(2)
            with open(f"/proc/{proc.pid}/syscall") as f:
                if f.read().startswith(f"{WRITE_SYSCALL} "):
                    break
            time.sleep(0.01)
        os.close(line.master)
        line.master = os.open("/dev/null", os.O_RDONLY)  # for the fixture to close
        err = proc.communicate(timeout=30)[1]
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 1
    assert err.splitlines() == [
        f"orvane: cannot write to {line.path}: Input/output error",
        "orvane: hint: the port has gone away; is the adapter still plugged in?",
        "orvane: went out: nothing",
        f"orvane: not sent: {not_sent}",
    ]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the tool as another user")
@pytest.mark.parametrize("group,mode,hint", [
    ("dialout", 0o660, "hint: serial ports belong to the dialout group"),
    ("root", 0o600, "hint: {port} is root:root crw-------; you are nobody, in nogroup"),
], ids=["dialout", "root-0600"])
def test_permission_denied_hints(line, group, mode, hint):
    """The dialout hint only for a device of that group (the monitor's
    tests hold the other cases)."""
    subprocess.run(["chgrp", group, line.path], check=True)
    os.chmod(line.path, mode)
    r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TOOL,
                        "--port", line.path, "estop"], capture_output=True, text=True, timeout=60, env=clean_env())
    assert r.returncode == 1
    assert f"cannot open {line.path}: Permission denied" in r.stderr
    assert hint.format(port=line.path) in r.stderr, r.stderr


def test_version_comes_from_the_build():
    version = os.environ["ORVANE_EXPECTED_VERSION"]
    for args in (["--version"], ["version"]):
        r = run(args)
        assert r.returncode == 0
        assert r.stdout == f"orvane {version} (library interface version 1)\n"


# Standard output that cannot be written is a failure, not silence; the
# commands still go out.
FULL_OUTPUT = [
    (["version"], b""),
    (["--version"], b""),
    (["--help"], b""),
    (["help", "set"], b""),
    (["-v", "set", "1", "3"], packet(1, S, ord("3"))),
]


@pytest.mark.parametrize("args,sent", FULL_OUTPUT, ids=[" ".join(a) for a, _ in FULL_OUTPUT])
def test_a_failed_write_to_standard_output_is_an_error(line, args, sent):
    with open("/dev/full", "w") as full:
        r = subprocess.run([TOOL, *args], stdout=full, stderr=subprocess.PIPE, text=True, timeout=60,
                           env=clean_env(ORVANE_PORT=line.path))
    assert (r.returncode, r.stderr) == (1, "orvane: cannot write to standard output: No space left on device\n")
    assert line.read() == sent


def closing(*fds):
    def close():
        for fd in fds:
            os.close(fd)
    return close


@pytest.mark.parametrize("fds", [(0,), (1,), (2,), (0, 1, 2)], ids=lambda fds: "closed " + ",".join(map(str, fds)))
def test_closed_standard_descriptors_keep_text_off_the_line(line, fds):
    """Started without descriptor 0, 1 or 2, the tool must not let the port
    take one of those numbers: its own text would go out to the card."""
    r = subprocess.run([TOOL, "-v", "--port", line.path, "set", "1", "3", "4"], capture_output=True, timeout=60,
                       env=clean_env(), preexec_fn=closing(*fds))
    assert r.returncode == 0
    assert line.read() == packet(1, S, ord("3")) + packet(1, S, ord("4"))


def test_monitor_started_without_standard_output(tmp_path):
    """The monitor's pseudo-terminal must not land on descriptor 1, where
    the monitor would print into its own line."""
    link = str(tmp_path / "card")
    proc = subprocess.Popen([TOOL, "monitor", "--virtual", "--link", link], stderr=subprocess.PIPE, env=clean_env(),
                            preexec_fn=closing(1))
    try:
        wait_for(link)
        assert os.readlink(f"/proc/{proc.pid}/fd/1") == "/dev/null"
        r = run(["--port", link, "set", "1", "3"])
        assert r.returncode == 0, r.stderr
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0


@pytest.mark.parametrize("sub", ["", "set", "clear", "toggle", "pulse", "channel", "send", "set-address", "byte",
                                 "estop", "show-address", "reset-address", "batch", "monitor", "rearm", "status",
                                 "scene", "schedules", "version", "help"])
def test_help(sub):
    """`orvane help [SUBCOMMAND]` shows what --help shows."""
    r = run([sub, "--help"] if sub else ["--help"])
    assert r.returncode == 0 and "Usage: orvane" in r.stdout
    assert run(["help", sub] if sub else ["help"]).stdout == r.stdout


def test_help_lists_every_subcommand():
    listed = run(["help"]).stdout.split("Subcommands:\n")[1]
    names = [line.split()[0] for line in listed.splitlines() if line.startswith("  ")]
    # `ports` is there in a build with libudev.
    ports = ["ports"] if os.environ.get("ORVANE_WITH_UDEV") == "ON" else []
    assert names == ["set", "clear", "toggle", "pulse", "channel", "send", "set-address", "byte", "estop",
                     "show-address", "reset-address", "batch", "monitor", "rearm", "status", "scene", "schedules",
                     *ports, "version", "help"]


TABLE_SUBCOMMANDS = ["set", "clear", "toggle", "pulse", "channel", "send", "set-address", "byte", "estop", "show-address",
                     "reset-address"]


@pytest.mark.parametrize("sub", TABLE_SUBCOMMANDS + ["batch"])
def test_each_subcommands_help_teaches(sub):
    """The tool's options that apply, what the command does and examples
    that work; the footer about numbers and exit codes stays at the top."""
    out = run([sub, "--help"]).stdout
    for option in ("--port", "ORVANE_PORT", "--verbose", "--quiet", "--dry-run", "--wait-port"):
        assert option in out, option
    examples = out.split("\nExamples:\n")[1].rstrip("\n").splitlines()
    assert examples and all(e.startswith("  orvane ") or "| orvane" in e or "orvane -" in e for e in examples)
    assert "Exit status" not in out
    if sub in TABLE_SUBCOMMANDS:
        for example in examples:
            r = run(["--dry-run", *example.split()[1:]])
            assert (r.returncode, r.stderr) == (0, ""), example


@pytest.mark.parametrize("sub,says", [
    ("", "no status"),
    ("", "Exit status: 0 done"),
    ("set", "always go to address 0"),
    ("set", "no status command"),
    ("clear", "a range (1-4), a list (1,3,5-8) or all"),
    ("channel", "A channel is a number 1 to 8"),
    ("show-address", "never"),
    ("reset-address", "the card's business"),
    ("monitor", "--port"),
])
def test_help_says_what_the_card_does(sub, says):
    out = run([sub, "--help"] if sub else ["--help"]).stdout
    assert says in " ".join(out.split()), out


def test_the_footer_is_only_in_the_top_level_help():
    assert run(["--help"]).stdout.count("Exit status") == 1
    for sub in ["monitor", "version", "help"]:
        assert "Exit status" not in run([sub, "--help"]).stdout, sub


def hex_frame(a, c, p):
    return " ".join(f"{b:02X}" for b in frame(a, c, p)) + " x6"


def test_dry_run_prints_the_frames_and_opens_nothing(line):
    want = (f"would send set relay 1 on address 1: {hex_frame(1, S, ord('1'))}\n"
            f"would send set relay 3 on address 1: {hex_frame(1, S, ord('3'))}\n")
    for args in (["--port", "/nonexistent/port"], ["--port", line.path], []):
        r = run(["--dry-run", *args, "set", "1", "1,3"])
        assert (r.returncode, r.stdout, r.stderr) == (0, want, ""), args
    assert run(["send", "2", "0x0D", "0", "-n"]).stdout == f"would send command 0x0D parameter 0x00 on address 2: " \
                                                            f"{hex_frame(2, 0x0D, 0)}\n"
    assert line.read() == b""


def test_quiet_says_only_what_failed(line):
    r = run(["-q", "--port", line.path, "set", "1", "1-2"])
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert line.read() == packet(1, S, ord("1")) + packet(1, S, ord("2"))
    r = run(["--quiet", "--port", "/nonexistent/port", "estop"])
    assert (r.returncode, r.stderr) == (1, "orvane: cannot open /nonexistent/port: No such file or directory\n")
    r = run(["-q", "--port", line.path, "set", "1", "3", "-v"])
    assert r.returncode == 2 and "--quiet and --verbose do not go together" in r.stderr
    # A batch too: the failure alone.
    r = batch(["-q", "-"], "estop\nset 1 9\n")
    assert (r.returncode, r.stderr) == (2, "orvane: line 2: RELAY: '9' is out of range: a relay is 1 to 8\n")
    r = batch(["-q", "--port", "/nonexistent/port", "-"], "estop\n")
    assert (r.returncode, r.stderr) == (1, "orvane: cannot open /nonexistent/port: No such file or directory\n")
    assert line.read() == b""


def batch(args, text, **env):
    return subprocess.run([TOOL, *args], input=text, capture_output=True, text=True, timeout=60,
                          env=clean_env(**env))


BATCH = """# lights on, then off
set 1 1-2
wait 50   # a pause

toggle 0x10 8
estop
"""


@pytest.mark.parametrize("word", ["batch", "-"])
def test_batch_sends_each_line_in_order(line, word):
    r = batch(["--port", line.path, word], BATCH)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert line.read() == packet(1, S, ord("1")) + packet(1, S, ord("2")) + packet(0x10, T, ord("8")) + \
        packet(0, E, 0)


def test_batch_dry_run_and_verbose_say_the_waits():
    r = batch(["batch", "--dry-run"], BATCH)
    assert r.returncode == 0
    assert r.stdout.splitlines() == [
        f"would send set relay 1 on address 1: {hex_frame(1, S, ord('1'))}",
        f"would send set relay 2 on address 1: {hex_frame(1, S, ord('2'))}",
        "would wait 50 ms",
        f"would send toggle relay 8 on address 16: {hex_frame(0x10, T, ord('8'))}",
        f"would send emergency stop: {hex_frame(0, E, 0)}",
    ]


BAD_BATCHES = [
    ("set 1 3\nset 1 9\nestop\n", "orvane: line 2: RELAY: '9' is out of range: a relay is 1 to 8"),
    ("set 1 3\n\n# fine\nwait soon\n", "orvane: line 4: MS: 'soon' is not a number"),
    ("estop\nsett 1 3\n", "orvane: line 2: unknown subcommand 'sett'; did you mean 'set'?"),
    ("set 1 3\nset 1 3 --port /dev/null\n", "orvane: line 2: options such as '--port' belong to the whole batch"),
    ("set 1 1-4\nclear 1 3-1\n", "orvane: line 2: RELAY: '3-1' runs backwards; a relay is 1 to 8"),
]


@pytest.mark.parametrize("text,says", BAD_BATCHES, ids=[s.split(": ")[1] for _, s in BAD_BATCHES])
def test_a_batch_with_a_bad_line_sends_nothing(line, text, says):
    r = batch(["--port", line.path, "batch"], text)
    assert r.returncode == 2
    lines = r.stderr.splitlines()
    assert lines[0].startswith(says) and lines[1:] == ["orvane: nothing was sent"], r.stderr
    assert line.read() == b""
    # Checked before the port is opened: a missing port is never reached.
    r = batch(["--port", "/nonexistent/port", "-"], text)
    assert r.returncode == 2 and "No such file" not in r.stderr


def test_a_batch_that_cannot_open_its_port_says_where_it_stopped():
    r = batch(["--port", "/nonexistent/port", "batch"], "# first\nwait 0\nestop\n")
    assert r.returncode == 1
    assert r.stderr.splitlines()[0] == "orvane: cannot open /nonexistent/port: No such file or directory"
    assert r.stderr.splitlines()[-1] == "orvane: stopped at line 3"


def read_bytes(ln, count, timeout=10):
    out = b""
    while len(out) < count and select.select([ln.master], [], [], timeout)[0]:
        out += os.read(ln.master, 4096)
    return out


def test_batch_from_a_terminal_sends_each_line_as_it_comes(line):
    user = Line()  # the terminal the user types into
    proc = subprocess.Popen([TOOL, "--port", line.path, "batch"], stdin=user.slave, stderr=subprocess.PIPE,
                            text=True, env=clean_env())
    try:
        os.write(user.master, b"set 1 3\n")
        assert read_bytes(line, 30) == packet(1, S, ord("3"))  # before the input ends
        os.write(user.master, b"sett 1 4\n")
        err = proc.communicate(timeout=30)[1]
    finally:
        proc.kill()
        proc.wait()
        user.close()
    assert proc.returncode == 2
    assert err == "orvane: line 2: unknown subcommand 'sett'; did you mean 'set'?\n"


def test_wait_port_takes_the_port_once_the_holder_lets_go(line):
    held = hold_with_lock(line.path)
    proc = subprocess.Popen([TOOL, "--wait-port", "60", "--port", line.path, "set", "1", "3"],
                            stderr=subprocess.PIPE, text=True, env=clean_env())
    try:
        assert proc.stderr.readline() == f"orvane: {line.path} is busy; waiting up to 60 s\n"
        os.close(held)
        held = None
        err = proc.communicate(timeout=60)[1]
    finally:
        if held is not None:
            os.close(held)
        proc.kill()
        proc.wait()
    assert (proc.returncode, err) == (0, "")
    assert line.read() == packet(1, S, ord("3"))


def own_name():
    with open("/proc/self/comm") as comm:
        return comm.read().strip()


def test_wait_port_gives_up_with_exit_1(line):
    held = hold_with_lock(line.path)
    try:
        r = run(["--wait-port", "0.3", "--port", line.path, "estop"])
    finally:
        os.close(held)
    assert r.returncode == 1
    assert r.stderr.splitlines() == [
        f"orvane: {line.path} is busy; waiting up to 0.3 s",
        f"orvane: cannot open {line.path}: Resource temporarily unavailable",
        # The holder is this test's process, named where the system tells.
        f"orvane: hint: another program holds the port ({own_name()}, pid {os.getpid()}); close it and try again",
    ]
    assert line.read() == b""


@pytest.mark.parametrize("value", ["-1", "x", "3601", "1e3", ""])
def test_wait_port_refuses_what_is_no_time(line, value):
    r = run(["--wait-port", value, "--port", line.path, "estop"])
    assert r.returncode == 2 and "is not a number of seconds from 0 to 3600" in r.stderr
    assert line.read() == b""


# --- completion and the man page, as built ----------------------------------

DOCS = os.environ.get("ORVANE_DOCS", "")


def complete(*words):
    """What the built bash completion offers for the last word."""
    script = (f"source {shlex.quote(os.path.join(DOCS, 'orvane.bash'))}\n"
              f"COMP_WORDS=({' '.join(shlex.quote(w) for w in ('orvane', *words))})\n"
              f"COMP_CWORD={len(words)}\n"
              "_orvane\n"
              'printf "%s\\n" "${COMPREPLY[@]}"\n')
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.split()


RELAYS = ["all", "1", "2", "3", "4", "5", "6", "7", "8"]
COMPLETIONS = [
    (["se"], ["set", "send", "set-address"]),
    (["--po"], ["--port"]),
    (["-p", "/dev/ttyS0", "set", "1", ""], ["-p", "--port", "-v", "--verbose", "-q", "--quiet", "-n", "--dry-run",
                                           "--wait-port", "--server", "--token-file", *RELAYS]),
    (["set", "1", "3", "a"], ["all"]),
    (["-v", "toggle", "--wait-port", "3", "0x10", "2", ""], ["-p", "--port", "-v", "--verbose", "-q", "--quiet",
                                                             "-n", "--dry-run", "--wait-port", "--server",
                                                             "--token-file", *RELAYS]),
    (["set", "1"], []),  # an address: no list to offer
    (["channel", "1", "S", "4"], ["4"]),
    (["help", "t"], ["toggle"]),
    (["monitor", "--"], ["--virtual", "--link", "--json", "--port"]),
    (["--wait-port", ""], []),
]


@pytest.mark.parametrize("words,offered", COMPLETIONS, ids=[" ".join(w) for w, _ in COMPLETIONS])
def test_bash_completion(words, offered):
    assert complete(*words) == offered


def test_completion_offers_every_subcommand():
    names = run(["help"]).stdout.split("Subcommands:\n")[1]
    subcommands = [ln.split()[0] for ln in names.splitlines() if ln.startswith("  ")]
    assert [w for w in complete("") if not w.startswith("-")] == subcommands


@pytest.mark.skipif(shutil.which("zsh") is None, reason="zsh is not installed")
def test_zsh_completion_is_valid_zsh():
    r = subprocess.run(["zsh", "-n", os.path.join(DOCS, "_orvane")], capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stderr) == (0, "")


def test_man_page_renders_without_warnings():
    page = os.path.join(DOCS, "orvane.1")
    r = subprocess.run(["groff", "-man", "-ww", "-Tutf8", page], capture_output=True, text=True, timeout=60,
                       env=clean_env(LC_ALL="C.UTF-8"))
    assert (r.returncode, r.stderr) == (0, "")
    text = re.sub(r".\x08", "", r.stdout)  # no bold or underline
    for part in ("orvane - drive Orvane relay cards", "set ADDRESS RELAY...", "orvane set 1 1,3,5-8",
                 "--dry-run", "ORVANE_PORT"):
        assert part in text, part


def test_completion_and_man_page_are_installed(tmp_path):
    r = subprocess.run(["cmake", "--install", os.environ["ORVANE_BUILD_DIR"], "--component", "orvane_docs",
                        "--prefix", str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    for path, built in (("share/bash-completion/completions/orvane", "orvane.bash"),
                        ("share/zsh/site-functions/_orvane", "_orvane"),
                        ("share/man/man1/orvane.1", "orvane.1")):
        with open(tmp_path / path) as got, open(os.path.join(DOCS, built)) as want:
            assert got.read() == want.read(), path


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


def monitor_events(out):
    """The monitor's JSON events without what test_monitor.py checks: the
    times, the relay views and the summary line."""
    lines = [json.loads(x) for x in out.splitlines()]
    return [{k: v for k, v in x.items() if k not in ("time", "relays")} for x in lines if "summary" not in x]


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
    got = monitor_events(out)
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
        r" +address 1 +relays \[ \. \. 3 \. \. \. \. \. \]",
        stamp + r"address 1 +T +toggle relay +relay 8 +repeats 6",
        r" +address 1 +relays \[ \. \. 3 \. \. \. \. 8 \]",
        stamp + r"address 1 +C +clear relay +relay 3 +repeats 6",
        r" +address 1 +relays \[ \. \. \. \. \. \. \. 8 \]",
        stamp + r"address 2 +S +set relay +relay 1 +repeats 6",
        r" +address 2 +relays \[ 1 \. \. \. \. \. \. \. \]",
        # What a card does on an emergency stop is its own business: no
        # relay of any card is known after it.
        stamp + r"address 0 +E +emergency stop +parameter 0x00 +repeats 6",
        r" +address 1 +relays \[ \? \? \? \? \? \? \? \? \]",
        r" +address 2 +relays \[ \? \? \? \? \? \? \? \? \]",
        r"relays at the end:",
        r" +address 1 +relays \[ \? \? \? \? \? \? \? \? \]",
        r" +address 2 +relays \[ \? \? \? \? \? \? \? \? \]",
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
    assert monitor_events(out) == [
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
