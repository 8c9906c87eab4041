#!/usr/bin/python3
"""The page's screenshots for docs/: a phone (360 px) and a desktop
(1280 px), with one port stopped and a relay pulsing on the other, and the
scenes and schedules further down the desktop's page.

    /usr/bin/python3 gateway/tests/page_screenshots.py [BUILD_DIR] [OUT_DIR]

BUILD_DIR defaults to build/default, OUT_DIR to docs/. It starts two virtual
cards and an orvaned on loopback in a temporary folder, and stops them.
"""
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "default").resolve()
OUT = Path(sys.argv[2] if len(sys.argv) > 2 else ROOT / "docs").resolve()
os.environ.setdefault("ORVANE_TOOL", str(BUILD / "tools" / "orvane" / "orvane"))
os.environ.setdefault("ORVANED", str(BUILD / "gateway" / "orvaned"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from conftest import Gateway, VirtualCard, write_tokens  # noqa: E402
from test_page import O, R, TOKENS, Page, free_port  # noqa: E402

CONFIG = """
listen = "127.0.0.1:{listen}"
state = "{folder}/state.db"
tokens = "{folder}/tokens"
name = "workshop"

[ports.bench]
path = "{folder}/card"
power_on = "leave"

[ports.shed]
path = "{folder}/card2"
power_on = "leave"

[cards.doors]
port = "bench"
address = 1
interlocks = [[5, 6]]
max_on_ms = {{ 4 = 1800000 }}

[cards.doors.relays.1]
name = "gate"
kind = "momentary"
pulse_ms = 800

[cards.doors.relays.2]
name = "heater"
confirm = true

[cards.doors.relays.3]
name = "bell"
pulse_ms = 300

[cards.doors.relays.4]
name = "fan"

[cards.doors.relays.5]
name = "up"

[cards.doors.relays.6]
name = "down"

[cards.doors.relays.8]
hidden = true

[cards.pumps]
port = "shed"
address = 2
relays = {{ 1 = "well", 2 = "tank" }}

[site]
latitude = 52.37
longitude = 4.90
timezone = "Europe/Amsterdam"

[scenes.evening]
relays = {{ "doors/fan" = "on", "doors/bell" = "off", "pumps/tank" = "off" }}

[scenes.away]
relays = {{ "doors/fan" = "off", "doors/heater" = "off" }}

[schedules.fan]
relay = "doors/fan"
on = "sunset-00:15"
off = "23:30"
days = "mon-fri"
random_s = 300

[schedules.well]
relay = "pumps/well"
at = "06:00"
pulse_ms = 600000
days = "mon,wed,fri"

[schedules.night]
scene = "away"
at = "23:45"
"""


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        write_tokens(folder, TOKENS)
        cards = [VirtualCard(folder / "card"), VirtualCard(folder / "card2")]
        gw = Gateway(folder, CONFIG.format(listen=free_port(), folder=folder))
        page = None
        try:
            gw.start(wait_online=())
            gw.wait_for(lambda s: all(p["online"] for p in s["ports"]), token=R)
            gw.post("/api/v1/cards/pumps/relays/1", {"state": "on"}, token=O)
            gw.post("/api/v1/ports/shed/estop", token=O)
            gw.post("/api/v1/cards/doors/relays/4", {"state": "on"}, token=O)
            gw.post("/api/v1/cards/doors/relays/5", {"state": "on"}, token=O)
            gw.post("/api/v1/cards/doors/relays/7", {"pulse_ms": 600000}, token=O)
            page = Page(folder / "chromium")
            for width, height in ((360, 800), (1280, 800)):
                page.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                    "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 640})
                page.open(gw, O)
                page.wait(lambda: "off in" in page.find("#ports").text, "no countdown shown")
                time.sleep(0.5)
                page.driver.save_screenshot(str(OUT / f"page-{width}.png"))
                print(OUT / f"page-{width}.png")
                if width == 1280:
                    page.driver.execute_script(  # the schedules just under the bar
                        "window.scrollBy(0, document.getElementById('schedules').getBoundingClientRect().top"
                        " - document.querySelector('.bar').getBoundingClientRect().bottom - 12)")
                    time.sleep(0.3)
                    page.driver.save_screenshot(str(OUT / "page-schedules.png"))
                    print(OUT / "page-schedules.png")
                page.driver.execute_script("sessionStorage.clear()")
        finally:
            if page:
                page.quit()
            gw.stop()
            for c in cards:
                c.stop()


if __name__ == "__main__":
    main()
