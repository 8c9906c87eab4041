"""The control page's messages in headless Chromium: how the audit log draws
each result, the pulse field's bounds and the notice that says what went
wrong."""
import pytest
from selenium.webdriver.common.by import By

from conftest import VirtualCard, relay
from test_page import O, R, gw, page  # noqa: F401 (fixtures)

# Results the audit log must draw as failures, and those it must not.
FAILURES = {"failed", "refused", "cancelled", "not sent", "offline"}


def notice(page):
    return page.find("#notice").text


def logged(page):
    """(what, result, drawn as a failure) of each event shown, read at once
    (the list is redrawn as events come)."""
    return [tuple(r) for r in page.driver.execute_script(
        "return [...document.querySelectorAll('#events li')].map((li) => ["
        "li.querySelector('.what').textContent, li.querySelector('.result').textContent.split(':')[0],"
        "li.classList.contains('failed')]);")]


def test_only_failures_look_like_failures(gw, card, page, tmp_path):
    page.open(gw, O)
    page.tile("lights", 3).find_element(By.CSS_SELECTOR, ".switch").click()
    card.expect(relay(1, "S", 3))
    page.button("Stop bench").click()
    card.expect((0, "E", 0))
    page.button("Re-arm bench").click()
    page.wait(lambda: ("re-arm", "done") in [r[:2] for r in logged(page)], "no re-arm in the log")

    card.stop()  # the adapter is pulled: a failed write, the port offline
    assert gw.post("/api/v1/cards/lights/relays/3", {"state": "off"}, token=O)[0] == 503
    page.wait(lambda: ("port offline", "offline") in [r[:2] for r in logged(page)], "no port offline in the log")
    back = VirtualCard(tmp_path / "card")
    try:
        page.wait(lambda: [r[:2] for r in logged(page)].count(("port online", "online")) == 2,
                  "the port never came back in the log")
    finally:
        back.stop()

    rows = logged(page)
    results = {r[1] for r in rows}
    assert {"sent", "done", "online", "failed", "offline"} <= results, rows
    for what, result, failed in rows:
        assert failed == (result in FAILURES), (what, result)
    shown = page.find("#events li.failed .result")
    assert shown.value_of_css_property("font-weight") == "600"


# (typed into the field, milliseconds sent, or None: refused on the page)
PULSES = [
    ("0.05", None),
    ("0.09", None),
    ("0", None),
    ("-1", None),
    ("", None),
    ("86400.1", None),
    ("0.1", 100),
    ("0.25", 250),
]


@pytest.mark.parametrize("typed,ms", PULSES, ids=[f"'{t}'" for t, _ in PULSES])
def test_pulse_field_sends_only_what_it_says(gw, card, page, typed, ms):
    page.open(gw, O)
    field = page.find("#pulse-lights")
    field.clear()
    if typed:
        field.send_keys(typed)
    page.tile("lights", 2).find_element(By.CSS_SELECTOR, ".pulse").click()
    pulses = lambda: [e["what"] for e in gw.events(token=R) if "relay 2 pulse" in e["what"]]  # noqa: E731
    if ms is None:
        page.wait(lambda: notice(page), "no notice for a pulse outside the field's bounds")
        # The message names the field's own bounds.
        assert f"from {field.get_attribute('min')} s to {field.get_attribute('max')} s" in notice(page)
        card.quiet(0.5)
        assert pulses() == []
    else:
        card.expect(relay(1, "S", 2), relay(1, "C", 2))
        assert pulses() == [f"card lights relay 2 pulse {ms} ms"]
        assert notice(page) == ""


def test_a_notice_goes_at_the_next_click_that_works(gw, card, page, tmp_path):
    page.open(gw, O)
    field = page.find("#pulse-lights")
    field.clear()
    field.send_keys("0.05")
    pulse = page.tile("lights", 2).find_element(By.CSS_SELECTOR, ".pulse")
    pulse.click()
    page.wait(lambda: notice(page), "no notice for a pulse that is too short")
    field.clear()
    field.send_keys("0.2")
    pulse.click()
    card.expect(relay(1, "S", 2), relay(1, "C", 2))
    page.wait(lambda: notice(page) == "", "the notice stayed after a pulse that worked", timeout=5)

    # A request the gateway refuses: a stop while the port is offline.
    card.stop()
    assert gw.post("/api/v1/cards/lights/relays/3", {"state": "off"}, token=O)[0] == 503
    page.expect_console_error(r"status of 503")
    page.wait(lambda: page.find("#stop-all").is_enabled(), "Stop all is disabled")
    page.button("Stop all").click()
    page.wait(lambda: "stop all" in notice(page), "no notice for a stop that did not reach the port")
    back = VirtualCard(tmp_path / "card")
    try:
        page.wait(lambda: page.button("Re-arm bench").is_displayed(), "no re-arm once the port is back")
        page.button("Re-arm bench").click()
        page.wait(lambda: notice(page) == "", "the notice stayed after a re-arm that worked", timeout=5)
    finally:
        back.stop()
