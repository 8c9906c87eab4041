"""orvaned end to end: each route's bytes at the far end, its state and its
log row; bad requests; the emergency stop with a full queue; the latch;
interlocks; a port that vanishes and comes back; the power-on policies
across a kill -9; tokens."""
import asyncio
import contextlib
import json
import os
import signal
import socket
import sqlite3
import subprocess
import threading
import time

import pytest
import websockets

from conftest import ORVANED, VirtualCard, config_text, relay


@pytest.fixture
def gw(card, make_gateway, tmp_path):
    return make_gateway(config_text(tmp_path)).start()


# (name, requests made first, request path, body, commands at the far end,
#  relays afterwards {(card, relay): state}, source, log rows)
ROUTES = [
    ("relay on", [], "/api/v1/cards/lights/relays/3", {"state": "on"},
     [relay(1, "S", 3)], {("lights", 3): "on"}, "sent", ["card lights relay 3 on"]),
    ("relay off", [], "/api/v1/cards/lights/relays/8", {"state": "off"},
     [relay(1, "C", 8)], {("lights", 8): "off"}, "sent", ["card lights relay 8 off"]),
    ("toggle of an unknown relay", [], "/api/v1/cards/pumps/relays/1", {"state": "toggle"},
     [relay(2, "T", 1)], {("pumps", 1): "unknown"}, "sent", ["card pumps relay 1 toggle"]),
    ("toggle of a relay that is on", [("/api/v1/cards/pumps/relays/2", {"state": "on"})],
     "/api/v1/cards/pumps/relays/2", {"state": "toggle"},
     [relay(2, "T", 2)], {("pumps", 2): "off"}, "sent", ["card pumps relay 2 toggle"]),
    ("several relays, in relay order", [], "/api/v1/cards/lights/relays", {"relays": {"3": "off", "1": "on"}},
     [relay(1, "S", 1), relay(1, "C", 3)], {("lights", 1): "on", ("lights", 3): "off"}, "sent",
     ["card lights relay 1 on", "card lights relay 3 off"]),
    ("a whole card off", [], "/api/v1/cards/pumps/relays", {"state": "off"},
     [relay(2, "C", n) for n in range(1, 9)], {("pumps", n): "off" for n in range(1, 9)}, "sent",
     [f"card pumps relay {n} off" for n in range(1, 9)]),
    ("raw set of a known card", [], "/api/v1/ports/bench/command", {"address": 2, "command": 0x53, "parameter": 0x34},
     [(2, "S", 0x34)], {("pumps", 4): "on"}, "sent", ["raw command 'S' parameter 0x34 on address 2"]),
    ("raw byte makes the card it goes to unknown", [("/api/v1/cards/lights/relays/1", {"state": "on"})],
     "/api/v1/ports/bench/command", {"address": 2, "command": 0x42, "parameter": 0xA5},
     [(2, "B", 0xA5)], {("lights", 1): "on", ("pumps", 8): "unknown"}, "sent",
     ["raw command 'B' parameter 0xA5 on address 2"]),
    ("raw byte to an address no card has", [("/api/v1/cards/lights/relays/1", {"state": "on"})],
     "/api/v1/ports/bench/command", {"address": 9, "command": 0x42, "parameter": 0xA5},
     [(9, "B", 0xA5)], {("lights", 1): "on"}, "sent", ["raw command 'B' parameter 0xA5 on address 9"]),
    ("raw display address makes every card unknown", [("/api/v1/cards/lights/relays/1", {"state": "on"})],
     "/api/v1/ports/bench/command", {"address": 0, "command": 0x44, "parameter": 0},
     [(0, "D", 0)], {("lights", 1): "unknown", ("pumps", 8): "unknown"}, "sent",
     ["raw command 'D' parameter 0x00 on address 0"]),
    ("emergency stop of a port", [("/api/v1/cards/lights/relays/1", {"state": "on"})],
     "/api/v1/ports/bench/estop", None,
     [(0, "E", 0)], {("lights", 1): "unknown", ("pumps", 8): "unknown"}, "estop", ["emergency stop"]),
    ("emergency stop of every port", [], "/api/v1/estop", None,
     [(0, "E", 0)], {("lights", 2): "unknown"}, "estop", ["emergency stop"]),
]


@pytest.mark.parametrize("name,before,path,body,sent,relays,source,log", ROUTES, ids=[r[0] for r in ROUTES])
def test_route_bytes_state_and_log(gw, card, name, before, path, body, sent, relays, source, log):
    for p, b in before:
        assert gw.post(p, b)[0] == 200
    card.commands(len(before))
    last = gw.events()[-1]["id"]

    status, _, answer = gw.post(path, body)
    assert status == 200, answer
    card.expect(*sent)
    card.quiet(0.3)

    state = gw.state()
    for (c, n), value in relays.items():
        r = gw.relay_state(state, c, n)
        assert (r["state"], r["source"], r["by"]) == (value, source, "anonymous"), r
    rows = gw.events(after=last)
    assert [r["what"] for r in rows] == log
    assert all(r["result"] == "sent" and r["sent"] and r["who"] == "anonymous" and r["port"] == "bench"
               for r in rows), rows


# Raw frames in turn, from relays both know, and each card's relays after
# each: (address, command, parameter), {card: relays, None unknown}.
KNOWN = {"1": "on", "2": "off", "3": "off", "4": "on", "5": "off", "6": "off", "7": "off", "8": "on"}
RAW_FRAMES = [
    ((1, 0x54, 0x31), {"lights": [False, False, False, True, False, False, False, True],
                       "pumps": [True, False, False, True, False, False, False, True]}),
    ((2, 0x42, 0xA5), {"lights": [False, False, False, True, False, False, False, True], "pumps": [None] * 8}),
    ((0, 0x44, 0), {"lights": [None] * 8, "pumps": [None] * 8}),
]


def test_raw_frames_leave_the_relays_as_the_monitor_shows_them(gw, card):
    """The gateway and the virtual card's monitor read the same card model:
    after each frame, the relays in the gateway's state are those the
    monitor shows. A frame that is no command of the card (0x5A) brings the
    monitor's view of a card without changing it."""
    for c in ("lights", "pumps"):
        assert gw.post(f"/api/v1/cards/{c}/relays", {"relays": KNOWN})[0] == 200
    card.commands(16)
    gateway_view = {"on": True, "off": False, "unknown": None}
    for frame, expected in RAW_FRAMES:
        address, command, parameter = frame
        for a, cmd, p in [frame, (1, 0x5A, 0), (2, 0x5A, 0)]:
            status, _, answer = gw.post("/api/v1/ports/bench/command", {"address": a, "command": cmd, "parameter": p})
            assert status == 200, answer
        lines = [c for _, c in card.lines_of(3)]
        monitor = {"lights": lines[1]["relays"], "pumps": lines[2]["relays"]}
        state = gw.state()
        gateway = {c: [gateway_view[gw.relay_state(state, c, n)["state"]] for n in range(1, 9)] for c in expected}
        assert monitor == expected, frame
        assert gateway == expected, frame


def test_answer_shows_the_new_state_and_wait_false_answers_at_once(gw, card):
    status, _, answer = gw.post("/api/v1/cards/lights/relays/2", {"state": "on"})
    assert status == 200
    assert answer["card"] == "lights"
    assert answer["relays"][1] == {**answer["relays"][1], "number": 2, "name": "hall", "state": "on"}

    status, _, answer = gw.post("/api/v1/cards/lights/relays/4", {"state": "on", "wait": False})
    assert status == 202 and answer["queued"] >= 0 and answer["expected_ms"] >= 125
    card.expect(relay(1, "S", 2), relay(1, "S", 4))
    gw.wait_for(lambda s: gw.relay_state(s, "lights", 4)["state"] == "on")


# Relays of pumps with names besides lights' porch (1) and hall (2): one
# with a space, and a button with a pulse length of its own.
NAMED_RELAYS = """
[cards.pumps.relays.3]
name = "front door"

[cards.pumps.relays.4]
name = "bell"
kind = "momentary"
pulse_ms = 300
"""


@pytest.fixture
def named(card, make_gateway, tmp_path):
    return make_gateway(config_text(tmp_path) + NAMED_RELAYS).start()


LIGHTS = "/api/v1/cards/lights/relays"
PUMPS = "/api/v1/cards/pumps/relays"
# (name, path, body, status, commands at the far end, what the answer's
# detail says on a refusal)
BY_NAME = [
    ("a relay by its name", f"{LIGHTS}/porch", {"state": "on"}, 200, [relay(1, "S", 1)], None),
    ("a name with a space, percent-encoded", f"{PUMPS}/front%20door", {"state": "off"}, 200,
     [relay(2, "C", 3)], None),
    ("a number still a number", f"{LIGHTS}/03", {"state": "on"}, 200, [relay(1, "S", 3)], None),
    ("a name in another case", f"{LIGHTS}/Porch", {"state": "on"}, 404, [],
     'no relay "Porch"; card lights has relays 1 to 8, named porch, hall'),
    ("an unknown name", f"{LIGHTS}/attic", {"state": "on"}, 404, [], "named porch, hall"),
    ("an unknown name on a card without names", "/api/v1/cards/pumps/relays/porch", {"state": "on"}, 404, [],
     "named front door, bell"),
    ("names and numbers mixed in a list, in relay order", LIGHTS, {"relays": [3, "porch", "2"], "state": "on"}, 200,
     [relay(1, "S", 1), relay(1, "S", 2), relay(1, "S", 3)], None),
    ("names as keys", LIGHTS, {"relays": {"hall": "on", "3": "off"}}, 200, [relay(1, "S", 2), relay(1, "C", 3)],
     None),
    ("a list with an unknown name", LIGHTS, {"relays": [1, "attic"], "state": "on"}, 400, [],
     'relays: "attic" is not a relay; card lights has relays 1 to 8, named porch, hall'),
    ("a list with a name in another case", LIGHTS, {"relays": ["HALL"], "state": "on"}, 400, [], '"HALL"'),
    ("a list with relay 9", LIGHTS, {"relays": [9], "state": "on"}, 400, [], "9 is not a relay"),
    ("a list with a relay of the wrong type", LIGHTS, {"relays": [1.5], "state": "on"}, 400, [], "1.5"),
    ("a relay by name and by number", LIGHTS, {"relays": {"porch": "on", "1": "off"}}, 400, [],
     "relay 1 is given twice"),
    ("a list without state", LIGHTS, {"relays": [1, "porch"]}, 400, [], "a list like"),
    ("an empty list", LIGHTS, {"relays": [], "state": "on"}, 400, [], "a list like"),
    ("a list with a word no state has", LIGHTS, {"relays": [1], "state": "up"}, 400, [], "state must be"),
    ("a pulse of the relay's own length", f"{PUMPS}/bell", {"pulse": True}, 200,
     [relay(2, "S", 4), relay(2, "C", 4)], None),
    ("a pulse of a relay without its own length", f"{LIGHTS}/porch", {"pulse": True}, 400, [],
     "relay 1 of card lights has no pulse_ms of its own"),
    ("pulse false", f"{PUMPS}/bell", {"pulse": False}, 400, [], "pulse must be true"),
    ("pulse with a length too", f"{PUMPS}/bell", {"pulse": True, "pulse_ms": 100}, 400, [], "pulse must be true"),
]


@pytest.mark.parametrize("name,path,body,status,sent,says", BY_NAME, ids=[b[0] for b in BY_NAME])
def test_relays_by_name(named, card, name, path, body, status, sent, says):
    got, _, answer = named.post(path, body)
    assert got == status, answer
    if says is not None:
        assert says in answer["detail"], answer
    card.expect(*sent)
    card.quiet(0.3)


def test_a_pulse_of_its_own_length_says_it(named, card):
    assert named.post(f"{PUMPS}/bell", {"pulse": True})[0] == 200
    card.expect(relay(2, "S", 4), relay(2, "C", 4))
    assert [r["what"] for r in named.events()[-2:]] == [
        "card pumps relay 4 pulse 300 ms", "card pumps relay 4 off (end of pulse)"]


TOKENS = {"reader": ("read", "r" * 20), "operator": ("operate", "o" * 20), "admin": ("admin", "a" * 20)}


def write_tokens(path, tokens):
    path.write_text("# name scope secret\n" + "".join(f"{n} {s} {t}\n" for n, (s, t) in tokens.items()))
    os.chmod(path, 0o600)


@pytest.fixture
def secured(card, make_gateway, tmp_path):
    write_tokens(tmp_path / "tokens", TOKENS)
    g = make_gateway(config_text(tmp_path, top=f'tokens = "{tmp_path / "tokens"}"'))
    g.start(wait_online=())
    g.wait_for(lambda s: g.port_state(s, "bench")["online"], token=TOKENS["reader"][1])
    return g


R, O, A = (TOKENS[n][1] for n in ("reader", "operator", "admin"))
RELAY1 = "/api/v1/cards/lights/relays/1"

# (name, method, path, body (bytes: sent as it is), token, status, error)
BAD_REQUESTS = [
    ("bad JSON", "POST", RELAY1, b"{state", O, 400, "bad json"),
    ("not an object", "POST", RELAY1, [1, 2], O, 400, "bad json"),
    ("state of the wrong type", "POST", RELAY1, {"state": 1}, O, 400, "bad value"),
    ("state no word knows", "POST", RELAY1, {"state": "up"}, O, 400, "bad value"),
    ("unknown field", "POST", RELAY1, {"state": "on", "colour": "red"}, O, 400, "bad value"),
    ("wait of the wrong type", "POST", RELAY1, {"state": "on", "wait": "no"}, O, 400, "bad value"),
    ("no state", "POST", RELAY1, {}, O, 400, "bad value"),
    ("pulse of 0 ms", "POST", RELAY1, {"pulse_ms": 0}, O, 400, "bad value"),
    ("pulse longer than a day", "POST", RELAY1, {"pulse_ms": 86400001}, O, 400, "bad value"),
    ("pulse as text", "POST", RELAY1, {"pulse_ms": "100"}, O, 400, "bad value"),
    ("pulse with a state", "POST", RELAY1, {"pulse_ms": 100, "state": "on"}, O, 400, "bad value"),
    ("relay 0", "POST", "/api/v1/cards/lights/relays/0", {"state": "on"}, O, 404, "not found"),
    ("relay 9", "POST", "/api/v1/cards/lights/relays/9", {"state": "on"}, O, 404, "not found"),
    ("relay not a number", "POST", "/api/v1/cards/lights/relays/x", {"state": "on"}, O, 404, "not found"),
    ("several: relay 9", "POST", "/api/v1/cards/lights/relays", {"relays": {"9": "on"}}, O, 400, "bad value"),
    ("several: relay 0", "POST", "/api/v1/cards/lights/relays", {"relays": {"0": "off"}}, O, 400, "bad value"),
    ("several: bad state", "POST", "/api/v1/cards/lights/relays", {"relays": {"1": True}}, O, 400, "bad value"),
    ("several: none", "POST", "/api/v1/cards/lights/relays", {"relays": {}}, O, 400, "bad value"),
    ("several: state and relays", "POST", "/api/v1/cards/lights/relays",
     {"state": "off", "relays": {"1": "on"}}, O, 400, "bad value"),
    ("a whole card on", "POST", "/api/v1/cards/lights/relays", {"state": "on"}, O, 400, "bad value"),
    ("an interlocked pair both on", "POST", "/api/v1/cards/lights/relays",
     {"relays": {"5": "on", "6": "on"}}, O, 400, "bad value"),
    ("unknown card", "POST", "/api/v1/cards/attic/relays/1", {"state": "on"}, O, 404, "not found"),
    ("unknown port", "POST", "/api/v1/ports/garage/estop", None, O, 404, "not found"),
    ("raw address 256", "POST", "/api/v1/ports/bench/command",
     {"address": 256, "command": 83, "parameter": 49}, A, 400, "bad value"),
    ("raw command -1", "POST", "/api/v1/ports/bench/command",
     {"address": 1, "command": -1, "parameter": 49}, A, 400, "bad value"),
    ("raw parameter missing", "POST", "/api/v1/ports/bench/command", {"address": 1, "command": 83}, A, 400,
     "bad value"),
    ("raw parameter as text", "POST", "/api/v1/ports/bench/command",
     {"address": 1, "command": 83, "parameter": "1"}, A, 400, "bad value"),
    ("no token", "GET", "/api/v1/state", None, None, 401, "unauthorized"),
    ("wrong token", "GET", "/api/v1/state", None, "x" * 20, 401, "unauthorized"),
    ("a token's prefix", "GET", "/api/v1/state", None, R[:-1], 401, "unauthorized"),
    ("read cannot operate", "POST", RELAY1, {"state": "on"}, R, 403, "forbidden"),
    ("read cannot stop", "POST", "/api/v1/estop", None, R, 403, "forbidden"),
    ("operate cannot send raw commands", "POST", "/api/v1/ports/bench/command",
     {"address": 1, "command": 83, "parameter": 49}, O, 403, "forbidden"),
    ("body over 64 KiB", "POST", RELAY1, b"{" + b" " * 65536 + b"}", O, 413, "payload too large"),
    ("GET a command", "GET", RELAY1, None, O, 405, "method not allowed"),
    ("POST the state", "POST", "/api/v1/state", None, O, 405, "method not allowed"),
    ("unknown route", "GET", "/api/v1/nothing", None, O, 404, "not found"),
    ("events limit 0", "GET", "/api/v1/events?limit=0", None, R, 400, "bad value"),
    ("events after -1", "GET", "/api/v1/events?after=-1", None, R, 400, "bad value"),
    ("metrics without a token", "GET", "/metrics", None, None, 401, "unauthorized"),
    ("stream without an upgrade", "GET", "/api/v1/stream", None, R, 426, "upgrade required"),
]


def test_bad_requests_get_their_status_and_send_nothing(secured, card):
    for name, method, path, body, token, status, error in BAD_REQUESTS:
        raw = body if isinstance(body, bytes) else None
        got, headers, answer = secured.request(method, path, None if raw else body, token=token, raw=raw)
        assert (got, answer and answer.get("error")) == (status, error), f"{name}: {answer}"
        assert answer["detail"], name
        if status == 401:
            assert headers.get("WWW-Authenticate") == "Bearer", name
        if status == 405:
            assert headers.get("Allow") in ("GET", "POST"), name
    card.quiet(0.3)
    assert all(secret not in secured.log_text() for _, secret in TOKENS.values())


def test_each_scope_passes_where_it_should(secured, card):
    assert secured.request("GET", "/api/v1/state", token=R)[0] == 200
    assert secured.post(RELAY1, {"state": "on"}, token=O)[0] == 200
    assert secured.post(RELAY1, {"state": "off"}, token=A)[0] == 200
    assert secured.post("/api/v1/ports/bench/command", {"address": 3, "command": 0x44, "parameter": 0},
                        token=A)[0] == 200
    card.expect(relay(1, "S", 1), relay(1, "C", 1), (3, "D", 0))
    assert [r["who"] for r in secured.events(token=R)[-3:]] == ["operator", "admin", "admin"]


def test_sighup_rereads_the_tokens(secured, tmp_path):
    write_tokens(tmp_path / "tokens", {"newcomer": ("read", "n" * 20)})
    secured.proc.send_signal(signal.SIGHUP)
    # Read off the event loop: the new tokens hold once the log says so.
    deadline = time.monotonic() + 15
    while "tokens re-read: 1" not in secured.log_text():
        assert time.monotonic() < deadline, secured.log_text()
        time.sleep(0.02)
    secured.wait_for(lambda s: True, token="n" * 20)
    assert secured.request("GET", "/api/v1/state", token=R)[0] == 401

    # A broken file keeps the tokens that work.
    (tmp_path / "tokens").write_text("broken\n")
    secured.proc.send_signal(signal.SIGHUP)
    secured.wait_for(lambda s: "keeping the old tokens" in secured.log_text(), token="n" * 20)


def test_emergency_stop_with_a_full_queue(card, make_gateway, tmp_path):
    gw = make_gateway(config_text(tmp_path, extra_port="queue = 8")).start()
    # One request of eight packets waits for its answer...
    answers = []
    waiting = threading.Thread(target=lambda: answers.append(gw.post(
        "/api/v1/cards/pumps/relays", {"relays": {str(n): "on" for n in range(1, 9)}})))
    waiting.start()
    gw.wait_for(lambda s: gw.port_state(s, "bench")["queue"] > 0)
    # ...and single ones fill the queue until it refuses.
    queued = 0
    for n in range(1, 30):
        status, headers, _ = gw.post("/api/v1/cards/lights/relays/3", {"state": "toggle", "wait": False})
        if status == 429:
            assert int(headers["Retry-After"]) >= 1
            break
        assert status == 202
        queued += 1
    else:
        pytest.fail("the queue never filled")

    status, _, answer = gw.post("/api/v1/ports/bench/estop")
    assert status == 200 and answer["latched"] is True
    waiting.join(timeout=30)
    assert answers[0][0] == 409 and answers[0][2]["detail"] == "cancelled by emergency stop"

    rows = [r for r in gw.events() if r["what"] != "port online"]
    stop = next(r for r in rows if r["what"] == "emergency stop")
    went = [r for r in rows if r["result"] == "sent" and r is not stop]
    cancelled = [r for r in rows if r["result"] == "cancelled"]
    assert len(went) + len(cancelled) == 8 + queued
    assert all(r["error"] == "cancelled by emergency stop" and r["sent"] is None for r in cancelled)
    # Nothing started between the request and the stop: it came next.
    assert not [r for r in went if stop["queued"] < r["sent"] < stop["sent"]]
    # At the far end: what went out, then the stop, then nothing.
    card.expect(*[relay(2, "S", int(r["what"].split()[3])) if "pumps" in r["what"] else relay(1, "T", 3)
                  for r in went], (0, "E", 0))
    card.quiet(0.5)

    # Latched: what could switch a relay on is refused, off passes.
    for path, body in [("/api/v1/cards/lights/relays/1", {"state": "on"}),
                       ("/api/v1/cards/lights/relays/1", {"state": "toggle"}),
                       ("/api/v1/cards/lights/relays/1", {"pulse_ms": 100}),
                       ("/api/v1/cards/lights/relays", {"relays": {"1": "off", "2": "on"}}),
                       ("/api/v1/ports/bench/command", {"address": 1, "command": 0x43, "parameter": 0x31})]:
        status, _, answer = gw.post(path, body)
        assert (status, answer["error"]) == (409, "latched"), (path, body)
    assert gw.post("/api/v1/cards/lights/relays/1", {"state": "off"})[0] == 200
    assert gw.post("/api/v1/cards/lights/relays", {"state": "off"})[0] == 200
    card.expect(relay(1, "C", 1), *[relay(1, "C", n) for n in range(1, 9)])
    card.quiet(0.3)

    status, _, answer = gw.post("/api/v1/ports/bench/rearm")
    assert status == 200 and answer["latched"] is False
    assert gw.post("/api/v1/cards/lights/relays/1", {"state": "on"})[0] == 200
    card.expect(relay(1, "S", 1))
    assert gw.events()[-2]["what"] == "re-arm"


def test_the_latch_outlives_a_restart(card, make_gateway, tmp_path):
    first = make_gateway(config_text(tmp_path), name="first").start()
    assert first.post("/api/v1/ports/bench/estop")[0] == 200
    card.expect((0, "E", 0))
    first.stop(signal.SIGKILL)
    second = make_gateway(config_text(tmp_path), name="second").start()
    assert second.state()["ports"][0]["latched"] is True
    assert second.post(RELAY1, {"state": "on"})[0] == 409
    assert second.post("/api/v1/ports/bench/rearm")[0] == 200
    second.stop()
    third = make_gateway(config_text(tmp_path), name="third").start()
    assert third.state()["ports"][0]["latched"] is False
    assert third.post(RELAY1, {"state": "on"})[0] == 200
    card.expect(relay(1, "S", 1))


def test_interlock_switches_the_others_off_first_with_the_dead_time(card, make_gateway, tmp_path):
    gw = make_gateway(config_text(tmp_path, extra_card="interlock_wait_ms = 300")).start()
    assert gw.post("/api/v1/cards/lights/relays/5", {"state": "on"})[0] == 200
    assert gw.post("/api/v1/cards/lights/relays/6", {"state": "on"})[0] == 200
    got = card.commands(4)
    assert [c for _, c in got] == [relay(1, "C", 6), relay(1, "S", 5), relay(1, "C", 5), relay(1, "S", 6)]
    # The dead time comes on top of the packet time between the off and the on.
    assert got[3][0] - got[2][0] >= 0.3
    s = gw.state()
    assert [gw.relay_state(s, "lights", n)["state"] for n in (5, 6)] == ["off", "on"]
    # Switching a relay of the group off needs nothing else.
    assert gw.post("/api/v1/cards/lights/relays/6", {"state": "off"})[0] == 200
    card.expect(relay(1, "C", 6))


def test_port_vanishes_and_comes_back(card, make_gateway, tmp_path):
    gw = make_gateway(config_text(tmp_path, power_on="off")).start()
    card.commands(16)  # the power-on policy: every relay of both cards off
    assert gw.post(RELAY1, {"state": "on"})[0] == 200
    card.expect(relay(1, "S", 1))

    card.stop()  # the adapter is pulled
    status, _, answer = gw.post(RELAY1, {"state": "off"})
    assert status == 503, answer
    s = gw.wait_for(lambda s: not gw.port_state(s, "bench")["online"])
    assert {(r["state"], r["source"]) for c in s["cards"] for r in c["relays"]} == {("unknown", "offline")}
    status, _, answer = gw.post(RELAY1, {"state": "off"})
    assert (status, answer["error"]) == (503, "offline")
    assert gw.post("/api/v1/ports/bench/estop")[0] == 503
    assert gw.port_state(gw.state(), "bench")["latched"] is True

    back = VirtualCard(tmp_path / "card")  # plugged in again
    try:
        s = gw.wait_for(lambda s: gw.port_state(s, "bench")["online"])
        back.expect(*[relay(a, "C", n) for a in (1, 2) for n in range(1, 9)])
        s = gw.wait_for(lambda s: all(r["state"] == "off" for c in s["cards"] for r in c["relays"]))
        assert {r["source"] for c in s["cards"] for r in c["relays"]} == {"start"}
        # It was latched by the stop asked for while offline.
        gw.post("/api/v1/ports/bench/rearm")
        assert gw.post(RELAY1, {"state": "on"})[0] == 200
        back.expect(relay(1, "S", 1))
    finally:
        back.stop()
    whats = [(r["what"], r["result"]) for r in gw.events()]
    assert ("port offline", "offline") in whats and whats.count(("port online", "online")) == 2


POWER_ON = [
    ("leave", [], {3: ("on", "sent"), 4: ("off", "sent"), 5: ("unknown", "start")}),
    ("restore", [relay(1, "S", 3), relay(1, "C", 4)], {3: ("on", "restored"), 4: ("off", "restored"),
                                                       5: ("unknown", "start")}),
    ("off", [relay(a, "C", n) for a in (1, 2) for n in range(1, 9)], {3: ("off", "start"), 4: ("off", "start"),
                                                                      5: ("off", "start")}),
]


@pytest.mark.parametrize("policy,sent,relays", POWER_ON, ids=[p[0] for p in POWER_ON])
def test_power_on_policy_after_kill_9(card, make_gateway, tmp_path, policy, sent, relays):
    first = make_gateway(config_text(tmp_path, power_on="leave"), name="first").start()
    assert first.post("/api/v1/cards/lights/relays", {"relays": {"3": "on", "4": "off"}})[0] == 200
    card.commands(2)
    first.stop(signal.SIGKILL)

    second = make_gateway(config_text(tmp_path, power_on=policy), name="second").start()
    card.expect(*sent)
    card.quiet(0.3)
    s = second.wait_for(lambda s: all(second.relay_state(s, "lights", n)["state"] == v[0]
                                      for n, v in relays.items()))
    for n, (value, source) in relays.items():
        assert second.relay_state(s, "lights", n)["source"] == source
    with contextlib.closing(sqlite3.connect(tmp_path / "state.db")) as db:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]


def test_pulse_switches_off_after_its_time_without_holding_anything_up(gw, card, tmp_path):
    status, _, answer = gw.post("/api/v1/cards/lights/relays/3", {"pulse_ms": 400})
    assert status == 200 and answer["relays"][2]["state"] == "on"
    # Meanwhile other commands go through.
    assert gw.post("/api/v1/cards/lights/relays/4", {"state": "on"})[0] == 200
    got = card.commands(3)
    assert [c for _, c in got] == [relay(1, "S", 3), relay(1, "S", 4), relay(1, "C", 3)]
    assert got[2][0] - got[0][0] >= 0.3
    s = gw.wait_for(lambda s: gw.relay_state(s, "lights", 3)["state"] == "off")
    assert gw.relay_state(s, "lights", 4)["state"] == "on"
    assert [r["what"] for r in gw.events()[-3:]] == [
        "card lights relay 3 pulse 400 ms", "card lights relay 4 on", "card lights relay 3 off (end of pulse)"]
    # The state shows at once; the store's thread writes it a moment later.
    deadline = time.monotonic() + 10
    with contextlib.closing(sqlite3.connect(tmp_path / "state.db")) as db:
        while db.execute("SELECT COUNT(*) FROM pulses").fetchone() != (0,):
            assert time.monotonic() < deadline, "the pulse's end stayed in the database"
            time.sleep(0.05)


def test_a_later_command_ends_a_pulse(gw, card):
    assert gw.post("/api/v1/cards/lights/relays/3", {"pulse_ms": 300})[0] == 200
    assert gw.post("/api/v1/cards/lights/relays/3", {"state": "on"})[0] == 200
    card.expect(relay(1, "S", 3), relay(1, "S", 3))
    card.quiet(0.6)
    assert gw.relay_state(gw.state(), "lights", 3)["state"] == "on"


def test_pulse_across_kill_9_ends_with_the_relay_off(card, make_gateway, tmp_path):
    first = make_gateway(config_text(tmp_path), name="first").start()
    assert first.post("/api/v1/cards/lights/relays/2", {"pulse_ms": 60000})[0] == 200
    card.expect(relay(1, "S", 2))
    first.stop(signal.SIGKILL)

    second = make_gateway(config_text(tmp_path), name="second").start()
    card.expect(relay(1, "C", 2))
    s = second.wait_for(lambda s: second.relay_state(s, "lights", 2)["state"] == "off")
    assert second.events()[-1]["what"] == "card lights relay 2 off (end of a pulse cut short)"
    card.quiet(0.3)


# How a relay went on: each way is switched off after its maximum on-time.
MAX_ON = [
    ("on", "/api/v1/cards/lights/relays/3", {"state": "on"}, relay(1, "S", 3)),
    ("several", "/api/v1/cards/lights/relays", {"relays": {"3": "on"}}, relay(1, "S", 3)),
    ("raw set", "/api/v1/ports/bench/command", {"address": 1, "command": 0x53, "parameter": 0x33}, relay(1, "S", 3)),
    ("toggle of an unknown relay", "/api/v1/cards/lights/relays/3", {"state": "toggle"}, relay(1, "T", 3)),
]


@pytest.mark.parametrize("name,path,body,sent", MAX_ON, ids=[m[0] for m in MAX_ON])
def test_maximum_on_time(card, make_gateway, tmp_path, name, path, body, sent):
    gw = make_gateway(config_text(tmp_path, extra_card="max_on_ms = { 3 = 400 }")).start()
    assert gw.post(path, body)[0] == 200
    got = card.commands(2)
    assert [c for _, c in got] == [sent, relay(1, "C", 3)]
    assert got[1][0] - got[0][0] >= 0.3
    s = gw.wait_for(lambda s: gw.relay_state(s, "lights", 3)["state"] == "off")
    assert gw.relay_state(s, "lights", 3)["by"] == "gateway"
    assert gw.events()[-1]["what"] == "card lights relay 3 off (maximum on-time)"
    card.quiet(0.6)


def test_maximum_on_time_survives_a_restart(card, make_gateway, tmp_path):
    first = make_gateway(config_text(tmp_path), name="first").start()
    assert first.post("/api/v1/cards/lights/relays/3", {"state": "on"})[0] == 200
    card.expect(relay(1, "S", 3))
    first.stop(signal.SIGKILL)
    # Restarted with a limit and nothing sent at start: the relay that is
    # on still goes off.
    second = make_gateway(config_text(tmp_path, extra_card="max_on_ms = { 3 = 1000 }"), name="second").start()
    card.expect(relay(1, "C", 3))
    # The far end sees the packet a moment before the gateway records it.
    second.wait_for(lambda s: second.relay_state(s, "lights", 3)["state"] == "off")
    assert second.events()[-1]["what"] == "card lights relay 3 off (maximum on-time)"


def test_maximum_on_time_ends_with_an_off(card, make_gateway, tmp_path):
    gw = make_gateway(config_text(tmp_path, extra_card="max_on_ms = { 3 = 600 }")).start()
    # Two ons: one off when the time is up.
    assert gw.post("/api/v1/cards/lights/relays/3", {"state": "on"})[0] == 200
    assert gw.post("/api/v1/cards/lights/relays/3", {"state": "on"})[0] == 200
    card.expect(relay(1, "S", 3), relay(1, "S", 3), relay(1, "C", 3))
    card.quiet(1.0)
    # Off before the limit: nothing more comes.
    assert gw.post("/api/v1/cards/lights/relays/3", {"state": "on"})[0] == 200
    assert gw.post("/api/v1/cards/lights/relays/3", {"state": "off"})[0] == 200
    card.expect(relay(1, "S", 3), relay(1, "C", 3))
    card.quiet(1.0)


def test_stream_sends_the_state_then_every_change(card, make_gateway, tmp_path):
    gw = make_gateway(config_text(tmp_path, top='origins = ["https://panel.example"]')).start()

    async def watch():
        async with websockets.connect(f"ws://127.0.0.1:{gw.port}/api/v1/stream") as ws:
            first = json.loads(await ws.recv())
            assert first["type"] == "state" and [c["name"] for c in first["cards"]] == ["lights", "pumps"]
            # Then the schedules and scenes, none here.
            assert json.loads(await ws.recv()) == {"type": "schedules", "schedules": [], "scenes": []}
            await asyncio.to_thread(gw.post, "/api/v1/cards/lights/relays/2", {"state": "on"})
            await asyncio.to_thread(gw.post, "/api/v1/ports/bench/estop")
            got = [json.loads(await asyncio.wait_for(ws.recv(), 15)) for _ in range(2 + 1 + 16 + 1)]
        return got

    got = asyncio.run(watch())
    assert [m["type"] for m in got] == ["relay", "event", "port"] + ["relay"] * 16 + ["event"]
    assert got[0]["card"] == "lights" and got[0]["relay"]["state"] == "on" and got[0]["relay"]["name"] == "hall"
    assert got[1]["event"]["what"] == "card lights relay 2 on"
    assert got[2]["port"]["latched"] is True
    assert {m["relay"]["source"] for m in got[3:19]} == {"estop"}
    assert got[19]["event"]["what"] == "emergency stop"


def test_stream_checks_the_origin(card, make_gateway, tmp_path):
    gw = make_gateway(config_text(tmp_path, top='origins = ["https://panel.example"]')).start()

    async def opens(origin):
        try:
            async with websockets.connect(f"ws://127.0.0.1:{gw.port}/api/v1/stream", origin=origin) as ws:
                return json.loads(await ws.recv())["type"] == "state"
        except websockets.exceptions.InvalidStatusCode as e:
            return e.status_code

    assert asyncio.run(opens("https://panel.example")) is True
    assert asyncio.run(opens(f"http://127.0.0.1:{gw.port}")) is True
    assert asyncio.run(opens("https://elsewhere.example")) == 403
    assert asyncio.run(opens(f"http://127.0.0.1:{gw.port + 1}")) == 403


def test_metrics(gw, card):
    assert gw.post("/api/v1/cards/lights/relays/1", {"state": "on"})[0] == 200
    assert gw.post("/api/v1/cards/lights/relays", {"relays": {"2": "on", "3": "on"}})[0] == 200
    assert gw.post("/api/v1/ports/bench/estop")[0] == 200
    status, headers, text = gw.request("GET", "/metrics")
    assert status == 200 and headers["Content-Type"].startswith("text/plain; version=0.0.4")
    values = dict(line.rsplit(" ", 1) for line in text.decode().splitlines() if not line.startswith("#"))
    assert values['orvaned_packets_sent_total{port="bench"}'] == "4"
    assert values['orvaned_packets_failed_total{port="bench"}'] == "0"
    assert values['orvaned_queue_length{port="bench"}'] == "0"
    assert values['orvaned_port_online{port="bench"}'] == "1"
    assert values['orvaned_port_latched{port="bench"}'] == "1"
    assert values['orvaned_estop_latency_seconds_count{port="bench"}'] == "1"
    assert values['orvaned_estop_latency_seconds_bucket{port="bench",le="+Inf"}'] == "1"
    assert values["orvaned_stream_clients"] == "0"
    # The buckets' bounds as Prometheus reads them, the goal of 137.5 ms among them.
    bounds = [k.split('le="')[1].rstrip('"}') for k in values if k.startswith("orvaned_estop_latency_seconds_bucket")]
    assert bounds == ["0.005", "0.01", "0.025", "0.05", "0.1", "0.125", "0.1375", "0.25", "1", "+Inf"]
    assert 0 < float(values['orvaned_estop_latency_seconds_sum{port="bench"}']) < 1


def test_openapi_document_and_routes_agree(secured):
    status, _, doc = secured.request("GET", "/api/v1/openapi.json")  # no token needed
    assert status == 200 and doc["openapi"].startswith("3.")
    documented = {(path, method.upper()) for path, item in doc["paths"].items() for method in item}
    concrete = {p: p.replace("{card}", "lights").replace("{n}", "1").replace("{port}", "bench")
                for p, _ in documented}
    # Every documented route exists: without a token it asks for one (but
    # the two that need none).
    for path, method in documented - {("/api/v1/openapi.json", "GET"), ("/api/v1/whoami", "GET")}:
        got = secured.request(method, concrete[path], {} if method == "POST" else None)[0]
        assert got == 401, (method, path, got)


def test_tells_the_service_manager_ready_watchdog_and_stopping(card, make_gateway, tmp_path):
    with contextlib.closing(socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)) as notify:
        notify.bind(str(tmp_path / "notify"))
        notify.settimeout(15)
        gw = make_gateway(config_text(tmp_path)).start(
            env={"NOTIFY_SOCKET": str(tmp_path / "notify"), "WATCHDOG_USEC": "200000"})
        said = set()
        while not {"READY=1", "WATCHDOG=1"} <= said:
            said |= set(notify.recv(4096).decode().split("\n"))
        gw.stop()
        while "STOPPING=1" not in said:
            said |= set(notify.recv(4096).decode().split("\n"))


def test_kill_9_during_a_burst_loses_nothing_reported(card, make_gateway, tmp_path):
    first = make_gateway(config_text(tmp_path, extra_port="queue = 64"), name="first").start()
    reported = []  # (relay, state) answered 200, in order
    for i in range(12):
        relay_number, state = 1 + i % 4, "on" if i % 3 else "off"
        status, _, _ = first.post(f"/api/v1/cards/pumps/relays/{relay_number}", {"state": state})
        assert status == 200
        reported.append((relay_number, state))
    for i in range(40):  # a burst that is still going out when the gateway is killed
        assert first.post(f"/api/v1/cards/pumps/relays/{1 + i % 8}",
                          {"state": "on" if i % 2 else "off", "wait": False})[0] == 202
    # What reached the far end, in order: killed once the burst is going out.
    arrived = [c for _, c in card.commands(12 + 2)]
    first.stop(signal.SIGKILL)
    while True:
        try:
            arrived += [c for _, c in card.commands(1, timeout=0.5)]
        except AssertionError:
            break
    with contextlib.closing(sqlite3.connect(tmp_path / "state.db")) as db:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]

    second = make_gateway(config_text(tmp_path), name="second").start()
    s = second.state()
    stored = {n: second.relay_state(s, "pumps", n)["state"] for n in range(1, 9)}

    def replay(commands):
        state = {n: "unknown" for n in range(1, 9)}
        for address, letter, parameter in commands:
            state[parameter - 0x30] = "on" if letter == "S" else "off"
        return state

    # The database holds what went out, or all but the last packet (killed
    # between the write and the commit); never less than what was answered.
    assert stored in (replay(arrived), replay(arrived[:-1])), (stored, arrived)
    assert arrived[:12] == [(2, "S" if st == "on" else "C", 0x30 + n) for n, st in reported]
    assert len(arrived) < 12 + 40


def test_slow_and_idle_clients_are_cut_off_and_the_rest_served(card, make_gateway, tmp_path):
    gw = make_gateway(config_text(tmp_path, top="max_connections = 3\nheader_timeout_ms = 300\n"
                                                "body_timeout_ms = 300\nidle_timeout_ms = 600")).start()

    def connect():
        s = socket.create_connection(("127.0.0.1", gw.port), timeout=15)
        return contextlib.closing(s)

    def closed(s):
        """Waits until the server closes the connection (bounded)."""
        data = b""
        while chunk := s.recv(4096):
            data += chunk
        return data

    # (what the client sends, then stops)
    stalls = [b"",                                                    # nothing: idle
              b"GET /api/v1/state HTTP/1.1\r\nHost: x\r\n",          # half a header
              b"POST /api/v1/estop HTTP/1.1\r\nContent-Length: 10\r\n\r\n{"]  # half a body
    with connect() as a, connect() as b, connect() as c:
        for s, data in zip((a, b, c), stalls):
            s.sendall(data)
        # The fourth connection over the limit is turned away at once...
        with connect() as d:
            d.sendall(b"GET /api/v1/state HTTP/1.1\r\nHost: x\r\n\r\n")
            assert closed(d).startswith(b"HTTP/1.1 503")
        # ...and the stalled ones are closed, with nothing sent to the card.
        for s in (a, b, c):
            assert closed(s) == b""
    card.quiet(0.1)
    assert gw.state()["ports"][0]["latched"] is False

    # A kept-alive connection is closed once idle.
    with connect() as s:
        s.sendall(b"GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert closed(s).startswith(b"HTTP/1.1 200")


# (name, config changes, what the refusal says)
REFUSALS = [
    ("tokens readable by others", "others", "chmod 600"),
    ("no tokens on a public address", "public", "loopback"),
    ("a broken configuration", "broken", ".toml:"),
]


@pytest.mark.parametrize("name,change,says", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refuses_to_start(tmp_path, name, change, says):
    top = ""
    if change == "others":
        write_tokens(tmp_path / "tokens", TOKENS)
        os.chmod(tmp_path / "tokens", 0o644)
        top = f'tokens = "{tmp_path / "tokens"}"'
    text = config_text(tmp_path, top=top)
    if change == "public":
        text = text.replace('listen = "127.0.0.1:0"', 'listen = "0.0.0.0:0"')
    if change == "broken":
        text += "\n[cards.broken]\nport = 'nowhere'\naddress = 3\n"
    path = tmp_path / "gw.toml"
    path.write_text(text)
    for args in (["--check", "--config", str(path)], ["--config", str(path)]):
        r = subprocess.run([ORVANED, *args], capture_output=True, text=True, timeout=30)
        assert r.returncode == 1 and says in r.stderr, (args, r.stderr)
    assert not (tmp_path / "state.db").exists()
