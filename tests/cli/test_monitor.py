"""`orvane monitor` end to end: how it starts, stops and fails, and what it
shows for bytes that read two ways.

Run by CTest with ORVANE_TOOL set to the built tool.
"""
import json
import os
import re
import select
import signal
import subprocess
import time

import pytest

from test_tool import packet, wait_for as wait_for_link

TOOL = os.environ["ORVANE_TOOL"]


def env():
    return {k: v for k, v in os.environ.items() if k != "ORVANE_PORT"}


class Monitor:
    """A monitor that is stopped however the test ends."""

    def __init__(self, *args, stdout=subprocess.PIPE, **popen):
        self.proc = subprocess.Popen([TOOL, "monitor", *args], stdout=stdout, stderr=subprocess.PIPE, env=env(),
                                     **popen)
        self.held = {}

    def line(self, stream):
        """The next line on `stream`, read unbuffered so that select sees
        what is left."""
        fd = stream.fileno()
        held = self.held.get(fd, b"")
        while b"\n" not in held:
            assert select.select([fd], [], [], 10)[0], "the monitor said nothing"
            chunk = os.read(fd, 4096)
            assert chunk, "the monitor closed the stream"
            held += chunk
        line, _, self.held[fd] = held.partition(b"\n")
        return line.decode() + "\n"

    def stop(self, sig=signal.SIGTERM, timeout=10):
        self.proc.send_signal(sig)
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, (out or b"").decode(), err.decode()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()


@pytest.fixture
def monitors():
    started = []

    def start(*args, **kw):
        m = Monitor(*args, **kw)
        started.append(m)
        return m

    yield start
    for m in started:
        m.kill()


# --- starting -----------------------------------------------------------------

@pytest.mark.parametrize("json_mode", [False, True])
def test_first_line_is_the_path_alone_and_the_link_has_its_own(monitors, tmp_path, json_mode):
    link = str(tmp_path / "card")
    m = monitors("--virtual", "--link", link, *(["--json"] if json_mode else []))
    announce = m.proc.stderr if json_mode else m.proc.stdout
    first = m.line(announce)
    assert re.fullmatch(r"virtual card: /dev/pts/\d+\n", first), first
    assert m.line(announce) == f"link: {link}\n"
    assert os.readlink(link) == first[len("virtual card: "):-1]
    assert m.stop()[0] == 0
    assert not os.path.lexists(link)


LINK_FAILURES = [
    # (what is in the way, the words that must come, the words that must not)
    ("missing", ["cannot make the link {link}: No such file or directory",
                 "hint: the folder {folder} does not exist"]),
    ("file", ["cannot make the link {link}: Not a directory", "hint: a part of {folder} is not a folder"]),
]


@pytest.mark.parametrize("case,says", LINK_FAILURES, ids=[c for c, _ in LINK_FAILURES])
def test_each_link_failure_has_its_own_message(tmp_path, case, says):
    if case == "missing":
        folder = tmp_path / "no" / "such"
    else:
        (tmp_path / "plain").write_text("")
        folder = tmp_path / "plain"
    link = str(folder / "card")
    r = subprocess.run([TOOL, "monitor", "--virtual", "--link", link], capture_output=True, text=True, timeout=30,
                       env=env())
    assert r.returncode == 1
    for words in says:
        assert words.format(link=link, folder=folder) in r.stderr, r.stderr
    for port_advice in ("dialout", "no such port", "serial port"):
        assert port_advice not in r.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the tool as another user")
def test_a_link_in_a_folder_the_user_may_not_write(tmp_path):
    folder = tmp_path / "locked"
    folder.mkdir(mode=0o755)
    os.chmod(tmp_path, 0o755)
    r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TOOL, "monitor",
                        "--virtual", "--link", str(folder / "card")], capture_output=True, text=True, timeout=30,
                       env=env())
    assert r.returncode == 1
    assert f"cannot make the link {folder}/card: Permission denied" in r.stderr
    assert f"hint: you may not create files in {folder}" in r.stderr
    assert "dialout" not in r.stderr


# What the monitor says when it may not open a port: the dialout hint only
# where the device's group is dialout and the user is not in it.
PERMISSIONS = [
    # (device group, mode, groups of the user, the hint)
    ("root", 0o600, [], "hint: {port} is root:root crw-------; you are nobody, in nogroup"),
    ("dialout", 0o660, [], "hint: serial ports belong to the dialout group"),
    ("dialout", 0o600, ["dialout"], "hint: {port} is root:dialout crw-------; you are nobody, in dialout, nogroup"),
]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the tool as another user")
@pytest.mark.parametrize("group,mode,groups,hint", PERMISSIONS, ids=["root-0600", "dialout", "in-dialout-0600"])
def test_permission_hints(group, mode, groups, hint):
    master, slave = os.openpty()
    try:
        port = os.ttyname(slave)
        subprocess.run(["chgrp", group, port], check=True)
        os.chmod(port, mode)
        who = ["--groups=" + ",".join(groups)] if groups else ["--clear-groups"]
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", *who, TOOL, "--port", port, "monitor"],
                           capture_output=True, text=True, timeout=30, env=env())
    finally:
        os.close(master)
        os.close(slave)
    assert r.returncode == 1
    assert f"cannot open {port}: Permission denied" in r.stderr
    assert hint.format(port=port) in r.stderr, r.stderr
    if "dialout group" not in hint:
        assert "usermod" not in r.stderr


# --- stopping -----------------------------------------------------------------

@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["INT", "TERM", "HUP"])
def test_a_stop_signal_ends_it_while_its_reader_stalls(monitors, tmp_path, sig):
    """Its output goes to a pipe that nobody reads: once the pipe is full
    and the line has backed up to the host, a stop signal still ends it at
    once, with the link removed."""
    link = str(tmp_path / "card")
    m = monitors("--virtual", "--link", link)
    wait_for_link(link)
    host = os.open(link, os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        burst = packet(1, ord("T"), ord("3")) * 20
        for _ in range(5000):  # until the host's writes no longer go anywhere
            try:
                os.write(host, burst)
            except BlockingIOError:
                break
            time.sleep(0.001)
        else:
            raise AssertionError("the line never backed up")
    finally:
        os.close(host)
    m.proc.send_signal(sig)
    m.proc.wait(timeout=10)
    assert m.proc.returncode == 0
    assert not os.path.lexists(link), "the link outlived the monitor"


def test_a_full_disk_is_an_error(tmp_path):
    link = str(tmp_path / "card")
    with open("/dev/full", "w") as full:
        r = subprocess.run([TOOL, "monitor", "--virtual", "--link", link], stdout=full, stderr=subprocess.PIPE,
                           text=True, timeout=30, env=env())
    assert r.returncode == 1
    assert "orvane: cannot write to standard output: No space left on device" in r.stderr
    assert not os.path.lexists(link)


def test_with_standard_output_closed_it_reads_on_and_never_writes_to_the_host(monitors, tmp_path):
    """Its own descriptors never take the place of a closed standard stream:
    the host can send as much as it likes and reads nothing back."""
    link = str(tmp_path / "card")
    m = monitors("--virtual", "--link", link, "--json", stdout=None, pass_fds=(), preexec_fn=lambda: os.close(1))
    assert m.line(m.proc.stderr).startswith("virtual card: ")
    wait_for_link(link)
    host = os.open(link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        for _ in range(200):
            os.write(host, packet(1, ord("S"), ord("1")))
            time.sleep(0.001)
        time.sleep(0.2)
        with pytest.raises(BlockingIOError):
            os.read(host, 4096)
    finally:
        os.close(host)
    status, _, err = m.stop()
    assert status == 0, err


# --- what it shows ------------------------------------------------------------

def watch(monitors, tmp_path, data, *args):
    """The monitor's lines for `data` written to a virtual card."""
    link = str(tmp_path / "card")
    m = monitors("--virtual", "--link", link, *args)
    wait_for_link(link)
    host = os.open(link, os.O_WRONLY | os.O_NOCTTY)
    try:
        os.write(host, data)
        time.sleep(0.3)
    finally:
        os.close(host)
    status, out, err = m.stop()
    assert status == 0, err
    return out.splitlines()


def test_bytes_that_read_two_ways_are_marked(monitors, tmp_path):
    """A stray 0x0D before set relay 6 on address 93, whose checksum is
    0x0D: the same bytes read as a command to address 13."""
    data = packet(1, ord("S"), ord("3")) + b"\x0d" + packet(93, ord("S"), ord("6"))
    got = [json.loads(x) for x in watch(monitors, tmp_path, data, "--json")]
    assert [g.get("ambiguous") for g in got] == [False, None, True]
    assert got[2]["address"] == 93 and got[2]["relay"] == 6
    assert got[2]["other_readings"] == [
        {"address": 13, "command": None, "code": 0x5D, "parameter": 0x53, "name": None}]

    text = watch(monitors, tmp_path, data)
    at = next(i for i, x in enumerate(text) if "address 93 " in x)
    assert re.search(r"address 93 +S +set relay +relay 6 +repeats 6  ambiguous, or address 13 0x5D parameter 0x53$",
                     text[at]), text
    # What either reading could have switched is not known.
    assert re.fullmatch(r" +address 93  relays \[ \. \. \. \. \. \? \. \. \]", text[at + 1]), text


# One rule for a command byte in the text and the JSON: a letter the tool
# takes back as the same byte, else its code.
COMMAND_BYTES = [(ord("S"), "S", "S"), (ord("s"), "s", "s"), (0x20, "0x20", None), (0x22, "0x22", None),
                 (0x99, "0x99", None), (0x0D, "0x0D", None)]


def test_command_bytes_print_alike_in_text_and_json(monitors, tmp_path):
    data = b"".join(packet(2, code, 0x30) for code, _, _ in COMMAND_BYTES)
    got = [json.loads(x) for x in watch(monitors, tmp_path, data, "--json")]
    assert [(g["code"], g["command"]) for g in got] == [(code, letter) for code, _, letter in COMMAND_BYTES]
    lines = [x for x in watch(monitors, tmp_path, data) if "repeats" in x]
    assert [re.search(r"address 2 +(\S+) ", x).group(1) for x in lines] == [text for _, text, _ in COMMAND_BYTES]
