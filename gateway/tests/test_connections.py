"""orvaned's connections and files it reads: one client address cannot take
the room an emergency stop needs; out of file descriptors the accept loop
waits instead of spinning; the descriptor limit is checked at start; event
streams close when their token is withdrawn; the tokens, password and CA
files are refused unless they are small regular files, at start and at
SIGHUP (where an empty tokens file keeps the old tokens too)."""
import asyncio
import contextlib
import os
import re
import resource
import select
import signal
import socket
import subprocess
import time

import pytest
import websockets

from conftest import ORVANED, config_text

TOKENS = {"reader": ("read", "r" * 20), "operator": ("operate", "o" * 20), "watcher": ("read", "w" * 20)}
R, O, W = (TOKENS[n][1] for n in ("reader", "operator", "watcher"))


def write_tokens(path, tokens):
    path.write_text("".join(f"{n} {s} {t}\n" for n, (s, t) in tokens.items()))
    os.chmod(path, 0o600)


def cpu_seconds(pid):
    """User and system time of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def connect(port, source="127.0.0.1"):
    s = socket.create_connection(("127.0.0.1", port), timeout=15, source_address=(source, 0))
    return s


def answer(s):
    """What the server sends until it closes (bounded by the timeout)."""
    data = b""
    with contextlib.suppress(ConnectionResetError):
        while chunk := s.recv(4096):
            data += chunk
    return data


def test_one_address_cannot_take_every_connection(card, make_gateway, tmp_path):
    gw = make_gateway(config_text(tmp_path)).start()  # 256 in all, 32 per address
    with contextlib.ExitStack() as held:
        hogs = [held.enter_context(contextlib.closing(connect(gw.port))) for _ in range(260)]
        # Another address still gets its emergency stop answered and sent.
        with contextlib.closing(connect(gw.port, source="127.0.0.2")) as other:
            other.sendall(b"POST /api/v1/estop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            assert answer(other).startswith(b"HTTP/1.1 200"), "the stop was not answered"
        card.expect((0, "E", 0))
        # The first 32 stay open; the rest were refused, each with a reason or
        # (beyond the refusals answered at once) closed unanswered.
        refused = [answer(s) for s in hogs[32:]]
        assert all(r == b"" or r.startswith(b"HTTP/1.1 503") for r in refused)
        assert any(b"this address has 32 connections open" in r for r in refused)
        ready, _, _ = select.select(hogs[:32], [], [], 0.2)
        assert ready == [], "a connection within the limit was closed"
        hogs[0].sendall(b"GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        assert answer(hogs[0]).startswith(b"HTTP/1.1 200")


def test_out_of_descriptors_the_accept_loop_waits(card, make_gateway, tmp_path):
    gw = make_gateway(config_text(tmp_path)).start()
    pid = gw.proc.pid
    with contextlib.closing(connect(gw.port)) as kept, contextlib.ExitStack() as held:
        # A kept-alive connection from before, then only a few descriptors to spare.
        kept.sendall(b"GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert kept.recv(65536).startswith(b"HTTP/1.1 200")
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (len(os.listdir(f"/proc/{pid}/fd")) + 4, hard))
        burst = [held.enter_context(contextlib.closing(connect(gw.port))) for _ in range(150)]
        time.sleep(0.5)
        before = cpu_seconds(pid)
        time.sleep(2)
        used = cpu_seconds(pid) - before
        assert used < 0.2, f"the gateway used {used:.2f} s of processor in 2 s while out of descriptors"
        assert "cannot accept connections: Too many open files" in gw.log_text()
        # The loop still serves what it holds, and the waiting are told why.
        kept.sendall(b"GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert kept.recv(65536).startswith(b"HTTP/1.1 200")
        ready, _, _ = select.select(burst, [], [], 1)
        told = [s.recv(4096) for s in ready]
        assert any(b"out of file descriptors" in t for t in told), told
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
    # Once the descriptors are back, new connections are served again.
    gw.wait_for(lambda s: True)
    deadline = time.monotonic() + 15
    while "accepting connections again" not in gw.log_text():
        assert time.monotonic() < deadline
        time.sleep(0.05)


def run_orvaned(args, nofile=None, timeout=30):
    def limit():
        if nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, nofile)
    return subprocess.run([ORVANED, *args], capture_output=True, text=True, timeout=timeout, preexec_fn=limit)


def test_the_descriptor_limit_is_checked_at_start(card, tmp_path):
    config = tmp_path / "gw.toml"
    config.write_text(config_text(tmp_path))  # 256 connections: 256 + 64 + 64 + 2 = 386 descriptors
    for args in (["--check", "--config", str(config)], ["--config", str(config)]):
        r = run_orvaned(args, nofile=(300, 300))
        assert r.returncode == 1, r.stderr
        assert ("max_connections = 256 needs 386 file descriptors" in r.stderr and
                "can be raised to 300 only" in r.stderr and "lower max_connections to 170" in r.stderr), r.stderr
    assert not (tmp_path / "state.db").exists()
    # A soft limit below what is needed is raised, up to the hard one.
    assert run_orvaned(["--check", "--config", str(config)], nofile=(300, 4096)).returncode == 0
    proc = subprocess.Popen([ORVANED, "--config", str(config)], stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (300, 4096)))
    try:
        while "listening on" not in (line := proc.stderr.readline()):
            assert line, "orvaned did not start"
        assert resource.prlimit(proc.pid, resource.RLIMIT_NOFILE) == (386, 4096)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=15)


@pytest.fixture
def secured(card, make_gateway, tmp_path):
    write_tokens(tmp_path / "tokens", TOKENS)
    g = make_gateway(config_text(tmp_path, top=f'tokens = "{tmp_path / "tokens"}"'))
    g.start(wait_online=())
    g.wait_for(lambda s: g.port_state(s, "bench")["online"], token=R)
    return g


def sighup_and_wait(gw, says):
    gw.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 15
    while says not in gw.log_text():
        assert time.monotonic() < deadline, gw.log_text()
        time.sleep(0.02)


def test_streams_of_a_withdrawn_token_are_closed(secured, tmp_path):
    url = f"ws://127.0.0.1:{secured.port}/api/v1/stream"

    async def run():
        # The reader's token is removed, the watcher's secret changes, the
        # operator's stays: one by header, the others as the page does.
        removed = await websockets.connect(url, extra_headers={"Authorization": f"Bearer {R}"})
        changed = await websockets.connect(url, subprotocols=["orvane", "orvane.bearer." + W.encode().hex()])
        kept = await websockets.connect(url, extra_headers={"Authorization": f"Bearer {O}"})
        for ws in (removed, changed, kept):
            assert '"type":"state"' in await asyncio.wait_for(ws.recv(), 15)
            assert '"type":"schedules"' in await asyncio.wait_for(ws.recv(), 15)
        write_tokens(tmp_path / "tokens", {"operator": TOKENS["operator"], "watcher": ("read", "v" * 20)})
        await asyncio.to_thread(sighup_and_wait, secured, "tokens re-read: 2")
        for ws in (removed, changed):
            with pytest.raises(websockets.exceptions.ConnectionClosed):
                while True:
                    await asyncio.wait_for(ws.recv(), 15)
            assert (ws.close_code, ws.close_reason) == (1008, "the token was withdrawn")
        # The stream whose token stays goes on.
        status = await asyncio.to_thread(secured.post, "/api/v1/cards/lights/relays/2", {"state": "on"}, token=O)
        assert status[0] == 200
        assert '"type":"relay"' in await asyncio.wait_for(kept.recv(), 15)
        await kept.close()

    asyncio.run(run())


def fifo(path):
    os.mkfifo(path, 0o600)


def directory(path):
    path.mkdir(mode=0o700)


def zero(path):
    path.symlink_to("/dev/zero")


def big(path):
    line = f"reader read {R}\n"
    path.write_text(line * (1024 * 1024 // len(line) + 1))
    os.chmod(path, 0o600)


# (name, makes the file, what the refusal says)
NOT_SMALL_FILES = [
    ("/dev/zero", zero, ": a character device, not a regular file; a tokens file must be a plain file"),
    ("a FIFO", fifo, ": a FIFO, not a regular file"),
    ("a directory", directory, ": a directory, not a regular file"),
    ("over 1 MiB", big, ": 1048608 bytes; a tokens file may have at most 1 MiB"),
]


@pytest.mark.parametrize("name,make,says", NOT_SMALL_FILES, ids=[f[0] for f in NOT_SMALL_FILES])
def test_check_refuses_a_tokens_file_that_is_not_a_small_regular_file(tmp_path, name, make, says):
    make(tmp_path / "tokens")
    config = tmp_path / "gw.toml"
    config.write_text(config_text(tmp_path, top=f'tokens = "{tmp_path / "tokens"}"'))
    started = time.monotonic()
    r = run_orvaned(["--check", "--config", str(config)])
    assert r.returncode == 1 and f"{tmp_path / 'tokens'}{says}" in r.stderr, r.stderr
    assert time.monotonic() - started < 15


# (key in [mqtt], what the refusal says)
MQTT_FILES = [
    ("password_file", "a character device, not a regular file; a password file must be a plain file"),
    ("ca_file", "a character device, not a regular file; a CA file must be a plain file"),
]


@pytest.mark.parametrize("key,says", MQTT_FILES, ids=[f[0] for f in MQTT_FILES])
def test_check_refuses_an_mqtt_file_that_is_not_regular(tmp_path, key, says):
    config = tmp_path / "gw.toml"
    config.write_text(config_text(tmp_path, top=f'[mqtt]\nusername = "u"\n{key} = "/dev/zero"\n'))
    r = run_orvaned(["--check", "--config", str(config)])
    assert r.returncode == 1 and f"/dev/zero: {says}" in r.stderr, r.stderr


@pytest.mark.parametrize("name,make,says", NOT_SMALL_FILES + [("empty", lambda p: write_tokens(p, {}),
                                                              ": no tokens in it; to revoke every token, stop")],
                         ids=[f[0] for f in NOT_SMALL_FILES] + ["empty"])
def test_sighup_keeps_the_tokens_when_the_file_is_refused(secured, tmp_path, name, make, says):
    os.remove(tmp_path / "tokens")
    make(tmp_path / "tokens")
    sighup_and_wait(secured, "keeping the old tokens: ")
    line = re.search(r"keeping the old tokens: .*", secured.log_text()).group(0)
    assert f"{tmp_path / 'tokens'}{says}" in line, line
    assert secured.request("GET", "/api/v1/state", token=R)[0] == 200
    assert secured.post("/api/v1/cards/lights/relays/1", {"state": "on"}, token=O)[0] == 200
