"""The pinned stop bar on a phone (360 x 800, headless Chromium): at most a
fifth of the screen however many ports there are, stopped or not, with
"Stop all" in it; each port's stop and re-arm within reach in the port's own
header."""
import pytest
from selenium.webdriver.common.by import By

from conftest import write_tokens
from test_page import O, R, TOKENS, free_port, page  # noqa: F401 (fixtures)

PHONE = (360, 800)
BAR_MOST = PHONE[1] // 5


def config(folder, ports):
    """`ports` ports, the first with the virtual card, the others offline;
    one card on each."""
    tokens = write_tokens(folder, TOKENS)
    text = (f'listen = "127.0.0.1:{free_port()}"\nstate = "{folder}/state.db"\ntokens = "{tokens}"\n'
            'name = "workshop"\n')
    names = ["bench", "shed", "garage", "attic"][:ports]
    for i, name in enumerate(names):
        path = folder / ("card" if i == 0 else f"no-such-port-{i}")
        text += f'\n[ports.{name}]\npath = "{path}"\npower_on = "leave"\n\n[cards.{name}-card]\nport = "{name}"\naddress = {i + 1}\n'
    return text, names


def bar_box(page):
    return page.driver.execute_script(
        "const r = document.querySelector('.bar').getBoundingClientRect(); return [r.top, r.height];")


def visible_in(page, css, container):
    return page.driver.execute_script(
        "const e = document.querySelector(arguments[0]); const c = document.querySelector(arguments[1]);"
        "if (!e || !c || !c.contains(e)) return false;"
        "const r = e.getBoundingClientRect(); return r.height > 0 && r.top >= 0 && r.bottom <= innerHeight;",
        css, container)


CASES = [(ports, latched) for ports in (1, 2, 4) for latched in (False, True)]


@pytest.mark.parametrize("ports,latched", CASES, ids=[f"{p}-ports-{'latched' if l else 'armed'}" for p, l in CASES])
def test_stop_bar_takes_at_most_a_fifth_of_a_phone(card, make_gateway, tmp_path, page, ports, latched):
    text, names = config(tmp_path, ports)
    gw = make_gateway(text).start(wait_online=())
    gw.wait_for(lambda s: gw.port_state(s, "bench")["online"], token=R)
    if latched:
        status = gw.post("/api/v1/estop", token=O)[0]
        assert status == (200 if ports == 1 else 503)  # offline ports are latched, not reached
        gw.wait_for(lambda s: all(p["latched"] for p in s["ports"]), token=R)
    width, height = PHONE
    page.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                {"width": width, "height": height, "deviceScaleFactor": 2, "mobile": True})
    page.open(gw, O)
    if latched:
        page.wait(lambda: page.find("#stopped").is_displayed(), "the bar does not say which ports are stopped")
        assert page.find("#stopped").text == "Stopped: " + ", ".join(names)

    for where in ("top", "bottom"):
        page.driver.execute_script(f"window.scrollTo(0, {0 if where == 'top' else 'document.body.scrollHeight'})")
        top, bar_height = bar_box(page)
        assert top == 0 and bar_height <= BAR_MOST, f"the bar is {bar_height} px high ({where})"
        assert visible_in(page, "#stop-all", ".bar"), f"Stop all is not in the bar ({where})"

    # Each port's own stop, and its re-arm when stopped, in its header.
    page.driver.execute_script("window.scrollTo(0, 0)")
    for name in names:
        section = page.find(f"#port-{name}-section")
        stop = section.find_element(By.XPATH, f".//button[normalize-space()='Stop {name}']")
        assert stop.is_enabled()
        rearm = section.find_elements(By.XPATH, f".//button[normalize-space()='Re-arm {name}']")
        assert bool(rearm) and rearm[0].is_displayed() == latched

    if latched:
        # The bar's notice leads to the first stopped port; re-arming it there works.
        page.find("#stopped").click()
        rearm = page.button("Re-arm bench")
        page.wait(lambda: rearm.is_displayed(), "no re-arm for bench")
        page.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", rearm)
        rearm.click()
        page.wait(lambda: not gw.port_state(gw.state(token=R), "bench")["latched"], "bench was not re-armed")
        if ports == 1:
            page.wait(lambda: not page.find("#stopped").is_displayed(), "the bar still says stopped")
        else:
            page.wait(lambda: "bench" not in page.find("#stopped").text, "the bar still names bench")
