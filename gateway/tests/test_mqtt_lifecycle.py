"""orvaned's MQTT topics over a gateway's life, against a real broker
(mosquitto started by the test): what a stopping gateway leaves retained,
the states of cards that left the configuration, retained commands removed
from the broker, and two gateways that share one client_id."""
import time

from conftest import VirtualCard, relay
# The broker and the watcher are test_mqtt's fixtures.
from test_mqtt import BASE, broker, lab_config, late_client, start_lab, watcher  # noqa: F401


def test_a_stopping_gateway_leaves_every_port_offline(card, make_gateway, tmp_path, broker, watcher):
    two_ports = lab_config(tmp_path, broker, extra_port=f'\n[ports.shed]\npath = "{tmp_path / "shed"}"\n')
    shed = VirtualCard(tmp_path / "shed")
    try:
        gw = make_gateway(two_ports).start(wait_online=("bench", "shed"))
        watcher.wait_for(f"{BASE}/status", "online")
        watcher.wait_for_all([f"{BASE}/bench/status", f"{BASE}/shed/status"])
        gw.stop()  # SIGTERM, and it must end with status 0
    finally:
        shed.stop()
    retained = late_client(broker, topics=(f"{BASE}/+/status", f"{BASE}/status")).retained()
    assert {t: retained.get(f"{BASE}/{t}") for t in ("status", "bench/status", "shed/status")} == {
        "status": "offline", "bench/status": "offline", "shed/status": "offline"}


def test_states_of_cards_that_left_are_removed(card, make_gateway, tmp_path, broker, watcher):
    gw = start_lab(make_gateway, tmp_path, broker, watcher)
    watcher.wait_for(f"{BASE}/pumps/8/state")
    gw.stop()
    smaller = lab_config(tmp_path, broker).split("[cards.pumps]")[0]
    gw = make_gateway(smaller, name="smaller").start()
    watcher.wait_for(f"{BASE}/pumps/8/state", "")
    retained = late_client(broker, topics=(f"{BASE}/#",)).retained()
    assert not [t for t in retained if "/pumps/" in t], retained
    assert {f"{BASE}/lights/{n}/state" for n in range(1, 9)} <= retained.keys()
    assert "removing orvane/lab/pumps/1/state: no longer in the configuration" in gw.log_text()


def test_a_retained_command_is_ignored_and_removed_from_the_broker(card, make_gateway, tmp_path, broker, watcher):
    commands = {f"{BASE}/lights/1/set": "ON", f"{BASE}/pumps/2/pulse": "500", f"{BASE}/bench/estop": "PRESS"}
    for topic, payload in commands.items():
        watcher.publish(topic, payload, retain=True)
    gw = start_lab(make_gateway, tmp_path, broker, watcher)
    # The empty retained messages that remove them, in any order.
    end = time.monotonic() + 15
    while not all((topic, "", False) in watcher.seen for topic in commands):
        assert time.monotonic() < end, watcher.seen
        time.sleep(0.05)
    # Neither the retained commands nor the messages removing them act:
    # an empty message on estop would otherwise be a stop.
    card.quiet(1.0)
    state = gw.state()
    assert gw.relay_state(state, "lights", 1)["state"] == "unknown"
    assert gw.relay_state(state, "pumps", 2)["state"] == "unknown"
    assert not gw.port_state(state, "bench")["latched"]
    log = gw.log_text()
    for topic in commands:
        assert f"ignored a retained command on {topic} (commands must not be retained); removed it" in log, log
    assert "set takes" not in log and "a pulse is" not in log, log
    assert not [t for t in late_client(broker, topics=(f"{BASE}/#",)).retained() if t in commands]
    watcher.publish(f"{BASE}/lights/1/set", "ON")  # a live one still works
    card.expect(relay(1, "S", 1))
    watcher.publish(f"{BASE}/bench/estop", "")  # and so does an empty stop from anyone else
    card.expect((0, "E", 0))


def test_a_live_retained_command_acts_once_then_is_removed_at_the_next_start(card, make_gateway, tmp_path, broker,
                                                                              watcher):
    gw = start_lab(make_gateway, tmp_path, broker, watcher)
    watcher.publish(f"{BASE}/lights/3/set", "ON", retain=True)  # live: delivered without the retain flag
    card.expect(relay(1, "S", 3))
    gw.stop()
    gw = make_gateway(lab_config(tmp_path, broker), name="again").start()
    watcher.wait_for(f"{BASE}/lights/3/set", "")
    card.quiet(1.0)
    assert f"ignored a retained command on {BASE}/lights/3/set" in gw.log_text()


def test_two_gateways_with_one_client_id_are_named_in_the_log(card, make_gateway, tmp_path, broker, watcher):
    (tmp_path / "shop").mkdir()
    shop_card = VirtualCard(tmp_path / "shop" / "card")
    same_id = 'client_id = "orvaned-twin"'
    warning = 'another client may be using the client_id "orvaned-twin"'
    try:
        lab = make_gateway(lab_config(tmp_path, broker, mqtt_extra=same_id)).start()
        watcher.wait_for(f"{BASE}/status", "online")
        shop = make_gateway(lab_config(tmp_path / "shop", broker, name="shop", mqtt_extra=same_id),
                            name="shop").start()
        # Each knocks the other off at every connect; both notice.
        watcher.wait_for("orvane/shop/status", "online")
        end = time.monotonic() + 60
        while not (warning in lab.log_text() and warning in shop.log_text()):
            assert time.monotonic() < end, (lab.log_text(), shop.log_text())
            time.sleep(0.2)
        time.sleep(3)  # the fight goes on; the warning is not repeated
        assert lab.log_text().count(warning) == 1 and shop.log_text().count(warning) == 1
    finally:
        shop_card.stop()

