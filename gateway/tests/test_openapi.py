"""The OpenAPI document against the gateway's live answers.

A table of requests, each with the setup it needs and the status it must
get; every answer must be documented for its operation (its status, its
required headers, its content type, its body against the schema, with no
field the schema does not name). Every (path, method, status) of the
document is caused by some row or listed with the reason it cannot be
caused here. The document itself is checked for the shape OpenAPI 3.0
gives it: references that resolve, unique operation ids, answers keyed by
status, and schemas that are valid JSON Schema.

Rows marked `new` are answers being added: while the gateway still answers
the old way they are checked as documented and then skipped.
"""
import base64
import datetime
import http.client
import json
import re
import socket
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

import jsonschema
import pytest

from conftest import Gateway, VirtualCard, config_text, write_tokens

def no_key_twice(pairs):
    """A key written twice would leave only its last value, unseen."""
    keys = [k for k, _ in pairs]
    twice = sorted({k for k in keys if keys.count(k) > 1})
    assert not twice, f"openapi.json has keys written twice: {twice}"
    return dict(pairs)


DOCUMENT = json.loads((Path(__file__).resolve().parents[1] / "http" / "openapi.json").read_text(),
                      object_pairs_hook=no_key_twice)

TOKENS = {"reader": ("read", "r" * 20), "operator": ("operate", "o" * 20), "admin": ("admin", "a" * 20)}
R, O, A = (TOKENS[n][1] for n in ("reader", "operator", "admin"))

# Relays offered their own way, and timed: a momentary one with its own
# pulse, a hidden one, one with a maximum on-time.
DOORS = """
[cards.doors]
port = "bench"
address = 5
interlocks = [[6, 7, 8]]
max_on_ms = {{ 3 = 60000 }}

[cards.doors.relays.1]
name = "gate"
kind = "momentary"
pulse_ms = 60000
confirm = true

[cards.doors.relays.2]
hidden = true
"""

# A port whose device is not there: commands get 503 offline.
GHOST = """
[ports.ghost]
path = "{folder}/no-such-device"

[cards.lost]
port = "ghost"
address = 4
"""


def nullable_to_json_schema(node):
    """OpenAPI 3.0's `nullable` as JSON Schema says it: null among the types
    (and the enum)."""
    if isinstance(node, list):
        return [nullable_to_json_schema(n) for n in node]
    if not isinstance(node, dict):
        return node
    out = {k: nullable_to_json_schema(v) for k, v in node.items() if k != "nullable"}
    if node.get("nullable") is True:
        out["type"] = [node["type"], "null"]
        if "enum" in out:
            out["enum"] = out["enum"] + [None]
    return out


SCHEMA_DOCUMENT = nullable_to_json_schema(DOCUMENT)
RESOLVER = jsonschema.RefResolver.from_schema(SCHEMA_DOCUMENT)
FORMATS = jsonschema.FormatChecker()


@FORMATS.checks("date-time", raises=ValueError)
def is_date_time(text):
    if not isinstance(text, str):
        return True
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).tzinfo is not None


def resolve(node):
    while isinstance(node, dict) and "$ref" in node:
        node = RESOLVER.resolve(node["$ref"])[1]
    return node


def property_names(schema, seen=None):
    """Every property name that a schema or its parts name, followed through
    $ref, allOf/oneOf/anyOf, items and properties."""
    seen = set() if seen is None else seen
    if not isinstance(schema, dict) or id(schema) in seen:
        return set()
    seen.add(id(schema))
    schema = resolve(schema)
    names = set(schema.get("properties", {}))
    parts = list(schema.get("properties", {}).values())
    parts += [p for key in ("allOf", "oneOf", "anyOf") for p in schema.get(key, [])]
    parts += [schema[key] for key in ("items", "additionalProperties") if isinstance(schema.get(key), dict)]
    for part in parts:
        names |= property_names(part, seen)
    return names


def undocumented_fields(value, names, where="body"):
    if isinstance(value, dict):
        for key, v in value.items():
            if key not in names:
                yield f"{where}.{key}"
            yield from undocumented_fields(v, names, f"{where}.{key}")
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from undocumented_fields(v, names, f"{where}[{i}]")


def operations():
    return [(path, method) for path, item in DOCUMENT["paths"].items() for method in item]


def operation_of(path):
    """The documented path template that a concrete path matches."""
    path = path.split("?")[0]
    for template in DOCUMENT["paths"]:
        if re.fullmatch(re.sub(r"\{[^/]+\}", "[^/]+", template), path):
            return template
    return None


# --- talking to the gateway -------------------------------------------------

@dataclass
class Answer:
    status: int
    headers: http.client.HTTPMessage
    body: bytes

    def json(self):
        return json.loads(self.body) if self.body else None


def exchange(port, data, method):
    """Sends a whole request as it is; the answer (a 101's body is not read)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(data)
        response = http.client.HTTPResponse(sock, method=method)
        response.begin()
        body = b"" if response.status == 101 else response.read()
        return Answer(response.status, response.msg, body)


def request_bytes(port, method, path, body=None, headers=None):
    h = {"Host": f"127.0.0.1:{port}", "Connection": "close", **(headers or {})}
    data = body if isinstance(body, bytes) else b"" if body is None else json.dumps(body).encode()
    if data and "Content-Length" not in h and "Transfer-Encoding" not in h:
        h["Content-Length"] = str(len(data))
    lines = [f"{method} {path} HTTP/1.1"] + [f"{k}: {v}" for k, v in h.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + data


def call(gw, method, path, body=None, token=None, headers=None):
    h = dict(headers or {})
    if token:
        h["Authorization"] = f"Bearer {token}"
    return exchange(gw.port, request_bytes(gw.port, method, path, body, h), method)


# --- setups: gateways started once for the rows that need them -------------

class Setup:
    def __init__(self, folder, admin, top="", extra="", extra_card=""):
        self.folder = folder
        self.card = VirtualCard(folder / "card")
        tokens = ""
        if admin:
            tokens = f'tokens = "{write_tokens(folder, TOKENS)}"'
        self.admin = admin
        self.gw = Gateway(folder, config_text(folder, extra_port="queue = 8", extra_card=extra_card,
                                                  top=f"{top}\n{tokens}") +
                          extra.format(folder=folder) + SCENES)
        try:
            self.gw.start(wait_online=())
            self.port = self.gw.port
            self.wait_until(lambda s: self.gw.port_state(s, "bench")["online"])
        except BaseException:
            self.stop()
            raise

    def state(self):
        deadline = time.monotonic() + 30
        while True:
            answer = call(self, "GET", "/api/v1/state", token=self.admin)
            if answer.status != 503 or time.monotonic() > deadline:  # busy: the last row's connections
                break
            time.sleep(0.05)
        assert answer.status == 200, answer
        return answer.json()

    def wait_until(self, predicate, timeout=30):
        deadline = time.monotonic() + timeout
        while not predicate(self.state()):
            assert time.monotonic() < deadline, f"never came: {self.state()}"
            time.sleep(0.05)

    def settle(self):
        """Back to the start for the next row: nothing queued, nothing
        latched."""
        for p in self.state()["ports"]:
            if p["queue"] > 0:
                call(self, "POST", f"/api/v1/ports/{p['name']}/estop", token=self.admin)
            if p["latched"] or p["queue"] > 0:
                assert call(self, "POST", f"/api/v1/ports/{p['name']}/rearm", token=self.admin).status == 200
        self.wait_until(lambda s: all(p["queue"] == 0 and not p["latched"] for p in s["ports"]))

    def stop(self):
        try:
            self.gw.stop()
        finally:
            self.card.stop()


# A scene and two schedules in every setup: points, so that none switches
# anything while the rows run.
SCENES = """
[site]
timezone = "UTC"

[scenes.evening]
relays = { "lights/3" = "off", "lights/4" = "on" }

[schedules.sprinkler]
relay = "pumps/1"
at = "06:00"
pulse_ms = 600000

[schedules.mood]
scene = "evening"
at = "21:00"
enabled = false
"""

SETUPS = {
    "open": {},
    "secured": {"admin": A},
    "ghost": {"extra": GHOST},
    "busy": {"top": "max_connections = 2"},
    # A relay of an interlock group waits 5 s after the others went off:
    # what is queued behind it stays queued until a stop.
    "slow": {"extra_card": "interlock_wait_ms = 5000"},
    "timed": {"extra": DOORS},
}


@pytest.fixture(scope="module")
def setups(tmp_path_factory):
    started = {}

    def get(name):
        if name not in started:
            args = {"admin": None, **SETUPS[name]}
            started[name] = Setup(tmp_path_factory.mktemp(name), **args)
        return started[name]

    yield get
    # Every one is stopped; the first that did not end cleanly fails.
    failures = []
    for s in started.values():
        try:
            s.stop()
        except AssertionError as e:
            failures.append(e)
    if failures:
        raise failures[0]


# --- ways to cause an answer ------------------------------------------------

def held_connections(count):
    """Holds up to `count` connections that the gateway has answered and
    keeps open (fewer if a limit per client is lower), then the row's
    request: over the limit, it gets 503 busy."""
    def send(setup, row):
        held = []
        try:
            deadline = time.monotonic() + 30
            while len(held) < count:
                sock = socket.create_connection(("127.0.0.1", setup.port), timeout=30)
                sock.sendall(request_bytes(setup.port, "GET", "/api/v1/whoami", headers={"Connection": "keep-alive"}))
                response = http.client.HTTPResponse(sock, method="GET")
                response.begin()
                response.read()
                if response.status == 200:
                    held.append(sock)
                    continue
                sock.close()
                if held:  # a limit is reached already
                    break
                # The last row's connections are not all closed yet.
                assert time.monotonic() < deadline, "the gateway stayed busy"
                time.sleep(0.05)
            return plain(setup, row)
        finally:
            for sock in held:
                sock.close()
    return send


def plain(setup, row):
    if row.raw is not None:
        return exchange(setup.port, row.raw(setup.port), row.method)
    return call(setup, row.method, row.path, row.body, row.token, row.headers)


def after_a_full_queue(setup, row):
    """Eight packets queued on the bench port (its queue holds eight), then
    the row's request until the queue refuses it."""
    assert call(setup, "POST", "/api/v1/cards/pumps/relays",
                {"relays": {str(n): "on" for n in range(1, 9)}, "wait": False}).status == 202
    for _ in range(20):
        answer = plain(setup, row)
        if answer.status != 202:
            return answer
    return answer


def cancelled_by_a_stop(setup, row):
    """The row's request waits behind a relay's interlock dead time when the
    port is stopped."""
    assert call(setup, "POST", "/api/v1/cards/lights/relays/5", {"state": "on", "wait": False}).status == 202
    setup.wait_until(lambda s: setup.gw.port_state(s, "bench")["queue"] == 1)
    answers = []
    waiting = threading.Thread(target=lambda: answers.append(plain(setup, row)))
    waiting.start()
    try:
        setup.wait_until(lambda s: setup.gw.port_state(s, "bench")["queue"] > 1 or answers)
    finally:
        call(setup, "POST", "/api/v1/ports/bench/estop")
        waiting.join(timeout=60)
    return answers[0]


def timed_first(setup, row):
    """A pulse under way and a relay on under its maximum on-time."""
    assert call(setup, "POST", "/api/v1/cards/doors/relays/1", {"pulse_ms": 60000}).status == 200
    assert call(setup, "POST", "/api/v1/cards/doors/relays/3", {"state": "on"}).status == 200
    return plain(setup, row)


def latched_first(setup, row):
    assert call(setup, "POST", "/api/v1/ports/bench/estop").status == 200
    return plain(setup, row)


# --- the table ---------------------------------------------------------------

@dataclass
class Row:
    name: str
    setup: str
    method: str
    path: str
    status: int
    body: object = None
    token: Optional[str] = None
    headers: dict = field(default_factory=dict)
    raw: Optional[Callable] = None  # port -> the whole request's bytes
    send: Callable = plain
    new: bool = False  # an answer being added; skipped while the gateway answers the old way
    error: Optional[str] = None  # the error word, where it tells rows apart
    operation_method: Optional[str] = None  # a wrong method's answer is its route's
    # Whether the document's request schema takes the body; by default a
    # JSON body is valid where the gateway takes it and invalid where it
    # answers 400.
    valid_request: Optional[bool] = None

    @property
    def operation(self):
        return operation_of(self.path), (self.operation_method or self.method).lower()


RELAY = "/api/v1/cards/lights/relays/3"
SCENE = "/api/v1/scenes/evening"
SCHEDULE = "/api/v1/schedules/sprinkler"
RELAYS = "/api/v1/cards/lights/relays"
COMMAND = "/api/v1/ports/bench/command"
CLEAR_3 = {"address": 1, "command": 0x43, "parameter": 0x33}
WEBSOCKET = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
             "Sec-WebSocket-Key": base64.b64encode(b"orvane-openapi-k").decode()}

# A request each operation answers with success, as (concrete path, body, headers).
SAMPLE = {
    ("/api/v1/state", "get"): ("/api/v1/state", None, {}),
    ("/api/v1/cards/{card}/relays/{n}", "post"): (RELAY, {"state": "off"}, {}),
    ("/api/v1/cards/{card}/relays", "post"): (RELAYS, {"state": "off"}, {}),
    ("/api/v1/ports/{port}/estop", "post"): ("/api/v1/ports/bench/estop", None, {}),
    ("/api/v1/ports/{port}/rearm", "post"): ("/api/v1/ports/bench/rearm", None, {}),
    ("/api/v1/estop", "post"): ("/api/v1/estop", None, {}),
    ("/api/v1/ports/{port}/command", "post"): (COMMAND, CLEAR_3, {}),
    ("/api/v1/events", "get"): ("/api/v1/events?after=0&limit=5", None, {}),
    ("/api/v1/schedules", "get"): ("/api/v1/schedules", None, {}),
    ("/api/v1/schedules/{name}", "post"): (SCHEDULE, {"enabled": True}, {}),
    ("/api/v1/scenes", "get"): ("/api/v1/scenes", None, {}),
    ("/api/v1/scenes/{name}", "post"): (SCENE, {}, {}),
    ("/api/v1/whoami", "get"): ("/api/v1/whoami", None, {}),
    ("/api/v1/stream", "get"): ("/api/v1/stream", None, WEBSOCKET),
    ("/metrics", "get"): ("/metrics", None, {}),
    ("/api/v1/openapi.json", "get"): ("/api/v1/openapi.json", None, {}),
}


def sample_rows():
    """What every route answers, the same way for each."""
    rows = []
    for (template, method), (path, body, headers) in SAMPLE.items():
        m = method.upper()
        status = 101 if template == "/api/v1/stream" else 200
        rows.append(Row(f"{m} {template}", "open", m, path, status, body, headers=headers))
        rows.append(Row(f"{m} {template}: the other method", "open", "GET" if m == "POST" else "POST", path, 405,
                        operation_method=m))
        rows.append(Row(f"{m} {template}: over the connection limit", "busy", m, path, 503, body, headers=headers,
                        send=held_connections(2), error="busy"))
        rows.append(Row(f"{m} {template}: body over 64 KiB", "open", m, path, 413, b"x" * (70 * 1024)))
        rows.append(Row(f"{m} {template}: header over 8 KiB", "open", m, path, 431, body,
                        headers={**headers, "X-Filler": "x" * 9000}))
        rows.append(Row(f"{m} {template}: not HTTP", "open", m, path, 400,
                        raw=lambda port, m=m, path=path: request_bytes(port, m, path, headers={"Content-Length": "x"}),
                        error="bad request"))
        rows.append(Row(f"{m} {template}: another Host", "open", m, path, 421, body,
                        raw=lambda port, m=m, path=path, body=body, headers=headers: request_bytes(
                            port, m, path, body, {**headers, "Host": "elsewhere.example"}), new=True))
        rows.append(Row(f"{m} {template}: a Transfer-Encoding not chunked", "open", m, path, 501,
                        raw=lambda port, m=m, path=path: request_bytes(
                            port, m, path, b"{}", {"Transfer-Encoding": "gzip"}), new=True))
        if template not in ("/api/v1/openapi.json", "/api/v1/whoami"):
            rows.append(Row(f"{m} {template}: no token", "secured", m, path, 401, body, headers=headers))
        if m == "POST":
            rows.append(Row(f"{m} {template}: sent by another site", "open", m, path, 403, body,
                            headers={"Sec-Fetch-Site": "cross-site"}, new=True, error="cross-origin"))
            rows.append(Row(f"{m} {template}: from a foreign Origin", "open", m, path, 403, body,
                            headers={"Origin": "http://elsewhere.example"}, new=True, error="cross-origin"))
            needs = A if template == "/api/v1/ports/{port}/command" else O
            too_low = R if needs == O else O
            rows.append(Row(f"{m} {template}: scope too low", "secured", m, path, 403, body, token=too_low,
                            error="forbidden"))
            rows.append(Row(f"{m} {template}: with a token", "secured", m, path, 200, body, token=needs))
    return rows


ROWS = sample_rows() + [
    # Reading.
    Row("state with a token", "secured", "GET", "/api/v1/state", 200, token=R),
    Row("state with relays timed and offered their own way", "timed", "GET", "/api/v1/state", 200,
        send=timed_first),
    Row("the newest events", "open", "GET", "/api/v1/events?tail=3", 200),
    Row("events: limit 0", "open", "GET", "/api/v1/events?limit=0", 400, error="bad value"),
    Row("events: tail with after", "open", "GET", "/api/v1/events?tail=3&after=1", 400, error="bad value"),
    Row("events: a wrong token", "secured", "GET", "/api/v1/events", 401, token="w" * 20),
    Row("whoami: no token while there are tokens", "secured", "GET", "/api/v1/whoami", 200),
    Row("whoami: a token", "secured", "GET", "/api/v1/whoami", 200, token=O),
    Row("whoami: a wrong token", "secured", "GET", "/api/v1/whoami", 401, token="w" * 20),
    Row("metrics with a token", "secured", "GET", "/metrics", 200, token=R),
    Row("stream without an upgrade", "open", "GET", "/api/v1/stream", 426),
    Row("stream from a foreign page", "open", "GET", "/api/v1/stream", 403,
        headers={**WEBSOCKET, "Origin": "http://elsewhere.example"}, error="forbidden"),
    Row("stream with the token as a subprotocol", "secured", "GET", "/api/v1/stream", 101,
        headers={**WEBSOCKET, "Sec-WebSocket-Protocol": f"orvane, orvane.bearer.{R.encode().hex()}"}),
    Row("no such route", "open", "GET", "/api/v1/nothing", 404),
    # Commands.
    Row("relay on", "open", "POST", RELAY, 200, {"state": "on"}),
    Row("a named relay pulsed", "open", "POST", "/api/v1/cards/lights/relays/1", 200, {"pulse_ms": 50}),
    Row("relay queued", "open", "POST", RELAY, 202, {"state": "toggle", "wait": False}),
    Row("a relay by its name", "open", "POST", "/api/v1/cards/lights/relays/hall", 200, {"state": "off"}),
    Row("relays by number and name", "open", "POST", RELAYS, 200, {"relays": [3, "porch"], "state": "off"}),
    Row("relays by name as keys", "open", "POST", RELAYS, 200, {"relays": {"porch": "off", "4": "off"}}),
    Row("relay: an unknown name", "open", "POST", "/api/v1/cards/lights/relays/attic", 404, {"state": "on"}),
    Row("relay: a pulse of its own length where it has none", "open", "POST", RELAY, 400, {"pulse": True},
        error="bad value", valid_request=True),
    Row("relay: pulse false", "open", "POST", RELAY, 400, {"pulse": False}, error="bad value"),
    Row("relays: an unknown name", "open", "POST", RELAYS, 400, {"relays": ["attic"], "state": "on"},
        error="bad value", valid_request=True),
    Row("relays: a list without state", "open", "POST", RELAYS, 400, {"relays": [3]}, error="bad value"),
    Row("relays queued", "open", "POST", RELAYS, 202, {"relays": {"3": "on", "4": "off"}, "wait": False}),
    Row("command queued", "open", "POST", COMMAND, 202, {**CLEAR_3, "wait": False}),
    Row("relay: bad JSON", "open", "POST", RELAY, 400, b"{state", error="bad json"),
    Row("relay: a key twice", "open", "POST", RELAY, 400, b'{"state": "on", "state": "off"}', new=True,
        error="bad json"),
    Row("relay: pulse of 0 ms", "open", "POST", RELAY, 400, {"pulse_ms": 0}, error="bad value"),
    Row("relays: relay 9", "open", "POST", RELAYS, 400, {"relays": {"9": "on"}}, error="bad value",
        valid_request=True),  # OpenAPI 3.0 cannot bound a key's name (its description does)
    Row("relays: two of an interlock group on", "open", "POST", RELAYS, 400, {"relays": {"5": "on", "6": "on"}},
        error="bad value", valid_request=True),  # the configuration decides, not the schema
    Row("command: a byte over 255", "open", "POST", COMMAND, 400, {**CLEAR_3, "parameter": 256}, error="bad value"),
    Row("relay: no such card", "open", "POST", "/api/v1/cards/nothing/relays/1", 404, {"state": "on"}),
    Row("relay: relay 9", "open", "POST", "/api/v1/cards/lights/relays/9", 404, {"state": "on"}),
    Row("relays: no such card", "open", "POST", "/api/v1/cards/nothing/relays", 404, {"state": "off"}),
    Row("estop: no such port", "open", "POST", "/api/v1/ports/nothing/estop", 404),
    Row("rearm: no such port", "open", "POST", "/api/v1/ports/nothing/rearm", 404),
    Row("command: no such port", "open", "POST", "/api/v1/ports/nothing/command", 404, CLEAR_3),
    Row("relay: latched", "open", "POST", RELAY, 409, {"state": "on"}, send=latched_first, error="latched"),
    Row("relays: latched", "open", "POST", RELAYS, 409, {"relays": {"3": "toggle"}}, send=latched_first,
        error="latched"),
    Row("command: latched", "open", "POST", COMMAND, 409, CLEAR_3, send=latched_first, error="latched"),
    Row("relay: cancelled by a stop", "slow", "POST", RELAY, 409, {"state": "on"}, send=cancelled_by_a_stop,
        error="cancelled"),
    Row("relays: cancelled by a stop", "slow", "POST", RELAYS, 409, {"relays": {"3": "on"}}, send=cancelled_by_a_stop,
        error="cancelled"),
    Row("command: cancelled by a stop", "slow", "POST", COMMAND, 409, CLEAR_3, send=cancelled_by_a_stop,
        error="cancelled"),
    Row("relay: queue full", "open", "POST", RELAY, 429, {"state": "toggle", "wait": False},
        send=after_a_full_queue),
    Row("relays: queue full", "open", "POST", RELAYS, 429, {"relays": {"3": "toggle"}, "wait": False},
        send=after_a_full_queue),
    Row("command: queue full", "open", "POST", COMMAND, 429, {**CLEAR_3, "wait": False}, send=after_a_full_queue),
    Row("relay: port offline", "ghost", "POST", "/api/v1/cards/lost/relays/1", 503, {"state": "on"},
        error="offline"),
    Row("relays: port offline", "ghost", "POST", "/api/v1/cards/lost/relays", 503, {"state": "off"},
        error="offline"),
    Row("command: port offline", "ghost", "POST", "/api/v1/ports/ghost/command", 503, CLEAR_3, error="offline"),
    Row("estop: port offline", "ghost", "POST", "/api/v1/ports/ghost/estop", 503, error="offline"),
    Row("estop of every port, one offline", "ghost", "POST", "/api/v1/estop", 503, error="unavailable"),
    Row("rearm after a stop", "open", "POST", "/api/v1/ports/bench/rearm", 200, send=latched_first),
    # Schedules and scenes.
    Row("schedule disabled", "open", "POST", "/api/v1/schedules/mood", 200, {"enabled": False}),
    Row("schedule: enabled as text", "open", "POST", SCHEDULE, 400, {"enabled": "no"}, error="bad value"),
    Row("schedule: no such schedule", "open", "POST", "/api/v1/schedules/porch", 404, {"enabled": True}),
    Row("scene without a body", "open", "POST", SCENE, 200, b""),
    Row("scene queued", "open", "POST", SCENE, 202, {"wait": False}),
    Row("scene: another key", "open", "POST", SCENE, 400, {"now": True}, error="bad value"),
    Row("scene: no such scene", "open", "POST", "/api/v1/scenes/morning", 404, {}),
    Row("scene: latched", "open", "POST", SCENE, 409, {}, send=latched_first, error="latched"),
    Row("scene: queue full", "open", "POST", SCENE, 429, {"wait": False}, send=after_a_full_queue),
]

# Documented answers that no row causes, and why.
NOT_CAUSABLE = {
    ("/api/v1/cards/{card}/relays/{n}", "post", "500"): "needs a state database that fails to write",
    ("/api/v1/cards/{card}/relays", "post", "500"): "needs a state database that fails to write",
    ("/api/v1/ports/{port}/estop", "post", "500"): "needs a state database that fails to write",
    ("/api/v1/ports/{port}/command", "post", "500"): "needs a state database that fails to write",
    ("/api/v1/events", "get", "500"): "needs a state database that cannot be read",
    ("/api/v1/scenes/{name}", "post", "500"): "needs a state database that fails to write",
}


# --- the checks --------------------------------------------------------------

def check_against_document(row, answer):
    """The answer as the document says its operation answers; the reasons it
    does not."""
    template, method = row.operation
    if template is None:
        documented = resolve({"$ref": "#/components/responses/NotFound"})
    else:
        responses = DOCUMENT["paths"][template][method]["responses"]
        if str(answer.status) not in responses:
            return [f"{answer.status} is not documented for {method.upper()} {template}: {answer.body[:300]!r}"]
        documented = resolve(responses[str(answer.status)])
    faults = []
    for name, h in documented.get("headers", {}).items():
        h = resolve(h)
        value = answer.headers.get(name)
        if value is None:
            if h.get("required"):
                faults.append(f"no {name} header")
            continue
        schema = resolve(h.get("schema", {}))
        try:
            typed = int(value) if schema.get("type") == "integer" else value
        except ValueError:
            typed = value
        faults += [f"header {name}: {e.message}" for e in
                   jsonschema.Draft4Validator(schema, resolver=RESOLVER).iter_errors(typed)]
    content = documented.get("content")
    if not content:
        if answer.body:
            faults.append(f"a body where none is documented: {answer.body[:200]!r}")
        return faults
    media = answer.headers.get("Content-Type", "").split(";")[0].strip()
    if media not in content:
        return faults + [f"Content-Type {media!r}, documented: {sorted(content)}"]
    if media != "application/json":
        return faults
    schema = nullable_to_json_schema(content[media]["schema"])
    body = answer.json()
    validator = jsonschema.Draft4Validator(schema, resolver=RESOLVER, format_checker=FORMATS)
    faults += [f"{'/'.join(map(str, e.absolute_path)) or 'body'}: {e.message}" for e in validator.iter_errors(body)]
    if template != "/api/v1/openapi.json":
        faults += [f"{f} is not documented" for f in undocumented_fields(body, property_names(schema))]
    return faults


def request_schema(row):
    template, method = row.operation
    body = DOCUMENT["paths"].get(template, {}).get(method, {}).get("requestBody")
    return body and nullable_to_json_schema(body["content"]["application/json"]["schema"])


@pytest.mark.parametrize("row", [r for r in ROWS if isinstance(r.body, dict) and request_schema(r)],
                         ids=lambda r: r.name)
def test_request_schemas_take_what_the_gateway_takes(row):
    expected = row.valid_request
    if expected is None:
        expected = row.status != 400
    errors = list(jsonschema.Draft4Validator(request_schema(row), resolver=RESOLVER).iter_errors(row.body))
    assert (not errors) == expected, [e.message for e in errors] or "the schema takes it"


@pytest.mark.parametrize("row", ROWS, ids=[r.name for r in ROWS])
def test_live_answer_is_documented(row, setups):
    setup = setups(row.setup)
    setup.settle()
    answer = row.send(setup, row)
    faults = check_against_document(row, answer)
    assert not faults, f"{row.method} {row.path} answered {answer.status}: {faults}"
    if row.new and answer.status != row.status:
        pytest.skip(f"the gateway answers {answer.status} here as yet")
    assert answer.status == row.status, answer.body[:300]
    if row.error is not None:
        assert answer.json()["error"] == row.error
    if row.error == "busy":
        assert int(answer.headers["Retry-After"]) >= 1


def test_every_documented_answer_is_caused_by_a_row():
    documented = {(path, method, status) for path, method in operations()
                  for status in DOCUMENT["paths"][path][method]["responses"]}
    caused = {(*r.operation, str(r.status)) for r in ROWS if r.operation[0] is not None}
    assert not caused - documented, f"rows expect answers the document does not list: {caused - documented}"
    missing = documented - caused - set(NOT_CAUSABLE)
    assert not missing, f"documented answers that no row causes: {missing}"
    assert not set(NOT_CAUSABLE) & caused, "listed as not causable, yet a row causes it"
    assert set(NOT_CAUSABLE) <= documented


def all_refs(node):
    if isinstance(node, dict):
        if "$ref" in node:
            yield node["$ref"]
        for v in node.values():
            yield from all_refs(v)
    elif isinstance(node, list):
        for v in node:
            yield from all_refs(v)


def all_schemas(node):
    """Every schema object the document holds, wherever it stands."""
    if isinstance(node, dict):
        if isinstance(node.get("schema"), dict):
            yield node["schema"]
        for v in node.values():
            yield from all_schemas(v)
    elif isinstance(node, list):
        for v in node:
            yield from all_schemas(v)


def test_the_document_is_valid_openapi_3_0():
    assert DOCUMENT["openapi"].startswith("3.0.")
    assert {"title", "version"} <= DOCUMENT["info"].keys()
    for template, method in operations():
        assert template.startswith("/"), template
        op = DOCUMENT["paths"][template][method]
        assert op["responses"], (template, method)
        for status, answer in op["responses"].items():
            assert re.fullmatch(r"[1-5]\d\d", status), (template, method, status)
            assert "$ref" in answer or "description" in answer, (template, method, status)
        for parameter in op.get("parameters", []):
            parameter = resolve(parameter)
            assert {"name", "in", "schema"} <= parameter.keys(), parameter
            assert parameter["in"] in ("path", "query", "header", "cookie"), parameter
    for schema in all_schemas(DOCUMENT):
        if "$ref" not in schema:
            jsonschema.Draft4Validator.check_schema(nullable_to_json_schema(schema))
    for ref in all_refs(DOCUMENT):
        assert ref.startswith("#/"), ref
        assert resolve({"$ref": ref}) is not None, ref
    ids = [DOCUMENT["paths"][p][m]["operationId"] for p, m in operations()]
    assert len(ids) == len(set(ids)), ids
    # 3.0 writes "nullable": no 3.1 type lists mixed in.
    assert '"null"' not in json.dumps(DOCUMENT)
    for name, schema in DOCUMENT["components"]["schemas"].items():
        jsonschema.Draft4Validator.check_schema(nullable_to_json_schema(schema))


def test_the_gateway_serves_this_document(setups):
    setup = setups("secured")
    answer = call(setup, "GET", "/api/v1/openapi.json")  # no token needed
    assert answer.status == 200
    assert answer.json() == DOCUMENT
