"""orvaned's hot-plug end to end, as far as a machine without USB allows.

The kernel's messages are real: announced for /dev/ptmx through its uevent
file, which only announces (nothing is done to the device). The gateway's
port is a link, as /dev/serial/by-id names are, that the test points at the
virtual card's pseudo-terminal or at /dev/ptmx. The library refuses
/dev/ptmx as a port, so the gateway never holds it or writes to it; here it
only gives the kernel a tty to announce. Skipped where udevd runs, since it
would act on the removal, or where the uevent file cannot be written."""
import os
import time

import pytest

from conftest import relay

UEVENT = "/sys/class/tty/ptmx/uevent"

pytestmark = [
    pytest.mark.skipif(not os.access(UEVENT, os.W_OK), reason=f"{UEVENT} cannot be written here (not root?)"),
    pytest.mark.skipif(os.path.exists("/run/udev/control"), reason="udevd runs here and would act on a removal"),
]


def announce(action):
    with open(UEVENT, "w") as f:
        f.write(action + "\n")


def point(link, target):
    """Points `link` at `target` in one step, as udev replaces a name."""
    fresh = link.with_name(link.name + ".new")
    fresh.symlink_to(target)
    os.replace(fresh, link)


def wait_for_log(gw, text, timeout=15):
    deadline = time.monotonic() + timeout
    while text not in gw.log_text():
        assert time.monotonic() < deadline, f"{text!r} never came in the log:\n{gw.log_text()}"
        time.sleep(0.05)


def config(tmp_path, path):
    return f"""
listen = "127.0.0.1:0"
state = "{tmp_path / 'state.db'}"
[ports.bench]
path = "{path}"
power_on = "leave"

[cards.lights]
port = "bench"
address = 1
"""


def test_removal_takes_the_port_offline_at_once(card, make_gateway, tmp_path):
    link = tmp_path / "usb-Orvane_card-if00-port0"
    pty = os.path.realpath(card.link)
    point(link, pty)
    gw = make_gateway(config(tmp_path, link)).start()
    log = gw.log_text()
    assert log.count("hot-plug") == 1 and "hot-plug: following kernel messages" in log, log
    assert gw.post("/api/v1/cards/lights/relays/1", {"state": "on"})[0] == 200
    card.expect(relay(1, "S", 1))

    # The name now leads to another device, which the kernel announces: the
    # port is still open, so the news changes nothing but the log.
    point(link, "/dev/ptmx")
    announce("add")
    wait_for_log(gw, "port bench (%s): udev says its device is there" % link)
    assert gw.port_state(gw.state(), "bench")["online"]

    # Its removal: offline at once, with nothing written to find out.
    announce("remove")
    s = gw.wait_for(lambda s: not gw.port_state(s, "bench")["online"])
    assert {(r["state"], r["source"]) for c in s["cards"] for r in c["relays"]} == {("unknown", "offline")}
    assert ("port offline", "offline", "No such device") in [(e["what"], e["result"], e["error"]) for e in gw.events()]
    status, _, answer = gw.post("/api/v1/cards/lights/relays/1", {"state": "off"})
    assert (status, answer["error"]) == (503, "offline")

    # A pseudo-terminal is never announced: the retry brings the port back.
    point(link, pty)
    gw.wait_for(lambda s: gw.port_state(s, "bench")["online"])
    assert gw.post("/api/v1/cards/lights/relays/1", {"state": "off"})[0] == 200
    card.expect(relay(1, "C", 1))
    card.quiet()
