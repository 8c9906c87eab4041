"""orvaned takes a changed configuration on SIGHUP: relay names and new
cards without a byte to the cards and with the relays' states kept; the
event stream gets the new state; MQTT announces the new names and removes
what is gone; a change that needs a restart, or a broken file, is refused
whole and the running configuration stays."""
import asyncio
import json
import signal
import time

import pytest
import websockets

from conftest import config_text, relay
from mqtt_fixtures import Broker, Client, mqtt_table

NEW_CARD = """
[cards.heat]
port = "bench"
address = 3
relays = { 2 = "boiler" }
"""


def reload(gw, says):
    """SIGHUP, then wait for the log to say `says` (the file is read off the
    event loop)."""
    before = gw.log_text().count(says)
    gw.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 15
    while gw.log_text().count(says) == before:
        assert time.monotonic() < deadline, gw.log_text()
        time.sleep(0.02)


def names(state, card):
    c = next(c for c in state["cards"] if c["name"] == card)
    return [r["name"] for r in c["relays"]]


def test_sighup_renames_and_adds_without_touching_the_cards(card, make_gateway, tmp_path):
    text = config_text(tmp_path)
    gw = make_gateway(text).start()
    assert gw.post("/api/v1/cards/lights/relays/3", {"state": "on"})[0] == 200
    card.expect(relay(1, "S", 3))

    async def watch():
        async with websockets.connect(f"ws://127.0.0.1:{gw.port}/api/v1/stream") as ws:
            assert json.loads(await ws.recv())["type"] == "state"
            gw.config_path.write_text(text.replace('1 = "porch"', '1 = "front door"') + NEW_CARD)
            await asyncio.to_thread(reload, gw, "configuration re-read")
            while True:
                m = json.loads(await asyncio.wait_for(ws.recv(), 15))
                if m["type"] == "state":
                    return m

    fresh = asyncio.run(watch())
    assert [c["name"] for c in fresh["cards"]] == ["lights", "pumps", "heat"]
    assert names(fresh, "lights")[0] == "front door"

    state = gw.state()
    assert names(state, "lights")[:2] == ["front door", "hall"]
    assert gw.relay_state(state, "lights", 3)["state"] == "on"
    boiler = gw.relay_state(state, "heat", 2)
    assert (boiler["name"], boiler["state"]) == ("boiler", "unknown")
    card.quiet(0.5)

    # The new card and the new names are there to use.
    assert gw.post("/api/v1/cards/heat/relays/2", {"state": "on"})[0] == 200
    card.expect(relay(3, "S", 2))


@pytest.mark.parametrize("change,says", [
    (lambda text: text.replace('listen = "127.0.0.1:0"', 'listen = "127.0.0.1:1"')
     .replace('1 = "porch"', '1 = "renamed"'), ": listen: needs a restart"),
    (lambda text: text.replace('1 = "porch"', '1 = "renamed"') + "\n[ports.bench\n",
     "keeping the running configuration"),
    (lambda text: text.replace('address = 1', 'address = 2'), "keeping the running configuration"),
], ids=["listen changed", "broken file", "two cards at one address"])
def test_sighup_refuses_a_configuration_whole(card, make_gateway, tmp_path, change, says):
    text = config_text(tmp_path)
    gw = make_gateway(text).start()
    assert gw.post("/api/v1/cards/lights/relays/3", {"state": "on"})[0] == 200
    card.expect(relay(1, "S", 3))

    gw.config_path.write_text(change(text))
    reload(gw, says)
    state = gw.state()
    assert names(state, "lights")[0] == "porch"
    assert gw.relay_state(state, "lights", 3)["state"] == "on"
    assert "configuration re-read" not in gw.log_text()
    card.quiet(0.3)


@pytest.fixture
def broker(tmp_path):
    b = Broker(tmp_path).start()
    yield b
    b.stop()


def test_sighup_announces_new_names_and_removes_a_card_from_mqtt(card, make_gateway, tmp_path, broker):
    watcher = Client(broker)
    try:
        text = config_text(tmp_path, top='name = "lab"\n' + mqtt_table(broker))
        gw = make_gateway(text).start()
        node = "homeassistant/switch/orvaned-lab/{}/config"
        first = json.loads(watcher.wait_for(node.format("lights_1")))
        watcher.wait_for(node.format("pumps_8"))

        gone = text.index("[cards.pumps]")
        gw.config_path.write_text(text[:gone].replace('1 = "porch"', '1 = "front door"'))
        reload(gw, "configuration re-read")
        # What is gone is removed first, then the rest announced again.
        watcher.wait_for(node.format("pumps_8"), "")
        watcher.wait_for("orvane/lab/pumps/8/state", "")
        renamed = json.loads(watcher.wait_for(node.format("lights_1")))
        assert (first["name"], renamed["name"]) == ("porch", "front door")
        card.quiet(0.3)
    finally:
        watcher.stop()
