"""Relays offered their own way, in the state view and on the page (headless
Chromium): hidden relays, momentary ones pressed for their own pulse, those
that ask before switching on, the countdown to a timed off, interlock groups
drawn together, the configuration's order, and answers that are successes
(202 queued) never drawn as failures."""
import asyncio
import datetime
import json
import time

import pytest
import websockets
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

from conftest import relay, write_tokens
from test_page import O, R, TOKENS, free_port, page  # noqa: F401 (fixtures)

# Ports and cards deliberately not in alphabetical order: the page and the
# state keep the file's.
DOORS = """
listen = "127.0.0.1:{listen}"
state = "{folder}/state.db"
tokens = "{folder}/tokens"
name = "lab"

[ports.west]
path = "{folder}/card"
power_on = "leave"

[ports.east]
path = "{folder}/no-such-port"

[cards.zeta]
port = "west"
address = 1
interlocks = [[5, 6, 7]]
max_on_ms = {{ 3 = 3600000 }}
relays = {{ 4 = "lamp" }}

[cards.alpha]
port = "west"
address = 2

[cards.alpha.relays.1]
name = "gate"
kind = "momentary"
pulse_ms = 400

[cards.alpha.relays.2]
name = "heater"
confirm = true

[cards.alpha.relays.3]
name = "bell"
pulse_ms = 300

[cards.alpha.relays.8]
name = "spare"
hidden = true

[cards.mid]
port = "east"
address = 3
"""


@pytest.fixture
def gw(card, make_gateway, tmp_path):
    write_tokens(tmp_path, TOKENS)
    g = make_gateway(DOORS.format(listen=free_port(), folder=tmp_path))
    g.start(wait_online=())
    g.wait_for(lambda s: g.port_state(s, "west")["online"], token=R)
    return g


def relay_view(state, card, n):
    c = next(c for c in state["cards"] if c["name"] == card)
    return c["relays"][n - 1]


def test_state_shows_how_relays_are_offered_in_the_files_order(gw, card):
    s = gw.state(token=R)
    assert [p["name"] for p in s["ports"]] == ["west", "east"]
    assert [c["name"] for c in s["cards"]] == ["zeta", "alpha", "mid"]
    zeta = next(c for c in s["cards"] if c["name"] == "zeta")
    assert zeta["interlocks"] == [[5, 6, 7]]
    assert next(c for c in s["cards"] if c["name"] == "alpha")["interlocks"] == []
    # (card, relay, kind, hidden, confirm, pulse_ms)
    for c, n, kind, hidden, confirm, pulse_ms in [
        ("alpha", 1, "momentary", False, False, 400),
        ("alpha", 2, "switch", False, True, None),
        ("alpha", 3, "switch", False, False, 300),
        ("alpha", 8, "switch", True, False, None),
        ("zeta", 4, "switch", False, False, None),
    ]:
        r = relay_view(s, c, n)
        assert (r["kind"], r["hidden"], r["confirm"], r["pulse_ms"], r["off_at"]) == \
            (kind, hidden, confirm, pulse_ms, None), (c, n, r)


def iso(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def off_at(gw, card, n):
    return relay_view(gw.state(token=R), card, n)["off_at"]


def test_off_at_follows_pulses_and_the_maximum_on_time(gw, card):
    # A pulse: its end while it runs, nothing once it is over.
    assert gw.post("/api/v1/cards/alpha/relays/4", {"pulse_ms": 1500}, token=O)[0] == 200
    card.expect(relay(2, "S", 4))
    assert off_at(gw, "alpha", 4) is not None
    card.expect(relay(2, "C", 4))
    gw.wait_for(lambda s: relay_view(s, "alpha", 4)["state"] == "off", token=R)
    assert off_at(gw, "alpha", 4) is None

    # A newer command cuts the pulse short: the end goes with it.
    assert gw.post("/api/v1/cards/alpha/relays/5", {"pulse_ms": 60000}, token=O)[0] == 200
    card.expect(relay(2, "S", 5))
    assert off_at(gw, "alpha", 5) is not None
    assert gw.post("/api/v1/cards/alpha/relays/5", {"state": "on"}, token=O)[0] == 200
    card.expect(relay(2, "S", 5))
    assert off_at(gw, "alpha", 5) is None

    # The maximum on-time: from on, an hour away; gone once off.
    assert gw.post("/api/v1/cards/zeta/relays/3", {"state": "on"}, token=O)[0] == 200
    card.expect(relay(1, "S", 3))
    at = off_at(gw, "zeta", 3)
    assert at is not None and at > relay_view(gw.state(token=R), "zeta", 3)["since"]
    assert gw.post("/api/v1/cards/zeta/relays/3", {"state": "off"}, token=O)[0] == 200
    card.expect(relay(1, "C", 3))
    assert off_at(gw, "zeta", 3) is None


def test_a_relay_left_on_keeps_its_off_time_after_a_restart(gw, card):
    assert gw.post("/api/v1/cards/zeta/relays/3", {"state": "on"}, token=O)[0] == 200
    card.expect(relay(1, "S", 3))
    before = off_at(gw, "zeta", 3)
    gw.stop()
    time.sleep(1)
    gw.start(wait_online=())
    s = gw.wait_for(lambda s: gw.port_state(s, "west")["online"] and relay_view(s, "zeta", 3)["off_at"], token=R)
    # Counted from when it went on, not from the restart.
    after = relay_view(s, "zeta", 3)["off_at"]
    assert abs(iso(after) - iso(before)) < datetime.timedelta(seconds=0.5), (before, after)


def test_stream_tells_the_off_time_with_the_relay(gw, card):
    async def watch():
        url = f"ws://127.0.0.1:{gw.port}/api/v1/stream"
        async with websockets.connect(url, subprotocols=["orvane", "orvane.bearer." + R.encode().hex()]) as ws:
            first = json.loads(await ws.recv())
            assert first["type"] == "state" and "interlocks" in first["cards"][0]
            await asyncio.get_running_loop().run_in_executor(
                None, lambda: gw.post("/api/v1/cards/alpha/relays/6", {"pulse_ms": 60000, "wait": False}, token=O))
            while True:
                m = json.loads(await asyncio.wait_for(ws.recv(), 15))
                if m["type"] == "relay" and m["card"] == "alpha" and m["relay"]["number"] == 6:
                    return m["relay"]

    r = asyncio.run(watch())
    assert r["state"] == "on" and r["off_at"] is not None and r["kind"] == "switch"


# --- the page ------------------------------------------------------------------

def tiles(page, card):
    return [li.get_attribute("data-relay") for li in
            page.driver.find_elements(By.CSS_SELECTOR, f"li.relay[data-relay^='{card}/']")]


def test_page_draws_cards_in_order_without_hidden_relays_and_groups_interlocks(gw, card, page):
    page.open(gw, O)
    heads = [h.text for h in page.driver.find_elements(By.CSS_SELECTOR, "#ports h2, #ports h3")]
    assert heads == ["Port west", "zeta", "alpha", "Port east", "mid"]
    assert tiles(page, "alpha") == [f"alpha/{n}" for n in range(1, 8)]  # 8 is hidden
    assert "spare" not in page.find("#ports").text

    group = page.find("li.interlock[data-interlock='5,6,7']")
    inside = [li.get_attribute("data-relay") for li in group.find_elements(By.CSS_SELECTOR, "li.relay")]
    assert inside == ["zeta/5", "zeta/6", "zeta/7"]
    assert "Interlocked 5, 6, 7" in group.text
    # Visibly one thing: a frame around the members, all on one row.
    style = page.driver.execute_script("return getComputedStyle(arguments[0]).borderTopStyle", group)
    assert style != "none"
    tops = {round(li.rect["y"]) for li in group.find_elements(By.CSS_SELECTOR, "li.relay")}
    assert len(tops) == 1, tops
    # The others, outside any group.
    assert page.driver.find_elements(By.CSS_SELECTOR, "li.interlock li.relay[data-relay^='alpha/']") == []


def test_momentary_relay_is_pressed_for_its_own_pulse(gw, card, page):
    page.open(gw, O)
    gate = page.tile("alpha", 1)
    assert gate.get_attribute("data-kind") == "momentary"
    assert gate.find_elements(By.CSS_SELECTOR, ".pulse") == []  # the press is the pulse
    gate.find_element(By.CSS_SELECTOR, ".switch").click()
    card.expect(relay(2, "S", 1), relay(2, "C", 1))
    assert "card alpha relay 1 pulse 400 ms" in [e["what"] for e in gw.events(token=R)]

    # A switch with a pulse of its own: its Pulse button uses it, whatever
    # the card's field says.
    field = page.find("#pulse-alpha")
    field.clear()
    field.send_keys("5")
    bell = page.tile("alpha", 3).find_element(By.CSS_SELECTOR, ".pulse")
    assert "0.3 s" in bell.text
    bell.click()
    card.expect(relay(2, "S", 3), relay(2, "C", 3))
    assert "card alpha relay 3 pulse 300 ms" in [e["what"] for e in gw.events(token=R)]


@pytest.mark.parametrize("answer", ["accept", "dismiss"])
def test_confirm_relay_asks_before_switching_on(gw, card, page, answer):
    page.open(gw, O)
    heater = page.tile("alpha", 2).find_element(By.CSS_SELECTOR, ".switch")
    heater.click()
    alert = WebDriverWait(page.driver, 5).until(expected_conditions.alert_is_present())
    assert "heater" in alert.text and "on" in alert.text
    if answer == "accept":
        alert.accept()
        card.expect(relay(2, "S", 2))
        page.wait_relay("alpha", 2, "on")
        # Off is never asked.
        heater.click()
        card.expect(relay(2, "C", 2))
        page.wait_relay("alpha", 2, "off")
    else:
        alert.dismiss()
        card.quiet(0.5)
        assert [e for e in gw.events(token=R) if "alpha relay 2" in e["what"]] == []
    # Pulsing it switches it on too: asked as well.
    page.tile("alpha", 2).find_element(By.CSS_SELECTOR, ".pulse").click()
    WebDriverWait(page.driver, 5).until(expected_conditions.alert_is_present()).dismiss()
    card.quiet(0.5)


def countdown(page, card, n):
    el = page.tile(card, n).find_element(By.CSS_SELECTOR, ".off-at")
    return el.text if el.is_displayed() else ""


# (what is done, the relay, on the card: what goes out)
TIMED = [
    ("pulse", "alpha", 4, {"pulse_ms": 4000}, [relay(2, "S", 4)]),
    ("max on", "zeta", 3, {"state": "on"}, [relay(1, "S", 3)]),
]


@pytest.mark.parametrize("what,name,n,body,sent", TIMED, ids=[t[0] for t in TIMED])
def test_countdown_to_a_timed_off(gw, card, page, what, name, n, body, sent):
    page.open(gw, O)
    assert countdown(page, name, n) == ""
    assert gw.post(f"/api/v1/cards/{name}/relays/{n}", {**body, "wait": False}, token=O)[0] == 202
    card.expect(*sent)
    page.wait(lambda: countdown(page, name, n).startswith("off in"), f"no countdown for the {what}")
    first = countdown(page, name, n)
    # It ticks on the page, between messages.
    page.wait(lambda: countdown(page, name, n) not in ("", first), "the countdown does not tick", timeout=5)
    if what == "pulse":
        card.expect(relay(2, "C", 4))
    else:
        assert gw.post(f"/api/v1/cards/{name}/relays/{n}", {"state": "off"}, token=O)[0] == 200
        card.expect(relay(1, "C", 3))
    page.wait_relay(name, n, "off")
    page.wait(lambda: countdown(page, name, n) == "", "the countdown stayed once off")


# Makes the page's relay commands ask for an answer at once (202), as a
# gateway under load may give, and keeps the statuses answered.
QUEUED_FETCH = """
const real = window.fetch;
window.answers = [];
window.fetch = async (url, init) => {
  const relayCommand = init?.method === 'POST' && /\\/relays\\//.test(url) && init.body;
  if (relayCommand) init = { ...init, body: JSON.stringify({ ...JSON.parse(init.body), wait: false }) };
  const res = await real(url, init);
  if (relayCommand) window.answers.push(res.status);
  return res;
};
"""


def test_a_queued_answer_is_not_drawn_as_a_failure(gw, card, page):
    page.open(gw, O)
    page.driver.execute_script(QUEUED_FETCH)
    # A backlog, so that the page's command waits in the queue (five
    # seconds of the line: long enough for a slow browser to look).
    backlog = 40
    for _ in range(backlog):
        assert gw.post("/api/v1/cards/zeta/relays/1", {"state": "toggle", "wait": False}, token=O)[0] == 202
    # Clicked from the page's own script: WebDriver's click may wait for a
    # busy page longer than the backlog lasts.
    page.driver.execute_script("arguments[0].click()", page.tile("zeta", 2).find_element(By.CSS_SELECTOR, ".switch"))
    page.wait(lambda: page.driver.execute_script("return window.answers") == [202], "no 202 for the command")
    shown = page.driver.execute_script(
        "const li = document.querySelector(\"li[data-relay='zeta/2']\");"
        "return [li.classList.contains('pending'), li.querySelector('.state').textContent,"
        "document.getElementById('notice').textContent]")
    assert shown == [True, "Queued…", ""], shown
    card.commands(backlog)
    card.expect(relay(1, "S", 2))
    page.wait_relay("zeta", 2, "on")
    page.wait(lambda: "Queued" not in page.tile("zeta", 2).text, "still shown as queued once sent")
    assert page.find("#notice").text == ""
    page.wait(lambda: any("card zeta relay 2 on" in e for e in page.events()), "the command is not in the log")
    drawn = page.driver.execute_script(
        "return [...document.querySelectorAll('#events li')].filter((li) => li.classList.contains('failed'))"
        ".map((li) => li.textContent)")
    assert not [e for e in drawn if "zeta" in e], drawn
    # The row names the port and, set apart, the card.
    row = next(li for li in page.driver.find_elements(By.CSS_SELECTOR, "#events li")
               if "relay 2 on" in li.text)
    assert row.find_element(By.CSS_SELECTOR, ".port-name").text == "port west"
    assert row.find_element(By.CSS_SELECTOR, ".what .card-name").text == "zeta"


def test_signed_out_page_says_where_tokens_come_from(gw, page):
    page.open(gw)
    page.wait(lambda: page.find("#login").is_displayed(), "no sign-in")
    assert "ask the gateway's operator; tokens are lines in the gateway's tokens file" in \
        page.find("#login").text.lower()
