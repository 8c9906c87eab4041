"""The example programs on a pseudo-terminal: what they send, and that they
refuse bad numbers before opening anything.

Run by CTest with SWITCH_RELAY and RELAY_WALK set to the built examples.
"""
import os
import select
import subprocess

import pytest

SWITCH_RELAY = os.environ["SWITCH_RELAY"]
RELAY_WALK = os.environ["RELAY_WALK"]
S, C, T, E = (ord(x) for x in "SCTE")


def packet(a, c, p):
    return bytes([0x0D, a, c, p, (0xF3 - a - c - p) & 0xFF]) * 6


@pytest.fixture
def line():
    master, slave = os.openpty()
    yield os.ttyname(slave), master
    os.close(master)
    os.close(slave)


def far_end(master):
    out = b""
    while select.select([master], [], [], 0.2)[0]:
        out += os.read(master, 4096)
    return out


def run(program, *args):
    return subprocess.run([program, *args], capture_output=True, text=True, timeout=60)


GOOD = [
    ([SWITCH_RELAY, "1", "3", "on"], packet(1, S, ord("3"))),
    ([SWITCH_RELAY, "0x10", "8", "off"], packet(0x10, C, ord("8"))),
    ([SWITCH_RELAY, "255", "0x1", "toggle"], packet(255, T, ord("1"))),
    ([SWITCH_RELAY, "010", "3", "on"], packet(10, S, ord("3"))),  # decimal, not octal
    ([RELAY_WALK, "0xA"], b"".join(packet(10, S, ord(str(r))) for r in range(1, 9)) + packet(0, E, 0)),
]


@pytest.mark.parametrize("args,sent", GOOD, ids=[" ".join([os.path.basename(a[0]), *a[1:]]) for a, _ in GOOD])
def test_examples_send(line, args, sent):
    path, master = line
    r = run(args[0], path, *args[1:])
    assert r.returncode == 0, r.stderr
    assert far_end(master) == sent


# atoi() took "abc" as address 0 and "3x" as 3.
BAD = [
    *[([SWITCH_RELAY, address, "3", "on"], "an address is 0 to 255")
      for address in ["abc", "", "-1", "+1", " 1", "1 ", "3x", "1.0", "0x", "0x0x5", "256", "0x100",
                      "99999999999999999999"]],
    *[([SWITCH_RELAY, "1", relay, "on"], "a relay is 1 to 8") for relay in ["0", "9", "-3", "3.0", "abc", "0x"]],
    ([SWITCH_RELAY, "1", "3", "onn"], "say on, off or toggle"),
    *[([RELAY_WALK, address], "an address is 0 to 255") for address in ["abc", "", "-1", "3x", "256", "0x0x5"]],
]


@pytest.mark.parametrize("args,says", BAD, ids=[repr(" ".join([os.path.basename(a[0]), *a[1:]])) for a, _ in BAD])
def test_examples_refuse_bad_numbers(line, args, says):
    path, master = line
    r = run(args[0], path, *args[1:])
    assert r.returncode == 2 and says in r.stderr, r.stderr
    assert far_end(master) == b""
