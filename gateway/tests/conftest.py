"""Fixtures for the gateway's end-to-end tests: a virtual card (the
`orvane monitor --virtual --json` process, the card's eye) and an `orvaned`
on a free loopback port with its configuration in a temporary folder. Both
are stopped when the test ends, whatever happened.

Run by CTest with ORVANE_TOOL and ORVANED set to the built programs.
"""
import http.client
import json
import os
import queue
import re
import signal
import subprocess
import threading
import time

import pytest

TOOL = os.environ["ORVANE_TOOL"]
ORVANED = os.environ["ORVANED"]


def stop_process(proc, sig=signal.SIGTERM):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class VirtualCard:
    """`orvane monitor --virtual --json --link LINK`: what reached the far end."""

    def __init__(self, link):
        self.link = str(link)
        self.proc = subprocess.Popen([TOOL, "monitor", "--virtual", "--json", "--link", self.link],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        first = self.proc.stderr.readline()
        if not first.startswith("virtual card:"):
            stop_process(self.proc)
            raise RuntimeError(f"the monitor did not start: {first!r}")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put((time.monotonic(), json.loads(line)))

    def lines_of(self, count, timeout=15):
        """The monitor's next `count` lines of commands, with the time each
        arrived."""
        out = []
        deadline = time.monotonic() + timeout
        while len(out) < count:
            try:
                at, c = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"only {len(out)} of {count} commands arrived: {[x for _, x in out]}")
            assert c.get("checksum_ok") and c["repeats"] == 6, c
            out.append((at, c))
        return out

    def commands(self, count, timeout=15):
        """The next `count` commands as (address, letter, parameter), with
        the time each arrived."""
        return [(at, (c["address"], c["command"], c["parameter"])) for at, c in self.lines_of(count, timeout)]

    def expect(self, *expected, timeout=15):
        got = [c for _, c in self.commands(len(expected), timeout)]
        assert got == list(expected)

    def quiet(self, seconds=0.5):
        """Nothing more arrives within `seconds`."""
        try:
            at, c = self.lines.get(timeout=seconds)
        except queue.Empty:
            return
        raise AssertionError(f"unexpected command at the far end: {c}")

    def stop(self):
        stop_process(self.proc)
        self.proc.stdout.close()
        self.proc.stderr.close()


def relay(address, letter, relay_number):
    return (address, letter, 0x30 + relay_number)


class Gateway:
    def __init__(self, folder, config, name="gw"):
        self.folder = folder
        self.config_path = folder / f"{name}.toml"
        self.config_path.write_text(config)
        self.log_path = folder / f"{name}.log"
        self.proc = None

    def start(self, wait_online=("bench",), env=None):
        self.log = open(self.log_path, "a+")
        self.log_offset = self.log.tell()
        self.proc = subprocess.Popen([ORVANED, "--config", str(self.config_path)], stderr=self.log,
                                     stdout=subprocess.DEVNULL, env={**os.environ, **(env or {})})
        self.port = None
        deadline = time.monotonic() + 15
        while self.port is None:
            m = re.search(r"listening on http://127\.0\.0\.1:(\d+)", self.log_text())
            if m:
                self.port = int(m.group(1))
            elif self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"orvaned did not start:\n{self.log_text()}")
            else:
                time.sleep(0.02)
        for port in wait_online:
            self.wait_for(lambda s, p=port: self.port_state(s, p)["online"])
        return self

    def log_text(self):
        self.log.seek(self.log_offset)
        return self.log.read()

    def request(self, method, path, body=None, token=None, headers=None, raw=None):
        """(status, headers, decoded JSON or None)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            h = dict(headers or {})
            if token:
                h["Authorization"] = f"Bearer {token}"
            data = raw if raw is not None else (json.dumps(body) if body is not None else None)
            conn.request(method, path, body=data, headers=h)
            r = conn.getresponse()
            text = r.read()
            try:
                decoded = json.loads(text) if text else None
            except ValueError:
                decoded = text
            return r.status, dict(r.getheaders()), decoded
        finally:
            conn.close()

    def post(self, path, body=None, **kw):
        return self.request("POST", path, body if body is not None else {}, **kw)

    def state(self, token=None):
        status, _, body = self.request("GET", "/api/v1/state", token=token)
        assert status == 200, body
        return body

    @staticmethod
    def port_state(state, name):
        return next(p for p in state["ports"] if p["name"] == name)

    @staticmethod
    def relay_state(state, card, number):
        c = next(c for c in state["cards"] if c["name"] == card)
        return c["relays"][number - 1]

    def events(self, token=None, after=0):
        status, _, body = self.request("GET", f"/api/v1/events?after={after}&limit=1000", token=token)
        assert status == 200, body
        return body["events"]

    def wait_for(self, predicate, timeout=15, token=None):
        deadline = time.monotonic() + timeout
        while True:
            s = self.state(token)
            if predicate(s):
                return s
            if time.monotonic() > deadline:
                raise AssertionError(f"state never became as expected: {s}")
            time.sleep(0.05)

    def stop(self, sig=signal.SIGTERM):
        """Stops it; after SIGTERM it must have ended cleanly (a sanitizer's
        report also makes the status nonzero)."""
        if self.proc is not None:
            stop_process(self.proc, sig)
            status, text = self.proc.returncode, self.log_text()
            self.log.close()
            self.proc = None
            if sig == signal.SIGTERM and status != 0:
                raise AssertionError(f"orvaned ended with status {status}:\n{text}")


def virtual_card_fixture(link_name):
    """A fixture: a virtual card at tmp_path / link_name, stopped after the test."""
    @pytest.fixture(name=link_name)
    def fixture(tmp_path):
        c = VirtualCard(tmp_path / link_name)
        yield c
        c.stop()
    return fixture


card = virtual_card_fixture("card")
card2 = virtual_card_fixture("card2")  # a second port's far end


@pytest.fixture
def make_gateway(tmp_path):
    """make_gateway(config_text) -> a Gateway, not yet started; all are
    stopped at the end."""
    made = []

    def make(config, name="gw"):
        g = Gateway(tmp_path, config, name)
        made.append(g)
        return g

    yield make
    for g in made:
        g.stop()


def write_tokens(folder, tokens):
    """The tokens file in `folder`: each name with its (scope, secret), readable by its owner only."""
    path = folder / "tokens"
    path.write_text("".join(f"{n} {s} {t}\n" for n, (s, t) in tokens.items()))
    os.chmod(path, 0o600)
    return path


def config_text(tmp_path, extra_port="", extra_card="", top="", power_on="leave"):
    return f"""
listen = "127.0.0.1:0"
state = "{tmp_path / 'state.db'}"
{top}
[ports.bench]
path = "{tmp_path / 'card'}"
power_on = "{power_on}"
{extra_port}

[cards.lights]
port = "bench"
address = 1
relays = {{ 1 = "porch", 2 = "hall" }}
interlocks = [[5, 6]]
{extra_card}

[cards.pumps]
port = "bench"
address = 2
"""
