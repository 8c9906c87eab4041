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
    start_lab(make_gateway, tmp_path, broker, watcher)
    ha = late_client(broker, topics=("homeassistant/#", "orvane/#"))
    retained = ha.retained()
    configs = {t: json.loads(p) for t, p in retained.items() if t.startswith("homeassistant/")}

    node = "homeassistant/{}/orvaned-lab/{}/config"
    expected = {node.format("switch", f"{c}_{n}") for c in ("lights", "pumps") for n in range(1, 9)}
    expected |= {node.format("button", "bench_estop"), node.format("sensor", "bench_status")}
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

# (topic under the base, payload, what the log says); nothing reaches the far end.
REFUSED = [
    ("lights/1/set", "ON", "latched"),
    ("lights/1/set", "BLINK", "set takes ON, OFF or TOGGLE"),
    ("lights/1/pulse", "0", "a pulse is a whole number"),
    ("lights/1/pulse", "soon", "a pulse is a whole number"),
    ("lights/9/set", "OFF", "no relay 9"),
    ("garage/1/set", "OFF", 'no card named "garage"'),
    ("garage/estop", "x", 'no port named "garage"'),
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

    for topic, payload, said in REFUSED:
        watcher.publish(f"{BASE}/{topic}", payload)
    card.quiet(1.0)
    log = gw.log_text()
    for topic, payload, said in REFUSED:
        assert any(f"{BASE}/{topic}" in line and said in line for line in log.splitlines()), (topic, said, log)

    retained = late_client(broker, topics=(f"{BASE}/#",)).retained()
    assert {t: retained[f"{BASE}/{t}"] for t in ("lights/1/state", "lights/2/state", "pumps/4/state",
                                                   "bench/status")} == {
        "lights/1/state": "OFF", "lights/2/state": "None", "pumps/4/state": "None", "bench/status": "latched"}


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
        assert len(lab_ids) == len(shop_ids) == 18 and not lab_ids & shop_ids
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
