"""Schedules and scenes over HTTP: the real `orvaned` with the virtual card
as the far end. The four routes and their scopes, a scene's packets in the
order that keeps interlocks, a schedule disabled and enabled, its flag kept
across a restart, and the event stream's messages."""
import base64
import json
import socket
import time

import pytest

from conftest import card, config_text, make_gateway, relay, write_tokens  # noqa: F401 (fixtures)
from test_schedules import SITE, holding_now

TOKENS = {"reader": ("read", "r" * 20), "operator": ("operate", "o" * 20)}
R, O = TOKENS["reader"][1], TOKENS["operator"][1]


def schedules_text(now):
    # "hall" holds relay 2 on from an hour ago to an hour ahead, but starts
    # disabled: nothing of it reaches the card until it is enabled.
    return SITE + """
[scenes.evening]
relays = { "lights/porch" = "on", "lights/3" = "off", "lights/5" = "on", "pumps/1" = "off" }
""" + holding_now("hall", "lights/hall", now) + """enabled = false

[schedules.sprinkler]
relay = "pumps/1"
at = "06:00"
pulse_ms = 600000
days = "mon,wed,fri"
random_s = 30

[schedules.mood]
scene = "evening"
at = "21:00:30"
"""


@pytest.fixture
def gateway(card, make_gateway, tmp_path):
    tokens = write_tokens(tmp_path, TOKENS)
    g = make_gateway(config_text(tmp_path, top=f'tokens = "{tokens}"') + schedules_text(int(time.time())))
    g.start(wait_online=())
    g.wait_for(lambda s: g.port_state(s, "bench")["online"], token=R)
    return g


def get(gw, path, token=R):
    status, _, body = gw.request("GET", path, token=token)
    assert status == 200, body
    return body


def named(listing, name):
    return next(x for x in listing if x["name"] == name)


def test_schedules_as_the_file_writes_them(gateway):
    listing = get(gateway, "/api/v1/schedules")["schedules"]
    assert [s["name"] for s in listing] == ["hall", "sprinkler", "mood"], "in file order"

    hall = named(listing, "hall")
    assert hall["kind"] == "interval" and hall["target"] == "lights/2"
    assert hall["enabled"] is False and hall["next"] == [] and hall["last"] is None
    assert hall["days"] == "every day" and "at" not in hall and "action" not in hall

    sprinkler = named(listing, "sprinkler")
    assert {k: sprinkler[k] for k in ("kind", "target", "at", "days", "action", "pulse_ms", "random_s")} == {
        "kind": "point", "target": "pumps/1", "at": "06:00", "days": "mon,wed,fri", "action": "pulse",
        "pulse_ms": 600000, "random_s": 30}
    [edge] = sprinkler["next"]
    assert edge["edge"] == "at" and edge["at"].endswith("+00:00"), edge

    mood = named(listing, "mood")
    assert mood["target"] == "scene:evening" and mood["at"] == "21:00:30"
    assert "action" not in mood, "a scene's point has no action of its own"


def test_scenes_list_their_relays_by_number_with_names(gateway):
    [evening] = get(gateway, "/api/v1/scenes")["scenes"]
    assert evening == {"name": "evening", "relays": [
        {"card": "lights", "relay": 1, "name": "porch", "state": "on"},
        {"card": "lights", "relay": 3, "name": None, "state": "off"},
        {"card": "lights", "relay": 5, "name": None, "state": "on"},
        {"card": "pumps", "relay": 1, "name": None, "state": "off"},
    ]}


def test_a_scene_sends_its_offs_first_and_keeps_interlocks(gateway, card):
    status, _, body = gateway.post("/api/v1/scenes/evening", token=O)
    assert status == 200, body
    # Offs of both cards first (in the scene's order), then each on; 5 has
    # 6 of its interlock group off before it.
    card.expect(relay(1, "C", 3), relay(2, "C", 1), relay(1, "S", 1), relay(1, "C", 6), relay(1, "S", 5))
    card.quiet()
    assert body["scene"] == "evening"
    cards = {c["card"]: c["relays"] for c in body["cards"]}
    assert sorted(cards) == ["lights", "pumps"]
    assert [r["state"] for r in cards["lights"]][:6] == ["on", "unknown", "off", "unknown", "on", "off"]
    rows = [e for e in gateway.events(token=R) if e["who"].startswith("scene:")]
    assert {e["who"] for e in rows} == {"scene:evening by operator"}
    assert len(rows) == 5

    # Unwaited, it is queued; the same packets follow.
    status, _, body = gateway.post("/api/v1/scenes/evening", {"wait": False}, token=O)
    assert status == 202 and "expected_ms" in body, body
    card.expect(relay(1, "C", 3), relay(2, "C", 1), relay(1, "S", 1), relay(1, "C", 6), relay(1, "S", 5))


def test_a_latched_port_takes_the_offs_and_refuses_the_ons(gateway, card):
    assert gateway.post("/api/v1/ports/bench/estop", token=O)[0] == 200
    card.commands(1)
    status, _, body = gateway.post("/api/v1/scenes/evening", token=O)
    assert status == 409 and body["error"] == "latched", body
    assert "/api/v1/ports/bench/rearm" in body["detail"]
    card.expect(relay(1, "C", 3), relay(2, "C", 1))
    card.quiet()


# (name, method, path, body, token, status, error)
REFUSALS = [
    ("a reader cannot apply a scene", "POST", "/api/v1/scenes/evening", {}, R, 403, "forbidden"),
    ("a reader cannot disable a schedule", "POST", "/api/v1/schedules/hall", {"enabled": True}, R, 403,
     "forbidden"),
    ("no token reads no schedules", "GET", "/api/v1/schedules", None, None, 401, None),
    ("no token reads no scenes", "GET", "/api/v1/scenes", None, None, 401, None),
    ("an unknown scene", "POST", "/api/v1/scenes/morning", {}, O, 404, "not found"),
    ("an unknown schedule", "POST", "/api/v1/schedules/porch", {"enabled": False}, O, 404, "not found"),
    ("enabled as text", "POST", "/api/v1/schedules/hall", {"enabled": "no"}, O, 400, "bad value"),
    ("no enabled", "POST", "/api/v1/schedules/hall", {}, O, 400, "bad value"),
    ("another key", "POST", "/api/v1/schedules/hall", {"enabled": True, "at": "07:00"}, O, 400, "bad value"),
    ("a scene's unknown key", "POST", "/api/v1/scenes/evening", {"now": True}, O, 400, "bad value"),
]


@pytest.mark.parametrize("row", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals(gateway, card, row):
    _, method, path, body, token, status, error = row
    got, _, answer = gateway.request(method, path, body, token=token)
    assert got == status, answer
    if error:
        assert answer["error"] == error
    if status == 404:
        # The names it has, to pick from.
        assert ("evening" if "scenes" in path else "hall, sprinkler, mood") in answer["detail"]
    card.quiet()


def test_a_cross_site_form_applies_no_scene(gateway, card):
    status, _, _ = gateway.request("POST", "/api/v1/scenes/evening", {}, token=O,
                                   headers={"Sec-Fetch-Site": "cross-site"})
    assert status == 403
    card.quiet()


def test_disable_and_enable_kept_across_a_restart(gateway, card):
    status, _, view = gateway.post("/api/v1/schedules/hall", {"enabled": True}, token=O)
    assert status == 200, view
    assert view["enabled"] is True and [e["edge"] for e in view["next"]] == ["off", "on"]
    # Enabled inside its interval: its state now goes out.
    card.expect(relay(1, "S", 2))

    status, _, view = gateway.post("/api/v1/schedules/sprinkler", {"enabled": False}, token=O)
    assert status == 200 and view["enabled"] is False and view["next"] == [], view
    sprinkler = named(get(gateway, "/api/v1/schedules")["schedules"], "sprinkler")
    assert sprinkler["enabled"] is False and sprinkler["next"] == []

    gateway.stop()
    gateway.start(wait_online=())
    gateway.wait_for(lambda s: gateway.port_state(s, "bench")["online"], token=R)
    listing = get(gateway, "/api/v1/schedules")["schedules"]
    assert named(listing, "hall")["enabled"] is True, "the stored flag wins over the file's"
    assert named(listing, "sprinkler")["enabled"] is False


def websocket_messages(gw, until, token=R, then=None):
    """The stream's text messages (unmasked server frames) up to the first
    that `until` takes, doing `then` once the first two have come."""
    s = socket.create_connection(("127.0.0.1", gw.port), timeout=15)
    try:
        key = base64.b64encode(b"orvane-schedule!").decode()
        s.sendall((f"GET /api/v1/stream HTTP/1.1\r\nHost: 127.0.0.1:{gw.port}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n"
                   f"Authorization: Bearer {token}\r\n\r\n").encode())
        buf = b""
        while b"\r\n\r\n" not in buf:
            buf += s.recv(4096)
        head, buf = buf.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101"), head

        def exactly(n):
            nonlocal buf
            while len(buf) < n:
                chunk = s.recv(65536)
                assert chunk, "the stream closed"
                buf += chunk
            out, buf = buf[:n], buf[n:]
            return out

        out = []
        while not out or len(out) < 2 or not until(out[-1]):
            b0, b1 = exactly(2)
            n = b1 & 0x7F
            if n == 126:
                n = int.from_bytes(exactly(2), "big")
            elif n == 127:
                n = int.from_bytes(exactly(8), "big")
            payload = exactly(n)
            if b0 & 0x0F == 1:
                out.append(json.loads(payload))
                if len(out) == 2 and then:
                    then()
        return out
    finally:
        s.close()


def test_the_stream_tells_schedules_after_the_state_and_each_change(gateway):
    def disable():
        assert gateway.post("/api/v1/schedules/mood", {"enabled": False}, token=O)[0] == 200

    messages = websocket_messages(gateway, lambda m: m["type"] == "schedule", then=disable)
    assert messages[0]["type"] == "state"
    assert messages[1]["type"] == "schedules"
    assert [s["name"] for s in messages[1]["schedules"]] == ["hall", "sprinkler", "mood"]
    assert [s["name"] for s in messages[1]["scenes"]] == ["evening"]
    changed = messages[-1]["schedule"]
    assert changed["name"] == "mood" and changed["enabled"] is False and changed["next"] == [], changed
