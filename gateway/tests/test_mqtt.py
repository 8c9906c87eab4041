"""orvaned on MQTT against a real broker (mosquitto started by the test):
Home Assistant discovery as Home Assistant reads it, commands from the
topics to the far end, retained commands ignored, the broker lost and back,
the last will, two gateways under one broker, passwords and TLS."""
import json
import os
import signal
import subprocess

import jinja2
import pytest

from conftest import VirtualCard, config_text, relay
from mqtt_fixtures import Broker, Client, mqtt_table
from test_store_faults import metric, write_lock

BASE = "orvane/lab"


@pytest.fixture
def broker(tmp_path):
    b = Broker(tmp_path).start()
    yield b
    b.stop()


@pytest.fixture
def watcher(broker):
    """Subscribed to everything before the gateway starts."""
    c = Client(broker)
    yield c
    c.stop()


def lab_config(folder, broker, name="lab", mqtt_extra="", **kw):
    return config_text(folder, top=f'name = "{name}"\n' + mqtt_table(broker, mqtt_extra), **kw)


def start_lab(make_gateway, tmp_path, broker, watcher, **kw):
    gw = make_gateway(lab_config(tmp_path, broker, **kw)).start()
    watcher.wait_for(f"{BASE}/status", "online")
    return gw


def late_client(broker, **kw):
    """A client that subscribes now, so it sees only what is retained."""
    return Client(broker, **kw)


def ha_available(config, retained):
    """Whether Home Assistant shows the entity available, as it reads
    `availability` (a value_template renders the payload first)."""
    results = []
    for a in config["availability"]:
        value = retained.get(a["topic"])
        if value is None:
            return False
        if "value_template" in a:
            value = jinja2.Template(a["value_template"]).render(value=value)
        results.append(value == a.get("payload_available", "online"))
    return all(results) if config.get("availability_mode") == "all" else any(results)


def test_discovery_as_home_assistant_reads_it(card, make_gateway, tmp_path, broker, watcher):
    node = "homeassistant/{}/orvaned-lab/{}/config"
    expected = {node.format("switch", f"{c}_{n}") for c in ("lights", "pumps") for n in range(1, 9)}
    expected |= {node.format("button", "bench_estop"), node.format("button", "bench_rearm"),
                 node.format("sensor", "bench_status")}
    start_lab(make_gateway, tmp_path, broker, watcher)
    watcher.wait_for_all(expected)  # announced after "online": all of them, then what the broker keeps
    ha = late_client(broker, topics=("homeassistant/#", "orvane/#"))
    retained = ha.retained()
    configs = {t: json.loads(p) for t, p in retained.items() if t.startswith("homeassistant/")}
    assert set(configs) == expected
    assert len({c["unique_id"] for c in configs.values()}) == len(configs)

    porch = configs[node.format("switch", "lights_1")]
    assert {k: porch[k] for k in ("name", "unique_id", "command_topic", "state_topic", "payload_on", "payload_off")} == {
        "name": "porch", "unique_id": "orvaned-lab/lights/1", "command_topic": f"{BASE}/lights/1/set",
        "state_topic": f"{BASE}/lights/1/state", "payload_on": "ON", "payload_off": "OFF"}
    assert porch["retain"] is False
    assert configs[node.format("switch", "pumps_3")]["name"] == "Relay 3"
    button = configs[node.format("button", "bench_estop")]
    gateway_device = button["device"]
    assert porch["device"]["name"] == "lights" and "address 1" in porch["device"]["model"]
    assert porch["device"]["via_device"] == gateway_device["identifiers"][0]
    assert configs[node.format("switch", "pumps_1")]["device"]["identifiers"] != porch["device"]["identifiers"]
    assert button["command_topic"] == f"{BASE}/bench/estop"
    sensor = configs[node.format("sensor", "bench_status")]
    assert sensor["state_topic"] == f"{BASE}/bench/status" and set(sensor["options"]) == {"online", "offline",
                                                                                          "latched"}

    # States are retained; unknown is None (Home Assistant's unknown), never OFF.
    assert retained[f"{BASE}/lights/1/state"] == "None"
    assert retained[f"{BASE}/bench/status"] == "online"
    # Availability: the gateway and the port; a latched port stays available.
    for port_status, gateway_status, available in [("online", "online", True), ("latched", "online", True),
                                                   ("offline", "online", False), ("online", "offline", False)]:
        now = {**retained, f"{BASE}/bench/status": port_status, f"{BASE}/status": gateway_status}
        assert ha_available(porch, now) == available, (port_status, gateway_status)
        assert ha_available(button, now) == (gateway_status == "online")
        assert ha_available(sensor, now) == (gateway_status == "online")

    # Home Assistant restarts: every configuration comes again.
    ha.drain()
    ha.publish("homeassistant/status", "online")
    ha.wait_for_all(expected)
    ha.stop()


# (topic under the base, payload, commands at the far end, state topics and payloads that follow)
COMMANDS = [
    ("lights/1/set", "ON", [relay(1, "S", 1)], [("lights/1/state", "ON")]),
    ("lights/1/set", "TOGGLE", [relay(1, "T", 1)], [("lights/1/state", "OFF")]),
    ("lights/3/set", "TOGGLE", [relay(1, "T", 3)], [("lights/3/state", "None")]),  # toggle of an unknown relay
    ("lights/2/pulse", "300", [relay(1, "S", 2), relay(1, "C", 2)], [("lights/2/state", "ON"),
                                                                     ("lights/2/state", "OFF")]),
    ("pumps/4/set", "ON", [relay(2, "S", 4)], [("pumps/4/state", "ON")]),
    ("bench/estop", "", [(0, "E", 0)], [("bench/status", "latched"), ("pumps/4/state", "None")]),
    ("lights/1/set", "OFF", [relay(1, "C", 1)], [("lights/1/state", "OFF")]),  # off passes the latch
]

# (topic under the base, payload, the error's code word, what the log and the
# error's detail say); nothing reaches the far end.
REFUSED = [
    ("lights/1/set", "ON", "latched", f"latched by an emergency stop; only off commands pass until it is re-armed "
                                      f"(publish on {BASE}/bench/rearm)"),
    ("lights/1/set", "BLINK", "bad_payload", "set takes ON, OFF or TOGGLE"),
    ("lights/1/pulse", "0", "bad_payload", "a pulse is a whole number"),
    ("lights/1/pulse", "soon", "bad_payload", "relay 1 of card lights has no pulse_ms of its own"),
    ("lights/9/set", "OFF", "unknown_relay", "no relay 9"),
    ("garage/1/set", "OFF", "unknown_card", 'no card named "garage"'),
    ("garage/estop", "x", "unknown_port", 'no port named "garage"'),
    ("garage/rearm", "", "unknown_port", 'no port named "garage"'),
]


def test_commands_reach_the_far_end_and_states_come_back_retained(card, make_gateway, tmp_path, broker, watcher):
    gw = start_lab(make_gateway, tmp_path, broker, watcher)
    for topic, payload, sent, states in COMMANDS:
        watcher.publish(f"{BASE}/{topic}", payload)
        card.expect(*sent)
        for state_topic, state in states:
            watcher.wait_for(f"{BASE}/{state_topic}", state)
    rows = [r for r in gw.events() if r["who"] == "mqtt:orvaned-lab"]
    assert [r["what"] for r in rows] == [
        "card lights relay 1 on", "card lights relay 1 toggle", "card lights relay 3 toggle",
        "card lights relay 2 pulse 300 ms", "card lights relay 2 off (end of pulse)", "card pumps relay 4 on", "emergency stop", "card lights relay 1 off"]
    after = rows[-1]["id"]

    # Each refusal is logged, told on <base>/error (not retained) and in the
    # audit log, in the order they came.
    watcher.drain()
    for topic, payload, code, said in REFUSED:
        watcher.publish(f"{BASE}/{topic}", payload)
    for topic, payload, code, said in REFUSED:
        error = json.loads(watcher.wait_for(f"{BASE}/error", retained=False))
        assert (error["topic"], error["payload"], error["error"]) == (f"{BASE}/{topic}", payload, code)
        assert said in error["detail"], error
    card.quiet(1.0)
    log = gw.log_text()
    for topic, payload, code, said in REFUSED:
        assert any(f"{BASE}/{topic}" in line and said in line for line in log.splitlines()), (topic, said, log)
    refused = gw.events(after=after)
    assert [(r["who"], r["result"], r["port"]) for r in refused] == [
        ("mqtt:orvaned-lab", "refused", "bench")] * 5 + [("mqtt:orvaned-lab", "refused", "")] * 3
    for r, (topic, payload, code, said) in zip(refused, REFUSED):
        assert r["what"] == f"{BASE}/{topic} '{payload}'" and said in r["error"], r
    # Bytes that are not UTF-8 come back replaced, and escaped in the log.
    watcher.publish(f"{BASE}/lights/1/set", b"\xffON")
    error = json.loads(watcher.wait_for(f"{BASE}/error"))
    assert (error["payload"], error["error"]) == ("\ufffdON", "bad_payload")
    gw.wait_for(lambda s: gw.events(after=after)[-1]["what"] == f"{BASE}/lights/1/set '\\xFFON'")
    assert f"{BASE}/error" not in late_client(broker, topics=(f"{BASE}/#",)).retained()

    retained = late_client(broker, topics=(f"{BASE}/#",)).retained()
    assert {t: retained[f"{BASE}/{t}"] for t in ("lights/1/state", "lights/2/state", "pumps/4/state",
                                                   "bench/status")} == {
        "lights/1/state": "OFF", "lights/2/state": "None", "pumps/4/state": "None", "bench/status": "latched"}


def test_rearm_over_mqtt(card, make_gateway, tmp_path, broker, watcher):
    gw = start_lab(make_gateway, tmp_path, broker, watcher)
    watcher.publish(f"{BASE}/bench/estop", "PRESS")
    card.expect((0, "E", 0))
    watcher.wait_for(f"{BASE}/bench/status", "latched")
    watcher.publish(f"{BASE}/lights/1/set", "ON")
    assert json.loads(watcher.wait_for(f"{BASE}/error"))["error"] == "latched"
    card.quiet(0.5)

    watcher.publish(f"{BASE}/bench/rearm", "PRESS")
    watcher.wait_for(f"{BASE}/bench/status", "online")
    assert not gw.port_state(gw.state(), "bench")["latched"]
    row = [r for r in gw.events() if r["what"] == "re-arm"][-1]
    assert (row["who"], row["port"], row["result"]) == ("mqtt:orvaned-lab", "bench", "done")
    watcher.publish(f"{BASE}/lights/1/set", "ON")
    card.expect(relay(1, "S", 1))
    # A re-arm of a port that is not latched changes nothing and is no error.
    watcher.drain()
    watcher.publish(f"{BASE}/bench/rearm", "")
    watcher.publish(f"{BASE}/lights/1/set", "BLINK")  # the next error is this one
    assert json.loads(watcher.wait_for(f"{BASE}/error"))["payload"] == "BLINK"
    assert not gw.port_state(gw.state(), "bench")["latched"]


# (payload on lights/4/set, the command at the far end): HTTP's and Home
# Assistant's words in any case, and the dashboards' true/false and 1/0.
WORDS = [("true", "S"), ("false", "C"), ("1", "S"), ("0", "C"), ("On", "S"), ("oFF", "C"), ("toggle", "T"),
         ("TRUE", "S"), ("False", "C")]


def test_payload_words_in_any_case(card, make_gateway, tmp_path, broker, watcher):
    gw = start_lab(make_gateway, tmp_path, broker, watcher)
    for payload, letter in WORDS:
        watcher.publish(f"{BASE}/lights/4/set", payload)
        card.expect(relay(1, letter, 4))
    watcher.wait_for(f"{BASE}/lights/4/state", "OFF")
    # HTTP reads its words in any case too.
    assert gw.post("/api/v1/cards/lights/relays/4", {"state": "ON"})[0] == 200
    card.expect(relay(1, "S", 4))
    assert gw.post("/api/v1/cards/lights/relays", {"relays": {"4": "Off"}})[0] == 200
    card.expect(relay(1, "C", 4))
    # The dashboards' words are MQTT's alone.
    status, _, body = gw.post("/api/v1/cards/lights/relays/4", {"state": "true"})
    assert status == 400 and body["error"] == "bad value", body
    card.quiet(0.3)


def test_a_flood_of_refusals_while_the_database_is_locked_is_bounded(card, make_gateway, tmp_path, broker, watcher):
    gw = start_lab(make_gateway, tmp_path, broker, watcher)
    held, flood = 256, 400  # the refusals the gateway holds for the database, and more
    with write_lock(tmp_path / "state.db", 5):
        for i in range(flood):
            watcher.client.publish(f"{BASE}/lights/1/set", f"bad {i}", qos=1)
        # Commands are taken in order: once this is out, the flood is in.
        watcher.publish(f"{BASE}/lights/2/set", "ON")
        card.expect(relay(1, "S", 2))
        assert metric(gw, "orvaned_store_waiting") < flood
        assert "counting, not recording" in gw.log_text()
    gw.wait_for(lambda s: s["store"] == "ok", timeout=30)
    watcher.publish(f"{BASE}/lights/1/set", "last")
    gw.wait_for(lambda s: any("'last'" in r["what"] for r in gw.events()))
    row = next(r for r in gw.events() if "'last'" in r["what"])
    assert f"(and {flood - held} refusals before it not recorded)" in row["error"], row
    assert sum(r["result"] == "refused" for r in gw.events()) == held + 1


# The relays of card lights as a configuration may offer them: a switch, a
# momentary contact (a button), a hidden one, a switch with its own pulse.
SETTINGS = """
[cards.lights.relays.1]
name = "porch"
[cards.lights.relays.2]
name = "door"
kind = "momentary"
pulse_ms = 300
[cards.lights.relays.3]
name = "safe"
hidden = true
[cards.lights.relays.4]
name = "bell"
pulse_ms = 200
"""


def with_settings(config):
    return config.replace('relays = { 1 = "porch", 2 = "hall" }\n', "").replace("[cards.pumps]",
                                                                                SETTINGS + "\n[cards.pumps]")


def test_relay_settings_in_home_assistant(card, make_gateway, tmp_path, broker, watcher):
    gw = start_lab(make_gateway, tmp_path, broker, watcher)
    node = "homeassistant/{}/orvaned-lab/{}/config"
    watcher.wait_for(node.format("switch", "lights_3"))
    gw.stop()
    page = 'public_url = "https://relays.example/lab"'
    config = lab_config(tmp_path, broker).replace('name = "lab"', f'name = "lab"\n{page}')
    gw = make_gateway(with_settings(config), name="settings").start()
    # The hidden relay's and the now momentary relay's switches are removed.
    watcher.wait_for_all([node.format("switch", "lights_3"), node.format("switch", "lights_2")])
    retained = late_client(broker, topics=("homeassistant/#",)).retained()
    assert node.format("switch", "lights_3") not in retained and node.format("button", "lights_3") not in retained
    assert node.format("switch", "lights_2") not in retained
    door = json.loads(retained[node.format("button", "lights_2")])
    assert (door["name"], door["command_topic"], door["payload_press"]) == ("door", f"{BASE}/lights/2/pulse", "PRESS")
    bell = json.loads(retained[node.format("button", "lights_4_pulse")])
    assert (bell["name"], bell["command_topic"]) == ("Pulse bell", f"{BASE}/lights/4/pulse")
    assert door["device"]["configuration_url"] == "https://relays.example/lab"
    # The hidden relay still works, and states are still published for it.
    watcher.publish(f"{BASE}/lights/3/set", "ON")
    card.expect(relay(1, "S", 3))
    watcher.wait_for(f"{BASE}/lights/3/state", "ON")

    # Home Assistant presses the buttons: each pulses for its relay's own length.
    for button, number, ms in ((door, 2, 300), (bell, 4, 200)):
        watcher.publish(button["command_topic"], button["payload_press"])
        card.expect(relay(1, "S", number), relay(1, "C", number))
        rows = [r["what"] for r in gw.events() if r["who"] == "mqtt:orvaned-lab"]
        assert f"card lights relay {number} pulse {ms} ms" in rows, rows
    # A number still sets the length.
    watcher.publish(f"{BASE}/lights/2/pulse", "150")
    card.expect(relay(1, "S", 2), relay(1, "C", 2))
    assert "card lights relay 2 pulse 150 ms" in [r["what"] for r in gw.events()]


def test_a_retained_command_waiting_at_start_does_nothing(card, make_gateway, tmp_path, broker, watcher):
    watcher.publish(f"{BASE}/lights/1/set", "ON", retain=True)
    watcher.publish(f"{BASE}/bench/estop", "PRESS", retain=True)
    gw = start_lab(make_gateway, tmp_path, broker, watcher)
    card.quiet(1.0)
    assert gw.log_text().count("ignored a retained command") == 2
    assert gw.relay_state(gw.state(), "lights", 1)["state"] == "unknown"
    assert not gw.port_state(gw.state(), "bench")["latched"]
    watcher.publish(f"{BASE}/lights/1/set", "ON")  # a live one still works
    card.expect(relay(1, "S", 1))


def test_broker_lost_and_back(card, make_gateway, tmp_path, broker, watcher):
    gw = start_lab(make_gateway, tmp_path, broker, watcher)
    broker.stop()
    # HTTP keeps working while the broker is away.
    assert gw.post("/api/v1/cards/lights/relays/3", {"state": "on"})[0] == 200
    card.expect(relay(1, "S", 3))
    broker.start()  # same port, and it kept nothing
    back = Client(broker)
    back.wait_for(f"{BASE}/status", "online", timeout=30)
    back.wait_for(f"{BASE}/lights/8/state")  # published after the configurations and the port
    retained = late_client(broker).retained()
    assert retained[f"{BASE}/lights/3/state"] == "ON"
    assert retained[f"{BASE}/lights/4/state"] == "None"
    assert retained[f"{BASE}/bench/status"] == "online"
    assert "homeassistant/switch/orvaned-lab/lights_3/config" in retained
    back.publish(f"{BASE}/lights/3/set", "OFF")
    card.expect(relay(1, "C", 3))
    assert "no connection to 127.0.0.1" in gw.log_text()
    back.stop()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["stopped", "killed"])
def test_status_goes_offline_when_the_gateway_stops_or_dies(card, make_gateway, tmp_path, broker, watcher, sig):
    gw = start_lab(make_gateway, tmp_path, broker, watcher)
    gw.stop(sig)  # SIGTERM: published on the way out; SIGKILL: the broker sends the will
    watcher.wait_for(f"{BASE}/status", "offline", timeout=60)
    assert late_client(broker, topics=(f"{BASE}/status",)).retained()[f"{BASE}/status"] == "offline"


def test_two_gateways_under_one_broker(card, make_gateway, tmp_path, broker, watcher):
    (tmp_path / "shop").mkdir()
    shop_card = VirtualCard(tmp_path / "shop" / "card")
    try:
        lab = start_lab(make_gateway, tmp_path, broker, watcher)
        shop = make_gateway(lab_config(tmp_path / "shop", broker, name="shop"), name="shop").start()
        watcher.wait_for("orvane/shop/status", "online")
        for site, far_end in (("lab", card), ("shop", shop_card)):
            watcher.publish(f"orvane/{site}/pumps/2/set", "ON")
            far_end.expect(relay(2, "S", 2))
            watcher.wait_for(f"orvane/{site}/pumps/2/state", "ON")
        card.quiet(0.3)
        shop_card.quiet(0.3)
        retained = late_client(broker).retained()
        assert retained["orvane/lab/status"] == retained["orvane/shop/status"] == "online"
        lab_ids = {json.loads(p)["unique_id"] for t, p in retained.items() if "/orvaned-lab/" in t}
        shop_ids = {json.loads(p)["unique_id"] for t, p in retained.items() if "/orvaned-shop/" in t}
        assert len(lab_ids) == len(shop_ids) == 19 and not lab_ids & shop_ids
        assert lab.relay_state(lab.state(), "pumps", 2)["state"] == "on"
        assert shop.relay_state(shop.state(), "pumps", 2)["state"] == "on"
    finally:
        shop_card.stop()


def test_configurations_of_cards_that_left_are_removed(card, make_gateway, tmp_path, broker, watcher):
    gw = start_lab(make_gateway, tmp_path, broker, watcher)
    gw.stop()
    smaller = lab_config(tmp_path, broker).split("[cards.pumps]")[0]
    gw = make_gateway(smaller, name="smaller").start()
    watcher.wait_for("homeassistant/switch/orvaned-lab/pumps_8/config", "")
    retained = late_client(broker, topics=("homeassistant/#",)).retained()
    assert not [t for t in retained if "pumps" in t]
    assert "homeassistant/switch/orvaned-lab/lights_8/config" in retained
    assert "removing homeassistant/switch/orvaned-lab/pumps_1/config" in gw.log_text()


PASSWORD = "correct horse battery"

# (name, password in the gateway's file, the file's mode, connects, said at start or in the log)
PASSWORDS = [
    ("right password", PASSWORD, 0o600, True, "connected to"),
    ("wrong password", "wrong horse battery", 0o600, False, "refused"),
    ("file others may read", PASSWORD, 0o644, None, "the group or others may read or change it"),
]


@pytest.mark.parametrize("name,password,mode,connects,said", PASSWORDS, ids=[p[0] for p in PASSWORDS])
def test_password(card, make_gateway, tmp_path, name, password, mode, connects, said):
    users = tmp_path / "users"
    users.write_text("")
    subprocess.run(["mosquitto_passwd", "-b", str(users), "orvane", PASSWORD], check=True)
    users.chmod(0o600)
    broker = Broker(tmp_path, extra=f"allow_anonymous false\npassword_file {users}").start()
    try:
        secret = tmp_path / "mqtt-password"
        secret.write_text(password + "\n")
        secret.chmod(mode)
        config = lab_config(tmp_path, broker, mqtt_extra=f'username = "orvane"\npassword_file = "{secret}"')
        gw = make_gateway(config)
        if connects is None:
            result = subprocess.run([os.environ["ORVANED"], "--config", str(gw.config_path)], capture_output=True,
                                    text=True, timeout=30)
            assert result.returncode != 0 and said in result.stderr
            return
        watcher = Client(broker, auth=("orvane", PASSWORD))
        try:
            gw.start()
            if connects:
                watcher.wait_for(f"{BASE}/status", "online")
            else:
                gw.wait_for(lambda s: said in gw.log_text())
                watcher.client.publish(f"{BASE}/lights/1/set", "ON")
                card.quiet(1.0)
                assert f"{BASE}/status" not in watcher.retained()
        finally:
            watcher.stop()
        assert said in gw.log_text()
        assert password not in gw.log_text()
    finally:
        broker.stop()


def make_ca(folder, name):
    key, cert = folder / f"{name}.key", folder / f"{name}.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    f"/CN={name}", "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return key, cert


def make_server_cert(folder, ca_key, ca_cert):
    key, csr, cert = folder / "server.key", folder / "server.csr", folder / "server.pem"
    ext = folder / "server.ext"
    ext.write_text("subjectAltName = IP:127.0.0.1, DNS:localhost\n")
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", str(key),
                    "-out", str(csr)], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", str(csr), "-CA", str(ca_cert), "-CAkey", str(ca_key),
                    "-CAcreateserial", "-days", "2", "-extfile", str(ext), "-out", str(cert)],
                   check=True, capture_output=True)
    return key, cert


@pytest.mark.parametrize("trusted", [True, False], ids=["test CA", "another CA"])
def test_tls(card, make_gateway, tmp_path, trusted):
    ca_key, ca_cert = make_ca(tmp_path, "test-ca")
    _, other_ca = make_ca(tmp_path, "other-ca")
    key, cert = make_server_cert(tmp_path, ca_key, ca_cert)
    broker = Broker(tmp_path, extra=f"allow_anonymous true\ncafile {ca_cert}\ncertfile {cert}\nkeyfile {key}").start()
    try:
        watcher = Client(broker, tls_ca=ca_cert)
        try:
            ca = ca_cert if trusted else other_ca
            gw = make_gateway(lab_config(tmp_path, broker, mqtt_extra=f'ca_file = "{ca}"')).start()
            if trusted:
                watcher.wait_for(f"{BASE}/status", "online")
                watcher.publish(f"{BASE}/lights/2/set", "ON")
                card.expect(relay(1, "S", 2))
            else:
                gw.wait_for(lambda s: "no connection to" in gw.log_text())
                assert f"{BASE}/status" not in watcher.retained()
        finally:
            watcher.stop()
    finally:
        broker.stop()
