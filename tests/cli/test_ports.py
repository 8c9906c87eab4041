"""`orvane ports`, the no-such-port hint and the advice of a stable name,
end to end on this machine.

The list is checked against the kernel's own view of its ttys in sysfs
(read here, in the test, as an independent account). The stable-name advice
needs a name under /dev/serial/by-id: the test makes one for a
pseudo-terminal for the time of the test and removes it, and the folders it
had to make, afterwards.

Run by CTest with ORVANE_TOOL (and ORVANED when the gateway is built).
"""
import contextlib
import fcntl
import json
import os
import re
import shutil
import subprocess

import pytest

TOOL = os.environ["ORVANE_TOOL"]
ORVANED = os.environ.get("ORVANED", "")
SYS_TTY = "/sys/class/tty"


def run(args, program=TOOL):
    env = {k: v for k, v in os.environ.items() if k != "ORVANE_PORT"}
    return subprocess.run([program, *args], capture_output=True, text=True, timeout=60, env=env)


def expected_ports():
    """The kernel's ttys with a device behind them (or rfcomm), without the
    ttyS slots that have no UART: what `orvane ports` is to list."""
    names = []
    for name in os.listdir(SYS_TTY):
        if not (os.path.exists(f"{SYS_TTY}/{name}/device") or name.startswith("rfcomm")):
            continue
        with contextlib.suppress(OSError), open(f"{SYS_TTY}/{name}/type") as f:
            if name.startswith("ttyS") and f.read().strip() == "0":
                continue
        names.append(name)
    key = lambda n: (re.sub(r"\d+$", "", n), int(re.search(r"(\d*)$", n).group(1) or 0))
    return ["/dev/" + n for n in sorted(names, key=key)]


def consoles():
    with contextlib.suppress(OSError), open(f"{SYS_TTY}/console/active") as f:
        return {"/dev/" + n for n in f.read().split()}
    return set()


def test_lists_the_serial_ports_of_this_machine():
    r = run(["ports", "--json"])
    assert r.returncode == 0, r.stderr
    ports = json.loads(r.stdout)["ports"]
    assert [p["device"] for p in ports] == expected_ports()
    for p in ports:
        assert set(p) == {"device", "by_id", "by_path", "driver", "console", "usb"}
        assert p["console"] == (p["device"] in consoles())
        assert all(n.startswith("/dev/serial/by-id/") for n in p["by_id"])
        assert all(n.startswith("/dev/serial/by-path/") for n in p["by_path"])
        usb = p["usb"]
        assert usb is None or set(usb) == {"vendor_id", "product_id", "manufacturer", "product", "serial"}

    text = run(["ports"])
    assert text.returncode == 0
    shown = [line.split()[0] for line in text.stdout.splitlines() if line.startswith("/dev/")]
    assert shown == expected_ports()
    if all(p["console"] for p in ports):
        assert "No serial ports" in text.stdout and "dmesg" in text.stdout
    else:
        assert "Give one of these to --port" in text.stdout
    for p in ports:
        if p["console"]:
            assert re.search(re.escape(p["device"]) + r" +the machine's console: not for a card", text.stdout)


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_listing_opens_no_device(tmp_path):
    trace = tmp_path / "trace"
    # LeakSanitizer cannot run under ptrace; the sanitized builds leave it out here.
    options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", str(trace), TOOL, "ports"],
                       capture_output=True, text=True, timeout=60, env={**os.environ, "ASAN_OPTIONS": options})
    assert r.returncode == 0, r.stderr
    opened = set(re.findall(r'open(?:at2?)?\((?:[^,]*, )?"(/dev/[^"]*)"', trace.read_text()))
    # Only the folders of stable names are read; no device node is opened.
    assert opened <= {"/dev/serial/by-id", "/dev/serial/by-path"}, opened


def test_no_such_port_names_orvane_ports():
    r = run(["--port", "/nonexistent/ttyUSB7", "set", "1", "1"])
    assert r.returncode == 1
    assert ("orvane: hint: no such port; 'orvane ports' lists this machine's serial ports and their stable names"
            in r.stderr)
    quiet = run(["-q", "--port", "/nonexistent/ttyUSB7", "set", "1", "1"])
    assert quiet.stderr == "orvane: cannot open /nonexistent/ttyUSB7: No such file or directory\n"


@pytest.fixture
def by_id():
    """by_id(target, name) -> a symlink under /dev/serial/by-id; the links and
    any folders made for them are removed at the end."""
    made_dirs = [d for d in ("/dev/serial", "/dev/serial/by-id") if not os.path.exists(d)]
    for d in made_dirs:
        os.mkdir(d)
    links = []

    def make(target, name):
        link = f"/dev/serial/by-id/usb-Orvane_test_{os.getpid()}_{name}-if00-port0"
        os.symlink(target, link)
        links.append(link)
        return link

    try:
        yield make
    finally:
        for link in links:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(link)
        for d in reversed(made_dirs):
            with contextlib.suppress(OSError):
                os.rmdir(d)


@pytest.fixture
def pty():
    """A pseudo-terminal's slave path; what is written to it is drained."""
    master, slave = os.openpty()
    path = os.ttyname(slave)
    os.close(slave)
    yield path
    os.close(master)


def advice(port, link):
    return (f"orvane: note: {port} is also {link}, a name that stays the same when the adapter is replugged; "
            "give that to --port\n")


def test_a_stable_name_is_advised_with_v_and_on_failure(by_id, pty):
    if not os.access("/dev", os.W_OK):
        pytest.skip("making a name under /dev/serial/by-id needs root")
    link = by_id(pty, "one")
    ok = run(["-v", "--port", pty, "set", "1", "1"])
    assert ok.returncode == 0 and ok.stdout.startswith("sent set relay 1")
    assert ok.stderr == advice(pty, link)

    # Quiet where nothing asked for it, and where the name is already stable.
    assert run(["--port", pty, "set", "1", "1"]).stderr == ""
    assert run(["-v", "--port", link, "set", "1", "1"]).stderr == ""

    # On failure: the reason, its hint, then the advice; -q says the reason only.
    held = os.open(pty, os.O_WRONLY | os.O_NOCTTY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        busy = run(["--port", pty, "set", "1", "1"])
        quiet = run(["-q", "--port", pty, "set", "1", "1"])
    finally:
        os.close(held)
    assert busy.returncode == 1
    # The holder (this test) is named in the hint when the system tells.
    assert "hint: another program holds the port" in busy.stderr
    assert busy.stderr.endswith("; close it and try again\n" + advice(pty, link))
    assert "note" not in quiet.stderr

    # Two names for one device: which to give is unclear, so none is advised.
    by_id(pty, "two")
    assert run(["-v", "--port", pty, "set", "1", "1"]).stderr == ""


@pytest.mark.skipif(not ORVANED, reason="the gateway is not built")
def test_orvaned_check_advises_the_stable_name(by_id, pty, tmp_path):
    if not os.access("/dev", os.W_OK):
        pytest.skip("making a name under /dev/serial/by-id needs root")
    link = by_id(pty, "gw")

    def check(path):
        config = tmp_path / "gw.toml"
        config.write_text(f'listen = "127.0.0.1:0"\nstate = "{tmp_path / "state.db"}"\n'
                          f'[ports.bench]\npath = "{path}"\n[cards.lights]\nport = "bench"\naddress = 1\n')
        return run(["--config", str(config), "--check"], program=ORVANED)

    r = check(pty)
    assert r.returncode == 0 and r.stdout.endswith(": ok (1 port, 1 card, no tokens)\n")
    assert r.stderr == (f"orvaned: note: port bench: {pty} is also {link}, a name that stays the same when the "
                        f'adapter is replugged; consider path = "{link}"\n')
    r = check(link)
    assert r.returncode == 0 and r.stderr == ""
