"""orvaned end to end: raw frames go through the interlocks, "restore"
switches on at most one relay of a group, the maximum on-time after a
restart is counted from then, whatever the recorded time says, and two
ports that lead to one device are refused."""
import contextlib
import signal
import sqlite3
import subprocess
import time

import pytest

from conftest import ORVANED, config_text, relay

WAIT = "interlock_wait_ms = 300"
LIGHTS_5 = "/api/v1/cards/lights/relays/5"


def raw(address, letter, parameter):
    return {"address": address, "command": ord(letter), "parameter": parameter}


def states(gw, *numbers):
    s = gw.state()
    return [gw.relay_state(s, "lights", n)["state"] for n in numbers]


# (name, relay 5 switched on first, raw frame, what reaches the card,
#  relays 5 and 6 afterwards)
RAW = [
    ("toggle of a relay that is off", True, raw(1, "T", 0x36), [relay(1, "C", 5), relay(1, "T", 6)], ["off", "on"]),
    ("toggle of an unknown relay", False, raw(1, "T", 0x36), [relay(1, "C", 5), relay(1, "T", 6)],
     ["off", "unknown"]),
    ("set", True, raw(1, "S", 0x36), [relay(1, "C", 5), relay(1, "S", 6)], ["off", "on"]),
    # Believed on, but a command ahead of it may switch it off first.
    ("toggle of a relay that is on", True, raw(1, "T", 0x35), [relay(1, "C", 6), relay(1, "T", 5)], ["off", "off"]),
    ("clear", True, raw(1, "C", 0x36), [relay(1, "C", 6)], ["on", "off"]),
    ("set of a relay in no group", True, raw(1, "S", 0x33), [relay(1, "S", 3)], ["on", "off"]),
    ("set on another card's address", True, raw(2, "S", 0x36), [relay(2, "S", 6)], ["on", "off"]),
]


@pytest.mark.parametrize("name,first_on,body,sent,after", RAW, ids=[r[0] for r in RAW])
def test_raw_frames_go_through_the_interlock(card, make_gateway, tmp_path, name, first_on, body, sent, after):
    gw = make_gateway(config_text(tmp_path, extra_card=WAIT)).start()
    if first_on:
        assert gw.post(LIGHTS_5, {"state": "on"})[0] == 200
        card.expect(relay(1, "C", 6), relay(1, "S", 5))
    status, _, answer = gw.post("/api/v1/ports/bench/command", body)
    assert status == 200, answer
    got = card.commands(len(sent))
    assert [c for _, c in got] == sent
    if len(sent) == 2:
        # The dead time comes between the others' off and the frame.
        assert got[1][0] - got[0][0] >= 0.3
    card.quiet(0.3)
    assert states(gw, 5, 6) == after
    if len(sent) == 2:
        other = 11 - (sent[1][2] - 0x30)  # of 5 and 6, the one not in the frame
        assert [e["what"] for e in gw.events()[-2:]] == [
            f"card lights relay {other} off (interlock)",
            f"raw command '{chr(body['command'])}' parameter 0x{body['parameter']:02X} on address 1"]


def test_raw_frames_on_a_latched_port_still_send_nothing(card, make_gateway, tmp_path):
    gw = make_gateway(config_text(tmp_path, extra_card=WAIT)).start()
    assert gw.post("/api/v1/ports/bench/estop")[0] == 200
    card.expect((0, "E", 0))
    status, _, answer = gw.post("/api/v1/ports/bench/command", raw(1, "T", 0x36))
    assert (status, answer["error"]) == (409, "latched")
    card.quiet(0.3)


def record_relays(tmp_path, rows):
    """Writes relays of card lights into the database as a gateway that
    stopped would have left them: {relay: (state, since in ms)}."""
    with contextlib.closing(sqlite3.connect(tmp_path / "state.db")) as db, db:
        for number, (state, since) in rows.items():
            db.execute("INSERT OR REPLACE INTO relays(card, relay, state, since, source, by) "
                       "VALUES('lights', ?, ?, ?, 'sent', 'test')", (number, state, since))


def made_state(card, make_gateway, tmp_path):
    """A database made by a gateway that ran and stopped."""
    first = make_gateway(config_text(tmp_path), name="first").start()
    first.stop()
    card.quiet(0.1)


NOW = int(time.time() * 1000)

# (name, relays recorded, what reaches the card at start, relays 5 and 6 then)
RESTORE = [
    ("6 went on last", {5: ("on", NOW - 60000), 6: ("on", NOW - 1000)},
     [relay(1, "C", 5), relay(1, "S", 6)], [("off", "start"), ("on", "restored")]),
    ("5 went on last", {5: ("on", NOW - 1000), 6: ("on", NOW - 60000)},
     [relay(1, "C", 6), relay(1, "S", 5)], [("on", "restored"), ("off", "start")]),
    ("one of the group on, the other unknown", {5: ("on", NOW - 1000)},
     [relay(1, "C", 6), relay(1, "S", 5)], [("on", "restored"), ("off", "start")]),
    ("one on, the other off", {5: ("off", NOW - 1000), 6: ("on", NOW - 60000)},
     [relay(1, "C", 5), relay(1, "S", 6)], [("off", "restored"), ("on", "restored")]),
    ("both on at the same moment: neither is known last", {5: ("on", NOW - 1000), 6: ("on", NOW - 1000)},
     [relay(1, "C", 5), relay(1, "C", 6)], [("off", "start"), ("off", "start")]),
]


@pytest.mark.parametrize("name,rows,sent,after", RESTORE, ids=[r[0] for r in RESTORE])
def test_restore_switches_on_one_relay_of_a_group(card, make_gateway, tmp_path, name, rows, sent, after):
    made_state(card, make_gateway, tmp_path)
    record_relays(tmp_path, {**rows, 3: ("on", NOW - 2000)})
    gw = make_gateway(config_text(tmp_path, power_on="restore", extra_card=WAIT), name="second").start()
    got = card.commands(len(sent) + 1)
    # Relay 3 is in no group and comes back on, in relay order.
    assert [c for _, c in got] == [relay(1, "S", 3)] + sent
    if sent[1][1] == "S":
        assert got[2][0] - got[1][0] >= 0.3
    card.quiet(0.3)
    s = gw.wait_for(lambda s: [gw.relay_state(s, "lights", n)["state"] for n in (5, 6)] == [a[0] for a in after])
    assert [gw.relay_state(s, "lights", n)["source"] for n in (5, 6)] == [a[1] for a in after]


def test_a_restart_after_a_raw_toggle_keeps_one_relay_of_the_group_on(card, make_gateway, tmp_path):
    first = make_gateway(config_text(tmp_path, power_on="restore"), name="first").start()
    assert first.post(LIGHTS_5, {"state": "on"})[0] == 200
    assert first.post("/api/v1/ports/bench/command", raw(1, "T", 0x36))[0] == 200
    card.expect(relay(1, "C", 6), relay(1, "S", 5), relay(1, "C", 5), relay(1, "T", 6))
    first.stop(signal.SIGKILL)
    second = make_gateway(config_text(tmp_path, power_on="restore"), name="second").start()
    card.expect(relay(1, "C", 5), relay(1, "S", 6))
    card.quiet(0.3)


DAY = 24 * 3600 * 1000


# A relay recorded on "since" a day ahead: the clock was set back since.
# (policy, what reaches the card at start before the off)
AHEAD = [("restore", [relay(1, "S", 3)]), ("leave", [])]


@pytest.mark.parametrize("policy,first", AHEAD, ids=[a[0] for a in AHEAD])
def test_maximum_on_time_after_a_restart_with_a_since_ahead(card, make_gateway, tmp_path, policy, first):
    made_state(card, make_gateway, tmp_path)
    record_relays(tmp_path, {3: ("on", int(time.time() * 1000) + DAY)})
    started = time.monotonic()
    gw = make_gateway(config_text(tmp_path, power_on=policy, extra_card="max_on_ms = { 3 = 1000 }"),
                      name="second").start()
    got = card.commands(len(first) + 1, timeout=20)
    assert [c for _, c in got] == first + [relay(1, "C", 3)]
    # A second or so after the start, not a day: bounds that only catch that.
    assert got[-1][0] - started >= 0.9
    assert got[-1][0] - (got[0][0] if first else started) < 10
    gw.wait_for(lambda s: gw.relay_state(s, "lights", 3)["state"] == "off")
    assert gw.events()[-1]["what"] == "card lights relay 3 off (maximum on-time)"


def test_two_ports_to_one_device_are_refused_with_both_names(card, tmp_path):
    link = tmp_path / "card-link"
    link.symlink_to(tmp_path / "card")
    path = tmp_path / "gw.toml"
    path.write_text(config_text(tmp_path) + f'\n[ports.other]\npath = "{link}"\n')
    says = f"ports bench ({tmp_path / 'card'}) and other ({link}) lead to the same device"
    for args in (["--check", "--config", str(path)], ["--config", str(path)]):
        r = subprocess.run([ORVANED, *args], capture_output=True, text=True, timeout=30)
        assert r.returncode == 1 and f"gw.toml:{len(path.read_text().splitlines()) - 1}: {says}" in r.stderr, \
            (args, r.stderr)
    assert not (tmp_path / "state.db").exists()
    card.quiet(0.1)
