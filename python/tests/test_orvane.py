import errno
import fcntl
import gc
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import venv

import pytest

import orvane

REPO = pathlib.Path(__file__).resolve().parents[2]
# Relay list words with what they name or why they are refused; the tool
# must read them the same way (test_the_tool_reads_relay_lists_the_same_way).
RELAY_LISTS = json.loads((pathlib.Path(__file__).parent / "relay_lists.json").read_text(encoding="utf-8"))


@pytest.mark.parametrize(
    "args, expected",
    [
        ((1, 0x53, 0x33), "0d 01 53 33 6c"),
        ((0, 0x45, 0), "0d 00 45 00 ae"),
        ((0, 0, 0), "0d 00 00 00 f3"),
        ((0x1FF, 0x142, 0x3FF), "0d ff 42 ff b3"),
        ((-1, -1, -1), "0d ff ff ff f6"),
        ((256, 0x53, 0x31), "0d 00 53 31 6f"),
    ],
)
def test_frame_and_packet(args, expected):
    assert orvane.frame(*args).hex(" ") == expected
    assert orvane.packet(*args) == bytes.fromhex(expected) * 6


def test_frame_rejects_non_integers():
    with pytest.raises(TypeError):
        orvane.frame(1.5, 0, 0)


def test_versions():
    assert orvane.__version__ == _versions_at_home()[0]
    assert orvane.dll_version() == 1


# method, arguments, the frame it must put on the line
COMMANDS = [
    ("set_relay", (1, 3), (1, 0x53, 0x33)),
    ("clear_relay", (1, 3), (1, 0x43, 0x33)),
    ("toggle_relay", (1, 3), (1, 0x54, 0x33)),
    ("set_relay", (1, 8), (1, 0x53, 0x38)),
    ("set_relay", (0x101, 1), (1, 0x53, 0x31)),
    ("send_channel_cmd", (5, 0x153, 4), (5, 0x53, 0x34)),
    ("send_command", (1, ord("S"), 0x33), (1, 0x53, 0x33)),
    ("send_command", (-1, -1, -1), (0xFF, 0xFF, 0xFF)),
    ("send_command", (0x0A, 0x0D, 0x0A), (0x0A, 0x0D, 0x0A)),
    ("send_command", (1, "S", 0x33), (1, 0x53, 0x33)),
    ("send_command", (1, "z", 0), (1, 0x7A, 0)),
    ("send_channel_cmd", (5, "T", 4), (5, 0x54, 0x34)),
    ("set_address", (1, 2), (1, 0x41, 0x02)),
    ("set_address", (0, 300), (0, 0x41, 0x2C)),
    ("send_byte", (2, 0xA5), (2, 0x42, 0xA5)),
    ("send_byte", (0, 0x1FF), (0, 0x42, 0xFF)),
    ("emergency_stop", (), (0, 0x45, 0)),
    ("display_address", (), (0, 0x44, 0)),
    ("force_address_reset", (), (0, 0x46, 0)),
]


@pytest.mark.parametrize("method, args, frame", COMMANDS, ids=[f"{m}{a}" for m, a, _ in COMMANDS])
def test_every_method_puts_its_packet_on_the_line(pty, method, args, frame):
    with orvane.Port(pty.path) as port:
        assert getattr(port, method)(*args) is None
        assert pty.read() == orvane.packet(*frame)


# method, relays, the relay numbers that go out in that order
RELAY_LIST_CALLS = [
    ("set_relay", "8,1-2", [8, 1, 2]),
    ("clear_relay", "all", list(range(1, 9))),
    ("toggle_relay", [3, 1], [3, 1]),
    ("set_relay", (5,), [5]),
    ("clear_relay", range(7, 9), [7, 8]),
]


@pytest.mark.parametrize("method, relays, numbers", RELAY_LIST_CALLS)
def test_relay_lists_go_out_one_command_per_relay_in_order(pty, method, relays, numbers):
    command = {"set_relay": 0x53, "clear_relay": 0x43, "toggle_relay": 0x54}[method]
    with orvane.Port(pty.path) as port:
        getattr(port, method)(0x10, relays)
    assert pty.read() == b"".join(orvane.packet(0x10, command, ord(str(n))) for n in numbers)


@pytest.mark.parametrize("word, relays", RELAY_LISTS["good"])
def test_relay_list_words(word, relays):
    assert orvane.relay_list(word) == relays


@pytest.mark.parametrize("word, says", RELAY_LISTS["bad"])
def test_bad_relay_list_words_are_refused_with_the_reason(word, says):
    with pytest.raises(ValueError) as info:
        orvane.relay_list(word)
    assert says in str(info.value)
    assert "1 to 8" in str(info.value)


@pytest.mark.parametrize(
    "relays, error, says",
    [
        ([1, 3, 1], ValueError, "name 1 twice"),
        ([], ValueError, "empty"),
        ([2, 9], ValueError, "1 to 8, got 9"),
        ([1, True], TypeError, "not bool"),
        (True, TypeError, "not bool"),
        (["1"], TypeError, ""),
        (1.0, TypeError, ""),
        (None, TypeError, "not NoneType"),
        (b"\x01\x03", TypeError, "not bytes"),
    ],
)
def test_bad_relay_sequences_are_refused(relays, error, says):
    with pytest.raises(error, match=says):
        orvane.relay_list(relays)


def test_a_bad_relay_late_in_a_list_sends_nothing(pty):
    with orvane.Port(pty.path) as port:
        for relays in ([1, 2, 9], "1-3,3", "1,2,x"):
            with pytest.raises(ValueError):
                port.set_relay(1, relays)
    assert pty.read() == b""


# Every number argument, given a bool: a bool is no number here.
BOOL_CALLS = {
    "set_relay address": lambda p: p.set_relay(True, 1),
    "set_relay relay": lambda p: p.set_relay(1, True),
    "clear_relay relay": lambda p: p.clear_relay(1, False),
    "toggle_relay relay": lambda p: p.toggle_relay(1, True),
    "send_channel_cmd channel": lambda p: p.send_channel_cmd(1, 0x53, True),
    "send_channel_cmd command": lambda p: p.send_channel_cmd(1, True, 1),
    "send_command parameter": lambda p: p.send_command(1, 0x53, True),
    "send_command command": lambda p: p.send_command(1, False, 0),
    "set_address new_address": lambda p: p.set_address(1, True),
    "send_byte value": lambda p: p.send_byte(1, True),
    "frame": lambda p: orvane.frame(1, 0x53, True),
}


@pytest.mark.parametrize("call", BOOL_CALLS.values(), ids=BOOL_CALLS.keys())
def test_bools_are_refused_and_send_nothing(pty, call):
    with orvane.Port(pty.path) as port:
        with pytest.raises(TypeError, match="not bool"):
            call(port)
    assert pty.read() == b""


@pytest.mark.parametrize("command", ["SS", "", "5", "?", " ", "\u00e9", "\0"])
def test_commands_other_than_one_letter_are_refused(pty, command):
    with orvane.Port(pty.path) as port:
        for call in (port.send_command, port.send_channel_cmd, orvane.frame):
            with pytest.raises(ValueError, match="one letter such as 'S', got " + re.escape(repr(command))):
                call(1, command, 1)
    assert pty.read() == b""


@pytest.mark.parametrize("number", [0, 9, -1, 2**31, 2**32 + 3, 0x31])
@pytest.mark.parametrize(
    "call",
    [
        lambda p, n: p.set_relay(1, n),
        lambda p, n: p.clear_relay(1, n),
        lambda p, n: p.toggle_relay(1, n),
        lambda p, n: p.send_channel_cmd(1, 0x53, n),
    ],
    ids=["set_relay", "clear_relay", "toggle_relay", "send_channel_cmd"],
)
def test_bad_relay_numbers_raise_and_send_nothing(pty, call, number):
    with orvane.Port(pty.path) as port:
        with pytest.raises(ValueError, match="1 to 8"):
            call(port, number)
    assert pty.read() == b""


BUSY = "another program holds the port"


def test_open_errors_carry_errno_name_and_what_it_means(tmp_path, pty):
    missing = tmp_path / "ttyUSB99"
    plain = tmp_path / "plain"
    plain.write_text("keep")
    # name, errno, what the message must say, what it must not
    cases = [
        (missing, errno.ENOENT, os.strerror(errno.ENOENT), BUSY),
        (plain, errno.ENOTTY, "this is not a serial port", BUSY),
        (tmp_path, errno.EISDIR, os.strerror(errno.EISDIR), "serial"),
    ]
    for name, code, says, not_said in cases:
        with pytest.raises(OSError) as info:
            orvane.Port(name)
        assert info.value.errno == code
        assert info.value.filename == str(name)
        assert f"cannot open {name}" in str(info.value)
        assert says in str(info.value) and not_said not in str(info.value)
    assert plain.read_text() == "keep"


def test_a_busy_port_says_another_program_holds_it(pty):
    with orvane.Port(pty.path):
        with pytest.raises(OSError) as info:
            orvane.Port(pty.path)
        assert info.value.errno == errno.EBUSY
        assert BUSY in str(info.value)

    # Another program's lock on the port, without the exclusive mark.
    holder = os.open(pty.path, os.O_WRONLY | os.O_NOCTTY)
    try:
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with pytest.raises(OSError) as info:
            orvane.Port(pty.path)
        assert info.value.errno == errno.EWOULDBLOCK
        assert BUSY in str(info.value)
        assert info.value.filename == pty.path
    finally:
        os.close(holder)
    orvane.Port(pty.path).close()


@pytest.mark.parametrize("name", ["", "/dev/pts/0\0x", b"a\0b"])
def test_names_that_would_be_cut_short_are_refused(name):
    with pytest.raises(ValueError):
        orvane.Port(name)


def test_write_to_a_vanished_port_raises(pty):
    port = orvane.Port(pty.path)
    pty.close()
    with pytest.raises(OSError) as info:
        port.emergency_stop()
    assert info.value.errno == errno.EIO
    port.close()


def test_context_manager_and_close(pty):
    with orvane.Port(pty.path) as port:
        assert not port.closed
    assert port.closed
    with pytest.raises(ValueError, match="closed"):
        port.set_relay(1, 1)
    with pytest.raises(ValueError, match=f"closed port {re.escape(pty.path)}"):
        with port:
            pytest.fail("the block ran on a closed port")
    port.close()  # closing twice is harmless
    # Closed for real: the port opens again.
    with orvane.Port(pathlib.Path(pty.path)) as again:
        again.emergency_stop()
    assert pty.read() == orvane.packet(0, 0x45, 0)


def test_port_closes_when_the_block_raises(pty):
    with pytest.raises(RuntimeError):
        with orvane.Port(pty.path):
            raise RuntimeError("boom")
    orvane.Port(pty.path).close()


class _CountingLibrary:
    """The loaded library, counting the calls of CloseDevice."""

    def __init__(self, lib):
        self._lib = lib
        self.closes = 0

    def __getattr__(self, name):
        if name == "CloseDevice":
            self.closes += 1
        return getattr(self._lib, name)


@pytest.mark.parametrize("how", ["close", "collect"])
def test_a_forked_child_leaves_the_parents_port_held(pty, how):
    port = orvane.Port(pty.path)
    counting = _CountingLibrary(port._lib)
    port._lib = counting
    child = os.fork()
    if child == 0:
        code = 99
        try:
            if how == "close":
                port.close()
            else:
                del port
                gc.collect()
            code = counting.closes  # 0: the library was never asked to close it
        finally:
            os._exit(code)
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0

    with pytest.raises(OSError) as info:
        orvane.Port(pty.path)
    assert info.value.errno == errno.EBUSY
    port.emergency_stop()
    assert pty.read() == orvane.packet(0, 0x45, 0)
    port.close()
    assert counting.closes == 1
    orvane.Port(pty.path).close()


def _versions_at_home():
    release = re.search(r"project\(Orvane VERSION ([0-9.]+)", (REPO / "CMakeLists.txt").read_text())
    interface = re.search(
        r"^#define ORVANE_INTERFACE_VERSION ([0-9]+)$", (REPO / "include" / "orvane.h").read_text(), re.M
    )
    return release.group(1), interface.group(1)


def _build_sdist(out_dir):
    # The front end builds the sdist, then the wheel from the unpacked sdist
    # in a scratch folder: the sdist must build away from the repository.
    subprocess.run(
        [sys.executable, "-m", "build", "--no-isolation", "--outdir", out_dir, REPO / "python"],
        check=True,
        capture_output=True,
    )
    return next(pathlib.Path(out_dir).glob("orvane-*.tar.gz"))


@pytest.mark.parametrize("source", ["folder", "sdist"])
def test_installs_into_a_fresh_virtual_environment(tmp_path, source):
    # The library installed into a prefix, found by the loader without ORVANE_LIBRARY.
    build_dir = pathlib.Path(os.environ["ORVANE_LIBRARY"]).parent
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build_dir, "--prefix", prefix], check=True, capture_output=True)
    libdir = next(prefix.rglob("liborvane.so.*[0-9]")).parent

    package = REPO / "python" if source == "folder" else _build_sdist(tmp_path / "dist")
    env_dir = tmp_path / "venv"
    # System site packages provide setuptools and wheel: no package index here.
    venv.EnvBuilder(with_pip=True, system_site_packages=True).create(env_dir)
    python = env_dir / "bin" / "python"
    subprocess.run(
        [python, "-m", "pip", "install", "--quiet", "--no-build-isolation", str(package)],
        check=True,
        cwd=tmp_path,
    )
    env = {k: v for k, v in os.environ.items() if k not in ("ORVANE_LIBRARY", "PYTHONPATH")}
    env["LD_LIBRARY_PATH"] = str(libdir)
    probe = (
        "import orvane; print(orvane.__file__); print(orvane.__version__); "
        "print(orvane.dll_version()); print(orvane.frame(1, 0x53, 0x33).hex())"
    )
    out = subprocess.run(
        [python, "-c", probe], check=True, capture_output=True, text=True, cwd=tmp_path, env=env
    ).stdout.split()
    release, interface = _versions_at_home()
    assert out[0].startswith(str(env_dir))
    assert out[1:] == [release, interface, "0d0153336c"]

    shown = subprocess.run([python, "-m", "pip", "show", "orvane"], check=True, capture_output=True, text=True)
    assert f"Version: {release}" in shown.stdout


def test_a_copy_of_the_folder_alone_says_where_to_build_from(tmp_path):
    copy = tmp_path / "python"
    shutil.copytree(REPO / "python", copy, ignore=shutil.ignore_patterns("build", "*.egg-info", "_version.py"))
    result = subprocess.run(
        [sys.executable, "setup.py", "--version"], cwd=copy, capture_output=True, text=True
    )
    assert result.returncode != 0
    assert "sdist" in result.stderr


def test_missing_library_is_reported_clearly(tmp_path):
    env = {**os.environ, "ORVANE_LIBRARY": str(tmp_path / "nowhere.so")}
    result = subprocess.run(
        [sys.executable, "-c", "import orvane; orvane.dll_version()"],
        capture_output=True, text=True, env=env,
    )
    assert result.returncode != 0
    assert "ORVANE_LIBRARY" in result.stderr
    # Frames need no library.
    subprocess.run([sys.executable, "-c", "import orvane; orvane.packet(1, 2, 3)"], check=True, env=env)


def test_the_tool_reads_relay_lists_the_same_way():
    tool = os.environ.get("ORVANE_TOOL")
    if not tool:
        pytest.skip("set ORVANE_TOOL to the built orvane tool to compare relay lists with it")

    def dry_run(word):
        return subprocess.run(
            [tool, "--dry-run", "set", "1", word], capture_output=True, text=True, timeout=60
        )

    if "unknown option '--dry-run'" in dry_run("1").stderr:
        pytest.skip("this build's tool has no --dry-run yet")
    for word, relays in RELAY_LISTS["good"]:
        r = dry_run(word)
        assert (r.returncode, r.stderr) == (0, ""), word
        said = [int(n) for n in re.findall(r"^would send set relay (\d+) on address 1:", r.stdout, re.M)]
        assert said == relays == orvane.relay_list(word), word
    for word, _ in RELAY_LISTS["bad"]:
        r = dry_run(word)
        assert (r.returncode, r.stdout) == (2, ""), word
        with pytest.raises(ValueError) as info:
            orvane.relay_list(word)
        assert str(info.value) in r.stderr, word
