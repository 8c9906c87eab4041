"""Schedules end to end, in real time: the real `orvaned` with the virtual
card as the far end. An interval that holds now applies its state at start;
a point a few seconds ahead switches the card within 200 ms of its time,
once; both are in the audit log as the schedule's."""
import time

from conftest import card, config_text, make_gateway, relay  # noqa: F401 (fixtures)


SITE = """
[site]
timezone = "UTC"
"""


def clock_text(epoch_seconds):
    """HH:MM:SS of a UTC instant, as the file writes it."""
    return time.strftime("%H:%M:%S", time.gmtime(epoch_seconds))


def holding_now(name, relay_name, now):
    """An interval of `relay_name` from an hour before `now` to an hour after."""
    return f"""
[schedules.{name}]
relay = "{relay_name}"
on = "{clock_text(now - 3600)}"
off = "{clock_text(now + 3600)}"
"""


def test_an_interval_applies_at_start_and_a_point_runs_on_time(tmp_path, card, make_gateway):
    now = int(time.time())
    due = now + 10  # after the gateway is up, even a sanitized one
    schedules = SITE + holding_now("porch", "lights/1", now) + f"""
[schedules.hall]
relay = "lights/hall"
at = "{clock_text(due)}"
action = "on"
"""
    gw = make_gateway(config_text(tmp_path) + schedules).start()
    card.expect(relay(1, "S", 1))

    # The monitor times arrivals on the monotonic clock.
    due_monotonic = time.monotonic() + (due - time.time())
    [(arrived, command)] = card.commands(1, timeout=30)
    assert command == relay(1, "S", 2)
    late = arrived - due_monotonic
    assert -0.05 <= late <= 0.2, f"the point ran {late:+.3f} s from its time"
    card.quiet(1.5)

    rows = [e for e in gw.events() if e["who"].startswith("schedule:")]
    assert [(e["who"], e["what"], e["result"]) for e in rows] == [
        ("schedule:porch", "card lights relay 1 on", "sent"),
        ("schedule:hall", "card lights relay 2 on", "sent"),
    ]


def test_a_schedule_disabled_over_http_stays_disabled_after_a_restart(tmp_path, card, make_gateway):
    now = int(time.time())
    gw = make_gateway(config_text(tmp_path) + SITE + holding_now("porch", "lights/1", now)).start()
    card.expect(relay(1, "S", 1))

    status, _, body = gw.post("/api/v1/schedules/porch", {"enabled": False})
    assert status == 200, body
    status, _, listed = gw.request("GET", "/api/v1/schedules")
    [porch] = [s for s in listed["schedules"] if s["name"] == "porch"]
    assert porch["enabled"] is False and porch["next"] == []
    assert any(e["what"] == "schedule porch disabled" for e in gw.events())

    gw.stop()
    gw.start()
    card.quiet(1.5)  # disabled, it applies nothing at start
    status, _, listed = gw.request("GET", "/api/v1/schedules")
    assert [s["enabled"] for s in listed["schedules"] if s["name"] == "porch"] == [False]

    # Enabled again, it applies its state at once.
    status, _, body = gw.post("/api/v1/schedules/porch", {"enabled": True})
    assert status == 200, body
    card.expect(relay(1, "S", 1))
