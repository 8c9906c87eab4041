"""Scenes and schedules on the page (headless Chromium): a button per scene
that switches the card's relays, asking first where a relay asks; each
schedule with its target, its times as the file writes them, its next edges
in the site's local time (not the browser's) and its enable switch, which
shows what the gateway answers and what other clients change; read-only
tokens and a phone's width."""
import queue
import re
import time

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

from conftest import relay, write_tokens
from test_reload import reload
from test_page import CONTRAST, O, R, TOKENS, free_port, page  # noqa: F401 (fixtures)

# The site is far from the browser's zone (UTC here, +13:45 there in
# December): a time read in the browser's zone would show another hour.
# The interval is on the yard card, so that what it holds at start goes to
# another address than the scenes'.
SITE = """
listen = "127.0.0.1:{listen}"
state = "{folder}/state.db"
tokens = "{folder}/tokens"
name = "lab"

[site]
timezone = "Pacific/Chatham"

[ports.bench]
path = "{folder}/card"
power_on = "leave"

[cards.lights]
port = "bench"
address = 1

[cards.lights.relays.1]
name = "porch"

[cards.lights.relays.2]
name = "heater"
confirm = true

[cards.yard]
port = "bench"
address = 2
relays = {{ 1 = "sprinkler" }}

[scenes.evening]
relays = {{ "lights/porch" = "on", "lights/3" = "on", "lights/4" = "off" }}

[scenes.warm]
relays = {{ "lights/heater" = "on", "lights/porch" = "off" }}

[schedules.night]
relay = "yard/3"
on = "06:00"
off = "06:01"
days = "mon-fri"

[schedules.water]
relay = "yard/sprinkler"
at = "05:30"
pulse_ms = 1000
days = "mon,wed,fri"
"""

MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()
LIGHTS = 1  # the scenes' card's address


@pytest.fixture
def gw(card, make_gateway, tmp_path):
    write_tokens(tmp_path, TOKENS)
    g = make_gateway(SITE.format(listen=free_port(), folder=tmp_path))
    g.start(wait_online=())
    g.wait_for(lambda s: g.port_state(s, "bench")["online"], token=R)
    return g


def schedules(gw):
    status, _, body = gw.request("GET", "/api/v1/schedules", token=R)
    assert status == 200, body
    return {s["name"]: s for s in body["schedules"]}


def site_time(iso):
    """"2026-12-19T06:00:00+13:45" as the page writes it: "19 Dec 06:00"."""
    m = re.match(r"\d{4}-(\d\d)-(\d\d)T(\d\d):(\d\d)", iso)
    return f"{int(m[2])} {MONTHS[int(m[1]) - 1]} {m[3]}:{m[4]}"


def lights_commands(card, count):
    """The next `count` commands for the scenes' card, whatever goes to the
    other card meanwhile."""
    got = []
    while len(got) < count:
        got += [c for _, c in card.commands(1) if c[0] == LIGHTS]
    return got


def lights_quiet(card, seconds=0.5):
    """Nothing reaches the scenes' card within `seconds`."""
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        try:
            _, c = card.lines.get(timeout=left)
        except queue.Empty:
            return
        assert c["address"] != LIGHTS, f"unexpected command at the far end: {c}"


def open_schedules(page, gw, token):
    page.open(gw, token)
    page.wait(lambda: page.find("#schedules").is_displayed() and page.find("#scenes").is_displayed(),
              "the scenes and schedules never showed")


def schedule_item(page, name):
    return page.find(f"li.schedule[data-schedule='{name}']")


def switch_of(page, name):
    return schedule_item(page, name).find_element(By.CSS_SELECTOR, "[role=switch]")


def scene_button(page, name):
    return page.find(f"li[data-scene='{name}'] button")


def test_scenes_and_schedules_are_drawn_in_the_sites_time(gw, card, page):
    open_schedules(page, gw, O)
    assert [b.text for b in page.driver.find_elements(By.CSS_SELECTOR, "#scene-list button")] == ["evening", "warm"]
    assert "porch on" in page.find("li[data-scene='evening']").text
    items = page.driver.find_elements(By.CSS_SELECTOR, "#schedule-list li.schedule")
    assert [i.get_attribute("data-schedule") for i in items] == ["night", "water"]

    # (schedule, target, times and days as the file writes them, last run:
    # the interval's state was applied at start)
    for name, target, times, last in [
        ("night", "yard relay 3", "06:00 → 06:01 · mon-fri", "off, sent"),
        ("water", "sprinkler (yard relay 1)", "05:30 · pulse 1 s · mon,wed,fri", "Last: not run yet"),
    ]:
        item = schedule_item(page, name)
        assert item.find_element(By.CSS_SELECTOR, ".target").text == target
        assert item.find_element(By.CSS_SELECTOR, ".times").text == times
        assert last in item.find_element(By.CSS_SELECTOR, ".last").text
        assert switch_of(page, name).get_attribute("aria-checked") == "true"
        assert switch_of(page, name).is_enabled()

    # The next edges as the gateway gave them, with how long until each.
    views = schedules(gw)
    for name, edges in [("night", ["on", "off"]), ("water", ["at"])]:
        assert [e["edge"] for e in views[name]["next"]] == edges
        lines = schedule_item(page, name).find_elements(By.CSS_SELECTOR, ".next .edge")
        assert len(lines) == len(edges)
        for line, e in zip(lines, views[name]["next"]):
            assert site_time(e["at"]) in line.text, (line.text, e)
            assert re.search(r"\(in \d", line.text), line.text
            assert line.find_element(By.TAG_NAME, "time").get_attribute("datetime") == e["at"]
    assert "06:00 (in" in schedule_item(page, "night").text


def test_a_scene_button_switches_its_relays_offs_first(gw, card, page):
    open_schedules(page, gw, O)
    scene_button(page, "evening").click()
    got = lights_commands(card, 3)
    assert got[0] == relay(LIGHTS, "C", 4), got
    assert sorted(got[1:]) == [relay(LIGHTS, "S", 1), relay(LIGHTS, "S", 3)], got
    page.wait_relay("lights", 1, "on")
    page.wait_relay("lights", 3, "on")
    assert any("scene:evening" in e["who"] for e in gw.events(token=R))


@pytest.mark.parametrize("answer", ["accept", "dismiss"])
def test_a_scene_with_a_relay_that_asks_asks_first(gw, card, page, answer):
    open_schedules(page, gw, O)
    scene_button(page, "warm").click()
    alert = WebDriverWait(page.driver, 5).until(expected_conditions.alert_is_present())
    assert "warm" in alert.text and "heater" in alert.text
    if answer == "accept":
        alert.accept()
        got = lights_commands(card, 2)
        assert got == [relay(LIGHTS, "C", 1), relay(LIGHTS, "S", 2)], got
        page.wait_relay("lights", 2, "on")
    else:
        alert.dismiss()
        lights_quiet(card)
        assert not any("scene:warm" in e["who"] for e in gw.events(token=R))


def test_a_scene_on_a_stopped_port_says_so(gw, card, page):
    page.expect_console_error(r"/api/v1/scenes/evening .* 409")
    open_schedules(page, gw, O)
    assert gw.post("/api/v1/ports/bench/estop", token=O)[0] == 200
    page.wait(lambda: page.find(".banner").is_displayed(), "the stop never showed")
    scene_button(page, "evening").click()
    page.wait(lambda: "scene evening" in page.find("#notice").text, "no notice for a scene on a stopped port")
    assert "latched" in page.find("#notice").text
    # Its ons were refused: nothing switched on.
    assert gw.relay_state(gw.state(token=R), "lights", 1)["state"] != "on"


def test_the_enable_switch_shows_what_the_gateway_says(gw, card, page):
    open_schedules(page, gw, O)
    switch = switch_of(page, "night")
    switch.click()
    page.wait(lambda: switch.get_attribute("aria-checked") == "false", "the switch never showed disabled")
    assert schedules(gw)["night"]["enabled"] is False
    assert "Next: none" in schedule_item(page, "night").text
    assert schedules(gw)["water"]["enabled"] is True

    # Another client enables it again: the stream brings it.
    status, _, body = gw.post("/api/v1/schedules/night", {"enabled": True}, token=O)
    assert status == 200 and body["enabled"] is True, body
    page.wait(lambda: switch.get_attribute("aria-checked") == "true", "the page missed another client's change")
    page.wait(lambda: "(in " in schedule_item(page, "night").find_element(By.CSS_SELECTOR, ".next").text,
              "the next edges never came back")

    # And disables the other one, with the keyboard this time.
    other = switch_of(page, "water")
    page.driver.execute_script("arguments[0].focus()", other)
    other.send_keys(" ")
    page.wait(lambda: other.get_attribute("aria-checked") == "false", "the keyboard did not reach the switch")
    assert schedules(gw)["water"]["enabled"] is False


def test_a_reload_redraws_the_scenes_and_schedules(gw, card, page):
    open_schedules(page, gw, O)
    text = gw.config_path.read_text()
    text = text.replace("[schedules.night]", '[scenes.late]\nrelays = { "lights/4" = "on" }\n\n[schedules.night]')
    gw.config_path.write_text(text[:text.index("[schedules.water]")])
    reload(gw, "configuration re-read")
    page.wait(lambda: [b.text for b in page.driver.find_elements(By.CSS_SELECTOR, "#scene-list button")] ==
              ["evening", "warm", "late"], "the new scene never showed")
    page.wait(lambda: [i.get_attribute("data-schedule") for i in
                       page.driver.find_elements(By.CSS_SELECTOR, "#schedule-list li.schedule")] == ["night"],
              "the removed schedule stayed")
    scene_button(page, "late").click()
    assert lights_commands(card, 1) == [relay(LIGHTS, "S", 4)]


def test_a_read_only_token_sees_the_controls_disabled(gw, card, page):
    open_schedules(page, gw, R)
    for control in [scene_button(page, "evening"), scene_button(page, "warm"),
                    switch_of(page, "night"), switch_of(page, "water")]:
        assert not control.is_enabled(), control.text
    assert switch_of(page, "night").get_attribute("aria-checked") == "true"


@pytest.mark.parametrize("scheme", ["light", "dark"])
def test_the_sections_fit_a_phone_and_read_well(gw, card, page, scheme):
    page.driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
    assert gw.post("/api/v1/schedules/water", {"enabled": False}, token=O)[0] == 200
    open_schedules(page, gw, O)
    for width, height in ((360, 740), (1280, 800)):
        page.driver.set_window_size(width, height)
        page.wait(lambda: page.driver.execute_script("return window.innerWidth") == width, "the window kept its size")
        assert page.driver.execute_script("return document.documentElement.scrollWidth <= window.innerWidth"), \
            f"the page scrolls sideways at {width} px"
        for css in ("#scene-list button", "#schedule-list [role=switch]"):
            for e in page.driver.find_elements(By.CSS_SELECTOR, css):
                right = page.driver.execute_script("return arguments[0].getBoundingClientRect().right", e)
                assert right <= width, f"{css} reaches past the screen at {width} px"
        assert page.driver.execute_script(CONTRAST) == [], f"text with too little contrast at {width} px"
