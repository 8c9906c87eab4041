"""The orvane tool through a real orvaned (--server), checked at the far
end with `orvane monitor --virtual --json`; and what the tool does with a
port itself that a gateway would do: the pulse, and a port the gateway
holds.

Run by CTest with ORVANE_TOOL and ORVANED set, and gateway/tests on the
module path for the gateway's fixtures (card, make_gateway: started on
free loopback ports, stopped even when a test fails).
"""
import http.server
import json
import os
import re
import select
import threading
import signal
import socket
import subprocess
import sys
import time

import pytest

# The gateway's fixtures, taken in by name: card and make_gateway.
from conftest import TOOL, VirtualCard, card, config_text, make_gateway, relay  # noqa: F401

TOKENS = {"reader": ("read", "r" * 20), "operator": ("operate", "o" * 20), "admin": ("admin", "a" * 20)}


def run(args, env=None, stdin=None, timeout=60):
    base = {k: v for k, v in os.environ.items() if not k.startswith("ORVANE_") or k == "ORVANE_TOOL"}
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=timeout, input=stdin,
                          env={**base, **(env or {})})


def url(gw):
    return f"http://127.0.0.1:{gw.port}"


@pytest.fixture
def gw(card, make_gateway, tmp_path):
    return make_gateway(config_text(tmp_path)).start()


def write_tokens(path):
    path.write_text("".join(f"{n} {s} {t}\n" for n, (s, t) in TOKENS.items()))
    os.chmod(path, 0o600)


@pytest.fixture
def secured(card, make_gateway, tmp_path):
    write_tokens(tmp_path / "tokens")
    g = make_gateway(config_text(tmp_path, top=f'tokens = "{tmp_path / "tokens"}"'))
    g.start(wait_online=())
    g.wait_for(lambda s: g.port_state(s, "bench")["online"], token=TOKENS["reader"][1])
    return g


# Commands through the gateway: by card name, by address (lights is 1,
# pumps is 2), relay lists in the order written, and frames for no card
# (address 9 and 7 have none, show-address names none) as raw commands of
# the only port.
THROUGH = [
    (["set", "lights", "3"], [relay(1, "S", 3)], {("lights", 3): "on"}),
    (["set", "1", "3,1"], [relay(1, "S", 3), relay(1, "S", 1)], {("lights", 1): "on", ("lights", 3): "on"}),
    (["clear", "pumps", "all"], [relay(2, "C", n) for n in range(1, 9)], {("pumps", 8): "off"}),
    (["toggle", "2", "5"], [relay(2, "T", 5)], {("pumps", 5): "unknown"}),
    (["set", "7", "2"], [relay(7, "S", 2)], {}),
    (["send", "9", "B", "0xA5"], [(9, "B", 0xA5)], {}),
    (["byte", "lights", "0x11"], [(1, "B", 0x11)], {}),
    (["channel", "pumps", "S", "4"], [relay(2, "S", 4)], {("pumps", 4): "on"}),
    (["show-address"], [(0, "D", 0)], {}),
    # Relays by the names the gateway gives them (lights: porch 1, hall 2),
    # mixed with numbers, in the order written.
    (["set", "lights", "porch"], [relay(1, "S", 1)], {("lights", 1): "on"}),
    (["clear", "1", "hall,3", "porch"], [relay(1, "C", 2), relay(1, "C", 3), relay(1, "C", 1)],
     {("lights", 1): "off", ("lights", 2): "off"}),
    (["toggle", "lights", "3-4,hall"], [relay(1, "T", 3), relay(1, "T", 4), relay(1, "T", 2)], {}),
    (["pulse", "lights", "hall", "200"], [relay(1, "S", 2), relay(1, "C", 2)], {}),
]


@pytest.mark.parametrize("args,sent,relays", THROUGH, ids=[" ".join(a) for a, _, _ in THROUGH])
def test_commands_go_through_the_gateway(gw, card, args, sent, relays):
    r = run(["--server", url(gw), *args])
    assert r.returncode == 0, r.stderr
    assert r.stdout == "" and r.stderr == ""
    card.expect(*sent)
    card.quiet(0.3)
    state = gw.state()
    for (name, number), want in relays.items():
        assert gw.relay_state(state, name, number)["state"] == want


def test_server_from_the_environment_or_after_the_subcommand_and_verbose(gw, card):
    r = run(["set", "lights", "2", "-v", "--server", url(gw)])
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith('sent set relay 2 on card lights: POST /api/v1/cards/lights/relays/2 {"state":"on"}: 200 after ')
    assert r.stdout.rstrip().endswith("; relay 2 is on"), r.stdout
    r = run(["-v", "clear", "1", "2"], env={"ORVANE_SERVER": url(gw)})
    assert r.returncode == 0, r.stderr
    assert "relay 2 is off" in r.stdout
    card.expect(relay(1, "S", 2), relay(1, "C", 2))


def test_pulse_is_the_gateways(gw, card):
    started = time.monotonic()
    r = run(["--server", url(gw), "pulse", "lights", "4", "700"])
    assert r.returncode == 0, r.stderr
    # The tool is done once the relay is on; the gateway keeps the time.
    (on_at, on), = card.commands(1)
    assert on == relay(1, "S", 4)
    (off_at, off), = card.commands(1)
    assert off == relay(1, "C", 4)
    assert off_at - started >= 0.7


def test_estop_is_the_gateways_and_latches(gw, card):
    r = run(["--server", url(gw), "estop"])
    assert r.returncode == 0, r.stderr
    card.expect((0, "E", 0))
    assert gw.port_state(gw.state(), "bench")["latched"] is True
    # A latched port refuses what could switch a relay on: said with the
    # way out.
    r = run(["--server", url(gw), "set", "lights", "1"])
    assert r.returncode == 1
    assert "orvane: set relay 1 on card lights: the gateway answered 409 latched: port bench is latched" in r.stderr
    assert "orvane: hint: an emergency stop latched the port: once it is safe, re-arm it" in r.stderr
    # The hint names the port the card is on, which the tool looked up.
    assert (f"re-arm it with 'orvane --server {url(gw)} rearm --port bench', Re-arm on the gateway's page, or "
            f"POST {url(gw)}/api/v1/ports/bench/rearm") in r.stderr
    # Off commands pass.
    assert run(["--server", url(gw), "clear", "lights", "1"]).returncode == 0
    card.expect(relay(1, "C", 1))
    # The port's own stop with --port.
    assert gw.post("/api/v1/ports/bench/rearm")[0] == 200
    r = run(["--server", url(gw), "--port", "bench", "estop"])
    assert r.returncode == 0, r.stderr
    card.expect((0, "E", 0))


def test_batch_through_the_gateway(gw, card):
    r = run(["--server", url(gw), "batch"], stdin="set lights 1\nwait 10\nclear 1 1\npulse pumps 2 200\n")
    assert r.returncode == 0, r.stderr
    card.expect(relay(1, "S", 1), relay(1, "C", 1), relay(2, "S", 2), relay(2, "C", 2))


@pytest.fixture
def line():
    """A pseudo-terminal: (the path the tool opens, the far end)."""
    master, slave = os.openpty()
    yield os.ttyname(slave), master
    os.close(master)
    os.close(slave)


def nothing_arrived(master):
    return not select.select([master], [], [], 0.1)[0]


def test_a_card_name_needs_the_server(line):
    line_path, master = line
    r = run(["--port", line_path, "set", "lights", "1"])
    assert r.returncode == 2
    assert "'lights' is not a number: an address is 0 to 255; a card's name is for a gateway, with --server URL" in r.stderr
    r = run(["--port", line_path, "batch"], stdin="set 1 1\nset lights 1\n")
    assert r.returncode == 2
    assert "line 2:" in r.stderr and "nothing was sent" in r.stderr
    assert nothing_arrived(master)


def test_a_relay_name_needs_the_server(line):
    line_path, master = line
    for args in (["set", "1", "porch"], ["clear", "1", "2,porch"], ["pulse", "1", "porch", "100"]):
        r = run(["--port", line_path, *args])
        assert r.returncode == 2, args
        assert ("RELAY: 'porch' is not a number (decimal or 0x hex); a relay is 1 to 8; relay names are a "
                "gateway's configuration, known only with --server URL") in r.stderr, args
    r = run(["--port", line_path, "batch"], stdin="set 1 1\nclear 1 porch\n")
    assert r.returncode == 2
    assert "line 2:" in r.stderr and "nothing was sent" in r.stderr
    assert nothing_arrived(master)


# Relay words the tool refuses itself, with or without a gateway.
@pytest.mark.parametrize("word,says", [
    ("all,porch", "in 'all,porch': all stands alone"),
    ("porch,1,porch", "relay 'porch' appears twice"),
    ("porch,9", "in 'porch,9': '9' is out of range"),
    ("9", "'9' is out of range: a relay is 1 to 8"),
])
def test_relay_lists_with_names_are_checked_first(word, says):
    r = run(["--server", "http://127.0.0.1:1", "set", "1", word])
    assert r.returncode == 2
    assert says in r.stderr


def test_relay_names_the_gateway_refuses(gw, card):
    for args, says in [
        (["set", "lights", "attic"], "set relay attic on card lights: the gateway answered 404 not found: no relay "
                                     "\"attic\"; card lights has relays 1 to 8, named porch, hall"),
        (["set", "lights", "Porch"], "no relay \"Porch\""),
        (["set", "7", "porch"], "relay 'porch' is a name, and no card of the gateway has address 7 to know it"),
    ]:
        r = run(["--server", url(gw), *args])
        assert r.returncode == 2, (args, r.stderr)
        assert says in r.stderr, (args, r.stderr)
    card.quiet(0.3)


def test_a_relay_name_with_a_space_reaches_its_relay(card, make_gateway, tmp_path):
    gw = make_gateway(config_text(tmp_path) + '\n[cards.pumps.relays.3]\nname = "front door"\n').start()
    r = run(["--server", url(gw), "-v", "set", "pumps", "front door"])
    assert r.returncode == 0, r.stderr
    assert "POST /api/v1/cards/pumps/relays/front%20door" in r.stdout
    assert r.stdout.rstrip().endswith("; relay front door is on"), r.stdout
    card.expect(relay(2, "S", 3))


def test_rearm(card, make_gateway, tmp_path):
    second = VirtualCard(tmp_path / "second")
    try:
        gw = make_gateway(two_ports(tmp_path, second)).start(wait_online=("bench", "shop"))
        assert run(["--server", url(gw), "rearm"]).stdout == "no port of the gateway is latched\n"
        # Every latched port, and only those.
        assert run(["--server", url(gw), "--port", "shop", "estop"]).returncode == 0
        second.expect((0, "E", 0))
        r = run(["--server", url(gw), "rearm"])
        assert (r.returncode, r.stdout, r.stderr) == (0, "re-armed port shop\n", "")
        state = gw.state()
        assert [gw.port_state(state, p)["latched"] for p in ("bench", "shop")] == [False, False]
        assert [e["what"] for e in gw.events() if e["what"] == "re-arm"] == ["re-arm"]
        # Both, in the gateway's order.
        assert run(["--server", url(gw), "estop"]).returncode == 0
        r = run(["--server", url(gw), "rearm"])
        assert (r.returncode, r.stdout) == (0, "re-armed port bench\nre-armed port shop\n"), r.stderr
        # --port by its name or its path.
        for port in ("bench", str(tmp_path / "card")):
            assert run(["--server", url(gw), "--port", "bench", "estop"]).returncode == 0
            r = run(["rearm", "--port", port], env={"ORVANE_SERVER": url(gw)})
            assert (r.returncode, r.stdout) == (0, "re-armed port bench\n"), r.stderr
            assert gw.port_state(gw.state(), "bench")["latched"] is False
        r = run(["--server", url(gw), "rearm", "--port", "attic"])
        assert r.returncode == 2
        assert "orvane: rearm: the gateway has no port 'attic'; its ports are bench, shop" in r.stderr
        r = run(["--server", url(gw), "--dry-run", "rearm"])
        assert r.stdout == (f"would GET {url(gw)}/api/v1/state to find the latched ports\n"
                            f"would POST {url(gw)}/api/v1/ports/PORT/rearm for each of them\n")
        card.expect(*[(0, "E", 0)] * 3)
        second.expect((0, "E", 0))
    finally:
        second.stop()


@pytest.mark.parametrize("sub,says", [
    ("rearm", "orvane: rearm: only a gateway latches a port: give --server URL (or ORVANE_SERVER)"),
    ("scene evening", "orvane: scene: scenes and schedules are a gateway's configuration: give --server URL"),
    ("schedules", "orvane: schedules: scenes and schedules are a gateway's configuration: give --server URL"),
    ("status", "orvane: status: only a gateway knows the relays' state (the card never answers): give --server "
               "URL (or ORVANE_SERVER)"),
])
def test_rearm_and_status_need_the_server(sub, says):
    r = run(sub.split())
    assert (r.returncode, r.stdout) == (2, "")
    assert says in r.stderr


def test_status(gw, card):
    assert run(["--server", url(gw), "set", "lights", "porch", "3"]).returncode == 0
    assert run(["--server", url(gw), "clear", "pumps", "8"]).returncode == 0
    assert run(["--server", url(gw), "--port", "bench", "estop"]).returncode == 0
    card.expect(relay(1, "S", 1), relay(1, "S", 3), relay(2, "C", 8), (0, "E", 0))
    r = run(["--server", url(gw), "status"])
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "port bench: online, latched, queue 0"
    assert lines[1] == "card lights (address 1 on port bench):"
    since = r"since \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"
    # Names in a column as wide as the longest; the stop made every relay unknown.
    assert re.fullmatch(rf"  1  porch  unknown  {since}  by anonymous \(estop\)", lines[2]), lines[2]
    assert re.fullmatch(rf"  2  hall   unknown  {since}  by anonymous \(estop\)", lines[3]), lines[3]
    assert re.fullmatch(rf"  3         unknown  {since}  by anonymous \(estop\)", lines[4]), lines[4]
    assert lines[10] == "card pumps (address 2 on port bench):"
    assert re.fullmatch(rf"  1  unknown  {since}  by anonymous \(estop\)", lines[11]), lines[11]
    assert len(lines) == 19
    # --json: the gateway's own answer.
    assert run(["--server", url(gw), "rearm"]).returncode == 0
    assert run(["--server", url(gw), "set", "lights", "hall"]).returncode == 0
    card.expect(relay(1, "S", 2))
    r = run(["--server", url(gw), "status", "--json"])
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == gw.state()
    r = run(["--server", url(gw), "status"])
    assert re.fullmatch(rf"  2  hall   on       {since}  by anonymous \(sent\)", r.stdout.splitlines()[3])


def test_status_says_what_the_gateway_refuses(secured):
    r = run(["--server", url(secured), "status"])
    assert (r.returncode, r.stdout) == (1, "")
    assert "the gateway asks for a token" in r.stderr and "'read' scope" in r.stderr
    r = run(["--server", url(secured), "status"], env={"ORVANE_TOKEN": TOKENS["reader"][1]})
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("port bench: online, not latched, queue 0\n")


def two_ports(tmp_path, second):
    return config_text(tmp_path) + f"""
[ports.shop]
path = "{second.link}"
power_on = "leave"

[cards.fan]
port = "shop"
address = 1
"""


# Commands the gateway's cards and ports cannot place: refused before
# anything goes out, with what to do instead (exit 2).
def test_mapping_errors(card, make_gateway, tmp_path):
    second = VirtualCard(tmp_path / "second")
    try:
        gw = make_gateway(two_ports(tmp_path, second)).start(wait_online=("bench", "shop"))
        for args, says in [
            (["set", "1", "1"], "address 1 is on more than one port of the gateway ("),
            (["set", "1", "2"], "): name the port with --port NAME, or the card by its name"),
            (["--port", "attic", "set", "1", "1"], "the gateway has no port 'attic'; its ports are bench, shop"),
            (["pulse", "7", "1", "100"], "no card of the gateway has address 7: the gateway times pulses of its "
                                         "cards only"),
            (["show-address"], "show address goes to one port of the gateway: name it with --port NAME (its "
                               "ports are bench, shop)"),
            (["set", "attic", "1"], "the gateway answered 404"),
        ]:
            r = run(["--server", url(gw), *args])
            assert r.returncode == 2, (args, r.stderr)
            assert says in r.stderr, (args, r.stderr)
        # --port picks the card of that port, by its name or its path.
        for port in ["shop", second.link]:
            r = run(["--server", url(gw), "--port", port, "set", "1", "1"])
            assert r.returncode == 0, r.stderr
            second.expect(relay(1, "S", 1))
        card.quiet(0.3)
    finally:
        second.stop()


SCOPES = [
    # (token, how it is given, command, status, what is said)
    (None, "", ["set", "lights", "1"], 1,
     "the gateway asks for a token: set ORVANE_TOKEN or give --token-file FILE, with the 'operate' scope"),
    ("reader", "env", ["set", "lights", "1"], 1, "this needs a token with the 'operate' scope"),
    ("operator", "env", ["send", "1", "S", "0x31"], 1, "this needs a token with the 'admin' scope"),
    ("wrong", "env", ["set", "lights", "1"], 1, "the gateway does not know this token"),
    ("operator", "file", ["set", "lights", "1"], 0, ""),
    ("admin", "env", ["send", "1", "S", "0x31"], 0, ""),
]


@pytest.mark.parametrize("who,how,args,status,says", SCOPES, ids=[f"{w} {' '.join(a)}" for w, _, a, _, _ in SCOPES])
def test_tokens_and_scopes(secured, card, tmp_path, who, how, args, status, says):
    secret = TOKENS[who][1] if who in TOKENS else "x" * 20
    env, extra = {}, []
    if how == "env":
        env["ORVANE_TOKEN"] = secret
    elif how == "file":
        (tmp_path / "mine").write_text(secret + "\n")
        extra = ["--token-file", str(tmp_path / "mine")]
    r = run(["-v", "--server", url(secured), *extra, *args], env=env)
    assert r.returncode == status, r.stderr
    assert says in r.stderr
    # Never shown, whatever happened.
    assert secret not in r.stdout + r.stderr
    if status == 0:
        card.expect(relay(1, "S", 1))
    else:
        card.quiet(0.3)


def test_an_unreadable_token_file_is_bad_input(gw, tmp_path):
    r = run(["--server", url(gw), "--token-file", str(tmp_path / "none"), "set", "lights", "1"])
    assert r.returncode == 2 and "cannot read the token file" in r.stderr


def test_offline_port(card, make_gateway, tmp_path):
    gw = make_gateway(config_text(tmp_path).replace(str(tmp_path / "card"), str(tmp_path / "absent")))
    gw.start(wait_online=())
    r = run(["--server", url(gw), "set", "lights", "1"])
    assert r.returncode == 1
    assert "the gateway answered 503 offline" in r.stderr and "hint: the gateway cannot write to its port" in r.stderr


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_gateway_down_is_a_clear_error_at_once():
    started = time.monotonic()
    r = run(["--server", f"http://127.0.0.1:{free_port()}", "set", "lights", "1"], timeout=30)
    assert r.returncode == 1
    assert r.stderr.startswith("orvane: cannot connect to the gateway at http://127.0.0.1:")
    assert time.monotonic() - started < 20


# Answers a real gateway gives only under load or breakage, from a
# stand-in on a free loopback port: (status, headers, body, exit, says).
ANSWERS = [
    (429, {"Retry-After": "3"}, {"error": "queue full", "detail": "port bench has 64 commands waiting"}, 1,
     ["the gateway answered 429 queue full: port bench has 64 commands waiting",
      "hint: the gateway's queue is full; try again in 3 s"]),
    (502, {}, "Bad Gateway\n<html>", 1, ["the gateway answered 502 Bad Gateway"]),
    (400, {}, {"error": "bad value", "detail": "state must be on, off or toggle"}, 2,
     ["the gateway answered 400 bad value: state must be on, off or toggle"]),
]


@pytest.fixture
def stand_in():
    """stand_in(status, headers, body) -> its URL; stopped at the end."""
    servers = []

    def start(status, headers, body):
        class Answer(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                data = (body if isinstance(body, str) else json.dumps(body)).encode()
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), Answer)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return f"http://127.0.0.1:{server.server_address[1]}"

    yield start
    for server in servers:
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize("status,headers,body,code,says", ANSWERS, ids=[str(a[0]) for a in ANSWERS])
def test_what_the_gateway_refuses_is_said(stand_in, status, headers, body, code, says):
    r = run(["--server", stand_in(status, headers, body), "set", "lights", "1,2"])
    assert r.returncode == code
    for part in says:
        assert part in r.stderr, r.stderr
    assert "went out: nothing" in r.stderr and "not sent: set relay 1 on card lights, set relay 2" in r.stderr


@pytest.mark.parametrize("value,says", [
    ("127.0.0.1:8425", "is not a URL such as http://127.0.0.1:8425"),
    ("//127.0.0.1:8425", "has no scheme"),
    ("https://127.0.0.1:8425", "is not http"),
    ("http://u:p@127.0.0.1:8425", "a user, a query or a fragment has no place here"),
    ("http:///api", "has no host"),
])
def test_bad_server_urls_are_bad_input(value, says):
    r = run(["--server", value, "estop"])
    assert r.returncode == 2 and says in r.stderr, r.stderr


def test_dry_run_prints_the_requests_and_contacts_nothing():
    # Nothing listens there: a contact would fail.
    server = f"http://127.0.0.1:{free_port()}"
    r = run(["--server", server, "--dry-run", "set", "lights", "1,2"], env={"ORVANE_TOKEN": "s" * 20})
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        f'would POST {server}/api/v1/cards/lights/relays/1 {{"state":"on"}} (set relay 1 on card lights)',
        f'would POST {server}/api/v1/cards/lights/relays/2 {{"state":"on"}} (set relay 2 on card lights)',
    ]
    r = run(["--server", server, "-n", "pulse", "3", "1", "250"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        f"would GET {server}/api/v1/state to find the cards and ports in braces",
        f'would POST {server}/api/v1/cards/{{card at address 3}}/relays/1 {{"pulse_ms":250}} '
        "(pulse relay 1 for 250 ms on address 3)",
    ]
    assert "s" * 20 not in r.stdout + r.stderr


# The pulse on a port of its own: on, the time, off.
def read_packets(master, count, timeout=30):
    out, deadline = b"", time.monotonic() + timeout
    while len(out) < 30 * count and time.monotonic() < deadline:
        if select.select([master], [], [], 0.1)[0]:
            out += os.read(master, 4096)
    return out


def packet(a, c, p):
    return bytes([0x0D, a, c, p, (0xF3 - a - c - p) & 0xFF]) * 6


def test_local_pulse_sends_on_waits_and_sends_off(line):
    path, master = line
    started = time.monotonic()
    r = run(["--port", path, "-v", "pulse", "1", "3", "600"])
    took = time.monotonic() - started
    assert r.returncode == 0, r.stderr
    assert read_packets(master, 2) == packet(1, ord("S"), ord("3")) + packet(1, ord("C"), ord("3"))
    assert took >= 0.6
    assert r.stdout.splitlines() == ["sent pulse relay 3 for 600 ms on address 1: 0D 01 53 33 6C x6",
                                     "wait 600 ms", "sent clear relay 3 on address 1: 0D 01 43 33 7C x6"]


def test_local_pulse_in_a_batch_and_dry_run(line):
    path, master = line
    r = run(["--port", path, "batch"], stdin="pulse 2 8 50\nset 2 1\n")
    assert r.returncode == 0, r.stderr
    assert read_packets(master, 3) == (packet(2, ord("S"), ord("8")) + packet(2, ord("C"), ord("8")) +
                                       packet(2, ord("S"), ord("1")))
    r = run(["--port", path, "-n", "pulse", "1", "3", "86400000"])
    assert r.stdout.splitlines() == ["would send pulse relay 3 for 86400000 ms on address 1: 0D 01 53 33 6C x6",
                                     "would wait 86400000 ms",
                                     "would send clear relay 3 on address 1: 0D 01 43 33 7C x6"]


@pytest.mark.parametrize("ms", ["0", "86400001", "1.5", "-1"])
def test_pulse_time_out_of_range_is_bad_input(line, ms):
    r = run(["--port", line[0], "pulse", "1", "3", ms])
    assert r.returncode == 2 and "MS:" in r.stderr and "1 to 86400000" in r.stderr, r.stderr
    assert nothing_arrived(line[1])


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_an_interrupted_pulse_still_switches_off(line, sig):
    path, master = line
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORVANE_")}
    proc = subprocess.Popen([TOOL, "--port", path, "pulse", "1", "3", "600000"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert read_packets(master, 1) == packet(1, ord("S"), ord("3"))
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 1
    assert err == f"orvane: {sig.name} during the pulse: sent clear relay 3 on address 1 before stopping\n"
    assert read_packets(master, 1) == packet(1, ord("C"), ord("3"))


def test_a_port_held_by_the_gateway_says_so(gw, card):
    pid = gw.proc.pid
    r = run(["--port", card.link, "set", "1", "1"])
    assert r.returncode == 1
    assert (f"orvane: hint: {card.link} is held by orvaned (pid {pid}): send through it with --server URL"
            in r.stderr), r.stderr
    # Waiting for the gateway to let go is pointless: said at once.
    started = time.monotonic()
    r = run(["--port", card.link, "--wait-port", "600", "set", "1", "1"])
    assert r.returncode == 1
    assert f"is held by orvaned (pid {pid})" in r.stderr and "waiting for it is pointless" in r.stderr
    assert time.monotonic() - started < 30
    card.quiet(0.3)


HOLD = """
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(120)
"""


def test_a_port_held_by_another_program_names_it(line):
    line_path, master = line
    holder = subprocess.Popen([sys.executable, "-c", HOLD, line_path], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        with open(f"/proc/{holder.pid}/comm") as comm:
            name = comm.read().strip()
        r = run(["--port", line_path, "set", "1", "1"])
        assert r.returncode == 1
        assert f"hint: another program holds the port ({name}, pid {holder.pid}); close it and try again" in r.stderr
        assert nothing_arrived(master)
    finally:
        holder.kill()
        holder.wait(timeout=10)
        holder.stdout.close()


SCENES = """
[site]
timezone = "UTC"

[scenes.evening]
relays = { "lights/porch" = "on", "lights/3" = "off", "pumps/1" = "off" }

[schedules.sprinkler]
relay = "pumps/1"
at = "06:00"
pulse_ms = 600000
days = "mon,wed,fri"

[schedules.mood]
scene = "evening"
at = "21:00:30"
enabled = false
"""


def test_scene(card, make_gateway, tmp_path):
    gw = make_gateway(config_text(tmp_path) + SCENES).start()
    r = run(["--server", url(gw), "scene", "evening"])
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    card.expect(relay(1, "C", 3), relay(2, "C", 1), relay(1, "S", 1))
    # -v says what each card's relays are now.
    r = run(["--server", url(gw), "-v", "scene", "evening"])
    assert r.returncode == 0, r.stderr
    assert re.fullmatch(r"sent scene evening: POST /api/v1/scenes/evening \{\}: 200 after \d+ ms; "
                        r"lights: 1 on, 2 unknown, 3 off, .*; pumps: 1 off, .*\n", r.stdout), r.stdout
    card.expect(relay(1, "C", 3), relay(2, "C", 1), relay(1, "S", 1))
    r = run(["--server", url(gw), "--dry-run", "scene", "evening"])
    assert r.stdout == f"would POST {url(gw)}/api/v1/scenes/evening {{}} (scene evening)\n"
    r = run(["--server", url(gw), "scene", "morning"])
    assert (r.returncode, r.stdout) == (2, "")
    assert "orvane: scene morning: the gateway answered 404 not found: no scene named \"morning\"; the scenes: " \
           "evening" in r.stderr
    # Latched: the offs go out, the ons are refused, with the way out.
    assert run(["--server", url(gw), "--port", "bench", "estop"]).returncode == 0
    card.expect((0, "E", 0))
    r = run(["--server", url(gw), "scene", "evening"])
    assert r.returncode == 1
    assert "409 latched" in r.stderr and "hint: an emergency stop latched the port" in r.stderr, r.stderr
    card.expect(relay(1, "C", 3), relay(2, "C", 1))
    card.quiet()


def test_schedules(card, make_gateway, tmp_path):
    gw = make_gateway(config_text(tmp_path) + SCENES).start()
    r = run(["--server", url(gw), "schedules"])
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].split() == ["NAME", "KIND", "TARGET", "ENABLED", "NEXT", "LAST"]
    assert re.fullmatch(r"sprinkler  point  pumps/1        yes      \d{4}-\d\d-\d\d 06:00 at  -", lines[1]), lines[1]
    assert re.fullmatch(r"mood       point  scene:evening  no       -\s+-", lines[2]), lines[2]
    assert len(lines) == 3
    r = run(["--server", url(gw), "schedules", "--json"])
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == gw.request("GET", "/api/v1/schedules")[2]


def test_schedules_says_what_the_gateway_refuses(secured):
    r = run(["--server", url(secured), "schedules"])
    assert (r.returncode, r.stdout) == (1, "")
    assert "the gateway asks for a token" in r.stderr and "'read' scope" in r.stderr
    r = run(["--server", url(secured), "scene", "x"], env={"ORVANE_TOKEN": TOKENS["reader"][1]})
    assert r.returncode == 1
    assert "this needs a token with the 'operate' scope" in r.stderr
