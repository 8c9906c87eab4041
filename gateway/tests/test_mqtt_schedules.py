"""Schedules and scenes on MQTT against a real broker: each schedule's flag
and next edge retained, the flag set over MQTT and kept across a restart,
scenes applied by topic, refusals on <base>/error, and their Home Assistant
entities announced, and removed once the configuration drops them."""
import datetime
import json
import signal
import time
import zoneinfo


from conftest import config_text, relay
from mqtt_fixtures import Client, mqtt_table
from test_mqtt import broker, watcher  # noqa: F401

BASE = "orvane/lab"
WHO = "mqtt:orvaned-lab"
NODE = "homeassistant/{}/orvaned-lab/{}/config"

# Points only: an interval would switch its relay at start, and the card
# would see more than the test sends.
SCHEDULED = """
[site]
timezone = "Europe/Amsterdam"

[scenes.evening]
relays = { "lights/porch" = "on", "lights/3" = "on", "lights/hall" = "off" }

[scenes.late]
relays = { "pumps/1" = "off" }

[schedules.sprinkler]
relay = "pumps/8"
at = "03:00"
action = "off"
days = "mon,wed,fri"

[schedules.night]
relay = "pumps/7"
at = "03:30"
action = "off"
enabled = false
"""


def scheduled_config(tmp_path, broker, extra=SCHEDULED):
    return config_text(tmp_path, top='name = "lab"\n' + mqtt_table(broker)) + extra


def start(make_gateway, tmp_path, broker, watcher, name="gw", config=None):
    """Started, with all it publishes at a connection on the broker (the
    schedules go last, the last in name order)."""
    gw = make_gateway(config or scheduled_config(tmp_path, broker), name=name).start()
    watcher.wait_for(f"{BASE}/status", "online")
    watcher.wait_for(f"{BASE}/schedules/sprinkler/next")
    return gw


def retained_now(broker, topics=(f"{BASE}/#", "homeassistant/#")):
    c = Client(broker, topics=topics)
    try:
        return c.retained()
    finally:
        c.stop()


def wait_cleared(watcher, topics, timeout=15):
    """Until the last message seen on each of `topics` is the empty one that
    removes it from the broker."""
    deadline = time.monotonic() + timeout
    while True:
        with watcher.lock:
            last = {t: p for t, p, _ in watcher.seen if t in topics}
        if all(last.get(t) == "" for t in topics):
            return
        assert time.monotonic() < deadline, f"not removed: {[t for t in topics if last.get(t) != '']}"
        time.sleep(0.05)


def enabled_over_http(gw):
    status, _, body = gw.request("GET", "/api/v1/schedules")
    assert status == 200, body
    return {s["name"]: s["enabled"] for s in body["schedules"]}


def next_edge(payload):
    """The next edge as published: ISO 8601 with its offset."""
    at = datetime.datetime.fromisoformat(payload)
    assert at.utcoffset() is not None, payload
    return at


def test_flags_and_next_edges_are_retained(card, make_gateway, tmp_path, broker, watcher):
    start(make_gateway, tmp_path, broker, watcher)
    retained = retained_now(broker)
    assert retained[f"{BASE}/schedules/sprinkler/enabled"] == "ON"
    assert retained[f"{BASE}/schedules/night/enabled"] == "OFF"
    # The coming 03:00 local time on one of its days; none while disabled.
    at = next_edge(retained[f"{BASE}/schedules/sprinkler/next"])
    now = datetime.datetime.now(datetime.timezone.utc)
    assert now < at <= now + datetime.timedelta(days=7), at
    assert (at.hour, at.minute, at.second) == (3, 0, 0) and at.weekday() in (0, 2, 4), at
    assert at.utcoffset() in (datetime.timedelta(hours=1), datetime.timedelta(hours=2)), at
    assert retained[f"{BASE}/schedules/night/next"] == "None"
    card.quiet(0.3)


def test_discovery_of_schedules_and_scenes(card, make_gateway, tmp_path, broker, watcher):
    start(make_gateway, tmp_path, broker, watcher)
    retained = retained_now(broker)
    configs = {t: json.loads(p) for t, p in retained.items() if t.startswith("homeassistant/") and p}
    flag = configs[NODE.format("switch", "sprinkler_schedule")]
    assert (flag["name"], flag["entity_category"]) == ("Schedule sprinkler", "config")
    # Home Assistant's switch reads its state back in the payloads it sends.
    assert retained[flag["state_topic"]] == flag["state_on"] == flag["payload_on"] == "ON"
    assert flag["command_topic"] == f"{BASE}/schedules/sprinkler/enabled/set"
    sensor = configs[NODE.format("sensor", "sprinkler_next")]
    assert (sensor["name"], sensor["device_class"]) == ("sprinkler next", "timestamp")
    next_edge(retained[sensor["state_topic"]])
    night = configs[NODE.format("sensor", "night_next")]
    assert retained[night["state_topic"]] == "None"  # Home Assistant's unknown
    button = configs[NODE.format("button", "evening_scene")]
    assert (button["name"], button["command_topic"]) == ("Scene evening", f"{BASE}/scenes/evening/apply")
    ids = [c["unique_id"] for c in configs.values()]
    assert len(set(ids)) == len(ids)

    # Home Assistant presses the button: the scene reaches the card, offs first.
    watcher.publish(button["command_topic"], button["payload_press"])
    card.expect(relay(1, "C", 2), relay(1, "S", 1), relay(1, "S", 3))


def test_a_schedule_disabled_over_mqtt_stays_disabled_after_a_restart(card, make_gateway, tmp_path, broker,
                                                                      watcher):
    gw = start(make_gateway, tmp_path, broker, watcher)
    watcher.publish(f"{BASE}/schedules/sprinkler/enabled/set", "off")
    watcher.wait_for(f"{BASE}/schedules/sprinkler/enabled", "OFF", retained=False)
    watcher.wait_for(f"{BASE}/schedules/sprinkler/next", "None")
    gw.wait_for(lambda s: any(r["who"] == WHO and "sprinkler" in r["what"] for r in gw.events()))
    watcher.publish(f"{BASE}/schedules/night/enabled/set", "1")
    watcher.wait_for(f"{BASE}/schedules/night/enabled", "ON", retained=False)
    next_edge(watcher.wait_for(f"{BASE}/schedules/night/next"))
    # HTTP sees what MQTT did.
    assert enabled_over_http(gw) == {"sprinkler": False, "night": True}
    gw.stop()

    # What the broker kept is gone: the flags come from the gateway's database.
    for name in ("sprinkler", "night"):
        watcher.publish(f"{BASE}/schedules/{name}/enabled", "", retain=True)
    watcher.drain()
    gw = start(make_gateway, tmp_path, broker, watcher, name="again")
    assert enabled_over_http(gw) == {"sprinkler": False, "night": True}
    retained = retained_now(broker)
    assert retained[f"{BASE}/schedules/sprinkler/enabled"] == "OFF"
    assert retained[f"{BASE}/schedules/sprinkler/next"] == "None"
    assert retained[f"{BASE}/schedules/night/enabled"] == "ON"
    card.quiet(0.3)


def test_next_moves_on_once_an_edge_has_run(card, make_gateway, tmp_path, broker, watcher):
    # A point a few seconds ahead (the start takes well under them), local
    # time, every day.
    zone = zoneinfo.ZoneInfo("Europe/Amsterdam")
    soon = (datetime.datetime.now(zone) + datetime.timedelta(seconds=8)).replace(microsecond=0)
    extra = SCHEDULED + f"""
[schedules.soon]
relay = "pumps/6"
at = "{soon:%H:%M:%S}"
action = "on"
"""
    start(make_gateway, tmp_path, broker, watcher, config=scheduled_config(tmp_path, broker, extra))
    assert next_edge(retained_now(broker)[f"{BASE}/schedules/soon/next"]) == soon
    card.expect(relay(2, "S", 6), timeout=30)
    assert next_edge(watcher.wait_for(f"{BASE}/schedules/soon/next")) == soon + datetime.timedelta(days=1)


# (topic under the base, payload, the error's code word, part of its detail)
REFUSED = [
    ("schedules/sprinkler/enabled/set", "TOGGLE", "bad_payload", "enabled/set takes ON or OFF"),
    ("schedules/sprinkler/enabled/set", "", "bad_payload", "enabled/set takes ON or OFF"),
    ("schedules/garden/enabled/set", "ON", "unknown_schedule", 'no schedule named "garden"'),
    ("scenes/morning/apply", "PRESS", "unknown_scene", 'no scene named "morning"'),
]


def test_refusals_are_told_and_recorded(card, make_gateway, tmp_path, broker, watcher):
    gw = start(make_gateway, tmp_path, broker, watcher)
    watcher.drain()
    for topic, payload, code, said in REFUSED:
        watcher.publish(f"{BASE}/{topic}", payload)
    for topic, payload, code, said in REFUSED:
        error = json.loads(watcher.wait_for(f"{BASE}/error", retained=False))
        assert (error["topic"], error["payload"], error["error"]) == (f"{BASE}/{topic}", payload, code)
        assert said in error["detail"], error
    gw.wait_for(lambda s: sum(r["result"] == "refused" for r in gw.events()) == len(REFUSED))
    rows = [r for r in gw.events() if r["result"] == "refused"]
    for r, (topic, payload, code, said) in zip(rows, REFUSED):
        assert (r["who"], r["what"]) == (WHO, f"{BASE}/{topic} '{payload}'") and said in r["error"], r
    # Nothing changed: the flag is as it was, and no scene went out.
    assert retained_now(broker)[f"{BASE}/schedules/sprinkler/enabled"] == "ON"
    card.quiet(0.3)


def test_retained_commands_do_nothing(card, make_gateway, tmp_path, broker, watcher):
    # Left on the broker before the gateway starts: neither runs, both go.
    watcher.publish(f"{BASE}/scenes/evening/apply", "PRESS", retain=True)
    watcher.publish(f"{BASE}/schedules/sprinkler/enabled/set", "OFF", retain=True)
    gw = make_gateway(scheduled_config(tmp_path, broker)).start()
    errors = [json.loads(watcher.wait_for(f"{BASE}/error")) for _ in range(2)]
    assert sorted(e["topic"] for e in errors) == [f"{BASE}/scenes/evening/apply",
                                                  f"{BASE}/schedules/sprinkler/enabled/set"]
    assert {e["error"] for e in errors} == {"retained"}
    retained = retained_now(broker)
    assert f"{BASE}/scenes/evening/apply" not in retained
    assert retained[f"{BASE}/schedules/sprinkler/enabled"] == "ON"
    card.quiet(0.5)
    # A scene applied as it should be is recorded as the scene's, by MQTT.
    watcher.publish(f"{BASE}/scenes/late/apply", "")
    card.expect(relay(2, "C", 1))
    gw.wait_for(lambda s: any(r["who"] == f"scene:late by {WHO}" for r in gw.events()))


def test_a_reload_removes_what_the_configuration_dropped(card, make_gateway, tmp_path, broker, watcher):
    gw = start(make_gateway, tmp_path, broker, watcher)
    gone = [NODE.format("switch", "night_schedule"), NODE.format("sensor", "night_next"),
            NODE.format("button", "late_scene"), f"{BASE}/schedules/night/enabled", f"{BASE}/schedules/night/next"]
    assert set(gone) <= set(retained_now(broker))

    smaller = SCHEDULED.split("[schedules.night]")[0].replace('[scenes.late]\nrelays = { "pumps/1" = "off" }\n', "")
    gw.config_path.write_text(scheduled_config(tmp_path, broker, smaller))
    watcher.drain()
    gw.proc.send_signal(signal.SIGHUP)
    wait_cleared(watcher, gone)
    retained = retained_now(broker)
    assert not set(gone) & set(retained)
    assert retained[f"{BASE}/schedules/sprinkler/enabled"] == "ON"
    assert NODE.format("switch", "sprinkler_schedule") in retained
    assert NODE.format("button", "evening_scene") in retained
    # The schedule that went takes no commands; the one that stayed does.
    watcher.publish(f"{BASE}/schedules/night/enabled/set", "ON")
    assert json.loads(watcher.wait_for(f"{BASE}/error"))["error"] == "unknown_schedule"
    watcher.publish(f"{BASE}/schedules/sprinkler/enabled/set", "OFF")
    watcher.wait_for(f"{BASE}/schedules/sprinkler/enabled", "OFF")

    # Started anew with one schedule fewer, a gateway clears what the broker
    # still keeps of it.
    gw.stop()
    watcher.publish(f"{BASE}/schedules/night/enabled", "ON", retain=True)
    watcher.publish(f"{BASE}/schedules/night/next", "None", retain=True)
    gw = start(make_gateway, tmp_path, broker, watcher, name="restarted", config=gw.config_path.read_text())
    wait_cleared(watcher, [f"{BASE}/schedules/night/enabled", f"{BASE}/schedules/night/next"])
    assert f"removing {BASE}/schedules/night/enabled" in gw.log_text()
    card.quiet(0.3)
