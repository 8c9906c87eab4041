"""The control page in a real browser (Debian's headless Chromium through
chromedriver and Selenium), against an orvaned on loopback whose far end is
a virtual card. Every test also requires a browser console free of errors,
but for the network errors it causes on purpose (a refused token, a gateway
that is down).

Also, without a browser: how the page's files are served, /whoami, the
newest events, and the stream's token given as a subprotocol.

Screenshots go to ORVANE_SCREENSHOTS (default: the test's temporary folder).
"""
import asyncio
import json
import os
import re
import socket
from pathlib import Path

import pytest
import websockets
from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from conftest import config_text, relay, write_tokens

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
TOKENS = {"reader": ("read", "r" * 20), "operator": ("operate", "o" * 20), "admin": ("admin", "a" * 20)}
R, O, A = (TOKENS[n][1] for n in ("reader", "operator", "admin"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def gateway_config(tmp_path, port, extra=""):
    """Two cards on the port "bench", tokens, a fixed port (so that a
    restarted gateway is found at the same address)."""
    tokens = write_tokens(tmp_path, TOKENS)
    text = config_text(tmp_path, top=f'tokens = "{tokens}"\nname = "lab"') + extra
    return text.replace('listen = "127.0.0.1:0"', f'listen = "127.0.0.1:{port}"')


@pytest.fixture
def gw(card, make_gateway, tmp_path):
    g = make_gateway(gateway_config(tmp_path, free_port()))
    g.start(wait_online=())
    g.wait_for(lambda s: g.port_state(s, "bench")["online"], token=R)
    return g


class Page:
    """A headless Chromium on one gateway's page."""

    def __init__(self, folder):
        options = Options()
        options.binary_location = CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--disable-dev-shm-usage", f"--user-data-dir={folder}", "--window-size=1280,800"):
            options.add_argument(arg)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER, port=free_port()), options=options)
        self.expected_errors = []
        self.console = []

    def expect_console_error(self, pattern):
        """A console error the test causes on purpose."""
        self.expected_errors.append(re.compile(pattern))

    def unexpected_console_errors(self):
        self.console += self.driver.get_log("browser")
        return [e["message"] for e in self.console
                if e["level"] == "SEVERE" and not any(p.search(e["message"]) for p in self.expected_errors)]

    def open(self, gateway, token=None):
        self.driver.get(f"http://127.0.0.1:{gateway.port}/")
        if token:
            self.login(token)
            self.wait(lambda: self.attr("#link", "data-link") == "live", "the stream never opened")

    def login(self, token):
        field = self.find("#token")
        self.wait(lambda: field.is_displayed(), "no sign-in form")
        field.send_keys(token)
        field.send_keys(Keys.ENTER)

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def attr(self, css, name):
        return self.find(css).get_attribute(name)

    def wait(self, predicate, what, timeout=15):
        try:
            WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(lambda _: predicate())
        except TimeoutException:
            raise AssertionError(f"{what}; the page says: {self.find('body').text}") from None

    def tile(self, card, n):
        """The relay's item: its switch, its pulse button, when and why."""
        return self.find(f"li.relay[data-relay='{card}/{n}']")

    def relay_shows(self, card, n, state):
        li = self.tile(card, n)
        pressed = {"on": "true", "off": "false", "unknown": "mixed"}[state]
        return (li.get_attribute("data-state") == state and
                li.find_element(By.CSS_SELECTOR, ".switch").get_attribute("aria-pressed") == pressed)

    def wait_relay(self, card, n, state):
        self.wait(lambda: self.relay_shows(card, n, state), f"{card} relay {n} never showed {state}")

    def button(self, text):
        return self.driver.find_element(By.XPATH, f"//button[normalize-space()='{text}']")

    def events(self):
        return [li.text for li in self.driver.find_elements(By.CSS_SELECTOR, "#events li")]

    def quit(self):
        self.driver.quit()


@pytest.fixture
def page(tmp_path):
    p = Page(tmp_path / "chromium")
    try:
        yield p
        assert p.unexpected_console_errors() == []
    finally:
        p.quit()


def test_clicks_switch_relays_at_the_far_end(gw, card, page):
    page.open(gw, O)
    assert page.relay_shows("lights", 3, "unknown")

    page.tile("lights", 3).find_element(By.CSS_SELECTOR, ".switch").click()
    card.expect(relay(1, "S", 3))
    page.wait_relay("lights", 3, "on")
    assert "by operator" in page.tile("lights", 3).text

    page.tile("lights", 3).find_element(By.CSS_SELECTOR, ".switch").click()
    card.expect(relay(1, "C", 3))
    page.wait_relay("lights", 3, "off")

    # A pulse of the length the card's field says.
    length = page.find("#pulse-lights")
    length.clear()
    length.send_keys("0.5")
    page.tile("lights", 2).find_element(By.CSS_SELECTOR, ".pulse").click()
    card.expect(relay(1, "S", 2), relay(1, "C", 2))
    page.wait_relay("lights", 2, "off")
    assert "card lights relay 2 pulse 500 ms" in [e["what"] for e in gw.events(token=R)]

    page.find("button[aria-label='All relays of pumps off']").click()
    card.expect(*[relay(2, "C", n) for n in range(1, 9)])
    page.wait(lambda: all(page.relay_shows("pumps", n, "off") for n in range(1, 9)), "pumps never all off")

    # The audit log, newest first, with who, what and the result.
    page.wait(lambda: "card pumps relay 8 off" in page.events()[0], "the log does not start with the newest")
    first = page.events()[0]
    assert "operator" in first and "sent" in first


def test_relays_and_the_longest_pulse_are_the_served_documents(gw, card, page):
    status, _, doc = gw.request("GET", "/api/v1/openapi.json")
    assert status == 200
    relays, pulse_ms = (doc["components"]["schemas"][n] for n in ("RelayNumber", "PulseMs"))
    page.open(gw, O)
    for name in ("lights", "pumps"):
        drawn = [li.get_attribute("data-relay") for li in
                 page.driver.find_elements(By.CSS_SELECTOR, f"li.relay[data-relay^='{name}/']")]
        assert drawn == [f"{name}/{n}" for n in range(relays["minimum"], relays["maximum"] + 1)]
        assert float(page.attr(f"#pulse-{name}", "max")) * 1000 == pulse_ms["maximum"]


def test_another_clients_changes_show_without_reload(gw, card, page):
    page.open(gw, O)
    page.driver.execute_script("window.notReloaded = true")

    assert gw.post("/api/v1/cards/lights/relays/1", {"state": "on"}, token=A)[0] == 200
    card.expect(relay(1, "S", 1))
    page.wait_relay("lights", 1, "on")
    assert "by admin" in page.tile("lights", 1).text
    page.wait(lambda: "card lights relay 1 on" in page.events()[0], "the other client's event is not shown")

    # A backlog from elsewhere: the queue length shows, and a click waits in
    # the queue, shown as pending, until its packet has gone out.
    backlog = 40  # five seconds of the line, long enough for a slow browser to look
    for _ in range(backlog):
        assert gw.post("/api/v1/cards/pumps/relays/1", {"state": "toggle", "wait": False}, token=A)[0] == 202
    page.tile("lights", 4).find_element(By.CSS_SELECTOR, ".switch").click()
    busy = page.driver.execute_script(
        "const b = document.querySelector(\"li[data-relay='lights/4'] .switch\");"
        "return [b.closest('li').classList.contains('pending'), b.getAttribute('aria-busy'), b.disabled]")
    assert busy == [True, "true", True]
    page.wait(lambda: re.search(r"queue [1-9]", page.find("#ports .port-head").text), "the queue length is not shown")
    card.commands(backlog)
    card.expect(relay(1, "S", 4))
    page.wait_relay("lights", 4, "on")
    assert "pending" not in page.tile("lights", 4).get_attribute("class")
    page.wait(lambda: "queue 0" in page.find("#ports .port-head").text, "the queue never showed empty again")
    assert page.driver.execute_script("return window.notReloaded") is True


def test_unknown_is_drawn_unlike_off(gw, card, page):
    assert gw.post("/api/v1/cards/lights/relays/2", {"state": "off"}, token=O)[0] == 200
    page.open(gw, R)
    page.wait_relay("lights", 2, "off")
    assert page.relay_shows("lights", 1, "unknown")
    unknown = page.tile("lights", 1).find_element(By.CSS_SELECTOR, ".switch")
    off = page.tile("lights", 2).find_element(By.CSS_SELECTOR, ".switch")
    assert "Unknown" in unknown.text and "Off" in off.text
    style = "const s = getComputedStyle(arguments[0]); return [s.backgroundImage, s.borderTopStyle, s.color];"
    assert page.driver.execute_script(style, unknown) != page.driver.execute_script(style, off)
    assert "gradient" in page.driver.execute_script(style, unknown)[0]


def test_emergency_stop_from_the_keyboard_latches_and_rearms(gw, card, page):
    page.open(gw, O)
    assert gw.post("/api/v1/cards/lights/relays/7", {"state": "on"}, token=O)[0] == 200
    card.expect(relay(1, "S", 7))
    page.wait_relay("lights", 7, "on")

    # Tab from the top of a freshly loaded page: the stop comes within the
    # first few.
    page.driver.refresh()
    page.wait(lambda: page.attr("#link", "data-link") == "live", "the stream never opened after a reload")
    visited = []
    for _ in range(6):
        ActionChains(page.driver).send_keys(Keys.TAB).perform()
        visited.append(page.driver.switch_to.active_element.text)
        if visited[-1] == "Stop all":
            break
    assert visited[-1] == "Stop all", visited
    ActionChains(page.driver).send_keys(Keys.ENTER).perform()
    card.expect((0, "E", 0))

    banner = page.find("#banners .banner")
    page.wait(lambda: banner.is_displayed(), "no latch banner")
    assert "bench" in banner.text
    page.wait_relay("lights", 7, "unknown")
    # What could switch a relay on is disabled; what switches off is not.
    li = page.tile("lights", 7)
    assert not li.find_element(By.CSS_SELECTOR, ".switch").is_enabled()
    assert not li.find_element(By.CSS_SELECTOR, ".pulse").is_enabled()
    all_off = page.find("button[aria-label='All relays of lights off']")
    assert all_off.is_enabled()
    all_off.click()
    card.expect(*[relay(1, "C", n) for n in range(1, 9)])
    page.wait_relay("lights", 7, "off")
    assert not page.tile("lights", 7).find_element(By.CSS_SELECTOR, ".switch").is_enabled()

    page.button("Re-arm bench").click()
    page.wait(lambda: not banner.is_displayed(), "the banner stayed after re-arming")
    page.wait(lambda: page.tile("lights", 7).find_element(By.CSS_SELECTOR, ".switch").is_enabled(),
              "the relay stayed disabled after re-arming")
    page.tile("lights", 7).find_element(By.CSS_SELECTOR, ".switch").click()
    card.expect(relay(1, "S", 7))
    page.wait_relay("lights", 7, "on")

    # The port's own stop.
    page.button("Stop bench").click()
    card.expect((0, "E", 0))
    page.wait(lambda: banner.is_displayed(), "no latch banner after the port's stop")


def test_reconnects_to_a_restarted_gateway(gw, card, page):
    page.open(gw, O)
    page.expect_console_error(r"WebSocket connection to .* failed|ERR_CONNECTION_REFUSED")
    gw.stop()
    page.wait(lambda: page.attr("#link", "data-link") == "down", "no disconnected indicator")
    assert "Disconnected" in page.find("#link").text
    assert not page.tile("lights", 1).find_element(By.CSS_SELECTOR, ".switch").is_enabled()

    gw.start(wait_online=())
    gw.wait_for(lambda s: gw.port_state(s, "bench")["online"], token=R)
    page.wait(lambda: page.attr("#link", "data-link") == "live", "never reconnected", timeout=30)
    assert gw.post("/api/v1/cards/lights/relays/6", {"state": "on"}, token=A)[0] == 200
    page.wait_relay("lights", 6, "on")
    assert page.tile("lights", 1).find_element(By.CSS_SELECTOR, ".switch").is_enabled()


def test_read_only_token_sees_disabled_controls(gw, card, page):
    assert gw.post("/api/v1/cards/lights/relays/1", {"state": "on"}, token=O)[0] == 200
    page.open(gw, R)
    page.wait_relay("lights", 1, "on")
    assert page.find("#readonly").is_displayed()
    assert "reader (read only)" in page.find("#who").text
    buttons = page.driver.find_elements(By.CSS_SELECTOR, ".stop, .switch, .pulse, .all-off, #banners button")
    assert len(buttons) > 30
    assert [b.get_attribute("aria-label") or b.text for b in buttons if b.is_enabled()] == []


def test_without_a_tokens_file_the_page_asks_for_none(card, make_gateway, tmp_path, page):
    gw = make_gateway(config_text(tmp_path)).start()
    page.open(gw)
    page.wait(lambda: page.attr("#link", "data-link") == "live", "the stream never opened")
    assert not page.find("#token").is_displayed() and not page.find("#logout").is_displayed()
    assert page.find("#who").text == "open access"
    page.tile("pumps", 8).find_element(By.CSS_SELECTOR, ".switch").click()
    card.expect(relay(2, "S", 8))
    page.wait_relay("pumps", 8, "on")


def test_wrong_token_is_refused_and_no_token_lands_in_the_url(gw, card, page):
    page.expect_console_error(r"api/v1/whoami .*401")
    page.open(gw)
    page.login("not-a-token-at-all")
    page.wait(lambda: "not valid" in page.find("#login-error").text, "a wrong token was not refused")
    assert page.driver.execute_script("return sessionStorage.length") == 0
    assert page.driver.find_elements(By.CSS_SELECTOR, "li.relay") == []

    page.login(O)
    page.wait(lambda: page.attr("#link", "data-link") == "live", "the right token did not sign in")
    assert page.driver.execute_script("return sessionStorage.getItem('orvane.token')") == O
    assert page.driver.execute_script("return localStorage.length") == 0
    assert O not in page.driver.current_url and "?" not in page.driver.current_url
    # Still signed in after a reload, in this tab.
    page.driver.refresh()
    page.wait(lambda: page.attr("#link", "data-link") == "live", "signed out by a reload")

    page.button("Sign out").click()
    assert page.find("#token").is_displayed()
    assert page.driver.execute_script("return sessionStorage.length") == 0


CONTRAST = """
// Text against the colour behind it (WCAG's ratio); disabled controls and
// hidden text are left out.
function lum(c) {
  const [r, g, b] = c.match(/[\\d.]+/g).slice(0, 3).map(Number).map((v) => {
    v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
function behind(e) {
  for (; e; e = e.parentElement) {
    const s = getComputedStyle(e);
    if (s.backgroundImage !== 'none') return null;  // stripes: checked by their colours
    const m = s.backgroundColor.match(/[\\d.]+/g);
    if (m && (m.length < 4 || Number(m[3]) > 0)) return s.backgroundColor;
  }
  return 'rgb(255, 255, 255)';
}
const low = [];
for (const e of document.querySelectorAll('body *')) {
  if (!e.offsetParent || e.closest('button:disabled, input:disabled')) continue;
  if (![...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())) continue;
  const bg = behind(e);
  if (!bg) continue;
  const [a, b] = [lum(getComputedStyle(e).color), lum(bg)];
  const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  if (ratio < 4.5) low.push(`${e.tagName}.${e.className} "${e.textContent.trim().slice(0, 30)}" ${ratio.toFixed(2)}`);
}
return low;
"""


@pytest.mark.parametrize("scheme", ["light", "dark"])
def test_page_fits_a_phone_and_a_desktop(card, make_gateway, tmp_path, page, scheme):
    # A second port that is not there: offline.
    shed = f'\n[ports.shed]\npath = "{tmp_path / "no-such-port"}"\n\n[cards.heater]\nport = "shed"\naddress = 3\n'
    gw = make_gateway(gateway_config(tmp_path, free_port(), shed)).start(wait_online=())
    gw.wait_for(lambda s: gw.port_state(s, "bench")["online"], token=R)
    assert gw.post("/api/v1/cards/lights/relays", {"relays": {"1": "on", "2": "off", "3": "on"}}, token=O)[0] == 200
    assert gw.post("/api/v1/cards/pumps/relays", {"state": "off"}, token=O)[0] == 200
    assert gw.post("/api/v1/cards/pumps/relays/2", {"state": "on"}, token=O)[0] == 200
    page.driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
    page.open(gw, O)
    page.wait_relay("pumps", 2, "on")
    assert "offline" in page.driver.find_elements(By.CSS_SELECTOR, ".port-head")[1].text
    assert not page.tile("heater", 1).find_element(By.CSS_SELECTOR, ".switch").is_enabled()

    shots = Path(os.environ.get("ORVANE_SCREENSHOTS", tmp_path))
    shots.mkdir(parents=True, exist_ok=True)
    for width, height in ((360, 740), (1280, 800)):
        page.driver.set_window_size(width, height)
        page.wait(lambda: page.driver.execute_script("return window.innerWidth") == width, "the window kept its size")
        assert page.driver.execute_script("return document.documentElement.scrollWidth <= window.innerWidth"), \
            f"the page scrolls sideways at {width} px"
        # On a phone the ports' own stops are in their headers (test_page_bar).
        stops = ("#stop-all",) if width < 640 else ("#stop-all", "#port-stops .stop")
        for where in ("top", "bottom"):
            page.driver.execute_script(f"window.scrollTo(0, {0 if where == 'top' else 'document.body.scrollHeight'})")
            for stop in stops:
                box = page.driver.execute_script(
                    "const r = arguments[0].getBoundingClientRect();"
                    "return [r.top, r.bottom, r.left, r.right, window.innerHeight, window.innerWidth];",
                    page.find(stop))
                top, bottom, left, right, view_h, view_w = box
                assert 0 <= top and bottom <= view_h and 0 <= left and right <= view_w, \
                    f"{stop} is outside the first screen at {width} px ({where}): {box}"
            if where == "top":
                page.driver.save_screenshot(str(shots / f"page-{width}{'' if scheme == 'light' else '-dark'}.png"))
        assert page.driver.execute_script(CONTRAST) == [], f"text with too little contrast at {width} px"


def test_page_files_are_served_with_their_headers(gw):
    # (path, content type); none needs a token.
    files = [("/", "text/html"), ("/app.js", "text/javascript"), ("/api.js", "text/javascript"),
             ("/view.js", "text/javascript"), ("/style.css", "text/css"), ("/icon.svg", "image/svg+xml")]
    for path, content_type in files:
        status, headers, _ = gw.request("GET", path)
        assert status == 200, path
        assert headers["Content-Type"].startswith(content_type), (path, headers)
        csp = headers["Content-Security-Policy"]
        assert "default-src 'none'" in csp and "script-src 'self'" in csp and "unsafe" not in csp
        assert headers["X-Content-Type-Options"] == "nosniff"
        assert headers["Cache-Control"] == "no-store"
    assert gw.request("POST", "/", raw=b"")[0] == 405
    assert gw.request("GET", "/missing.js")[0] == 404
    assert gw.request("GET", "/api/v1/state")[0] == 401


def test_whoami_and_the_newest_events(gw, card):
    for token, name, scope in ((R, "reader", "read"), (O, "operator", "operate"), (A, "admin", "admin")):
        assert gw.request("GET", "/api/v1/whoami", token=token)[2] == {"name": name, "scope": scope, "tokens": True}
    assert gw.request("GET", "/api/v1/whoami")[2] == {"name": None, "scope": "none", "tokens": True}
    assert gw.request("GET", "/api/v1/whoami", token="x" * 20)[0] == 401

    for n in range(1, 6):
        assert gw.post(f"/api/v1/cards/lights/relays/{n}", {"state": "off", "wait": False}, token=O)[0] == 202
    card.commands(5)
    gw.wait_for(lambda s: gw.relay_state(s, "lights", 5)["state"] == "off", token=R)
    status, _, body = gw.request("GET", "/api/v1/events?tail=2", token=R)
    assert status == 200
    assert [e["what"] for e in body["events"]] == ["card lights relay 4 off", "card lights relay 5 off"]
    for query in ("tail=0", "tail=1001", "tail=x", "tail=2&after=1"):
        assert gw.request("GET", f"/api/v1/events?{query}", token=R)[0] == 400, query


def test_stream_takes_the_token_as_a_subprotocol(gw):
    def bearer(secret):
        return "orvane.bearer." + secret.encode().hex()

    async def opens(protocols):
        try:
            async with websockets.connect(f"ws://127.0.0.1:{gw.port}/api/v1/stream",
                                          subprotocols=protocols) as ws:
                return ws.subprotocol, json.loads(await ws.recv())["type"]
        except websockets.exceptions.InvalidStatusCode as e:
            return e.status_code

    # (offered subprotocols, what happens)
    cases = [
        (["orvane", bearer(R)], ("orvane", "state")),
        ([bearer(R), "orvane"], ("orvane", "state")),
        (["orvane", bearer("x" * 20)], 401),
        (["orvane", "orvane.bearer.7"], 401),
        (["orvane", "orvane.bearer.zz"], 401),
        (["orvane"], 401),
    ]
    for protocols, expected in cases:
        assert asyncio.run(opens(protocols)) == expected, protocols
