"""`orvaned --check` finds what cannot work before the gateway is started:
a state folder it cannot write (an error), one that is missing (made by
systemd for the service: a warning), an empty tokens file and a port path
that does not exist (warnings); and a normal start says which state folder
is missing rather than SQLite's "unable to open database file"; it lists each
schedule with its next edge."""
import os
import shutil
import subprocess
import tempfile

import pytest

from conftest import ORVANED

NOBODY = 65534


def write_config(folder, state, ports=(("bench", "port"),), tokens=None):
    """A configuration in `folder`: `ports` as (name, path relative to
    folder), a card on each, and a tokens file of `tokens` lines when given."""
    text = f'listen = "127.0.0.1:0"\nstate = "{state}"\n'
    if tokens is not None:
        (folder / "tokens").write_text("".join(tokens))
        os.chmod(folder / "tokens", 0o600)
        text += f'tokens = "{folder / "tokens"}"\n'
    for i, (name, path) in enumerate(ports):
        text += f'[ports.{name}]\npath = "{folder / path}"\n[cards.card{i}]\nport = "{name}"\naddress = {i}\n'
    (folder / "port").touch()
    (folder / "gw.toml").write_text(text)
    return folder / "gw.toml"


def run(args, as_user=None):
    def drop():
        if as_user is not None:
            os.setgid(as_user)
            os.setuid(as_user)
    return subprocess.run([ORVANED, *args], capture_output=True, text=True, timeout=30, preexec_fn=drop)


TOKEN = "boss admin " + "b" * 20 + "\n"

# (what, a function of the folder giving write_config's arguments besides
#  the folder, exit status, what the log says (or "" for nothing), what
#  standard output ends with)
CASES = [
    ("all well, one of each", lambda f: dict(state=f / "state.db", tokens=[TOKEN]),
     0, "", ": ok (1 port, 1 card, 1 token)\n"),
    ("all well, two of each",
     lambda f: dict(state=f / "state.db", ports=[("a", "port"), ("b", "port2")],
                    tokens=[TOKEN, "kiosk read " + "k" * 20 + "\n"]),
     0, "", ": ok (2 ports, 2 cards, 2 tokens)\n"),
    ("no tokens file", lambda f: dict(state=f / "state.db"), 0, "", ": ok (1 port, 1 card, no tokens)\n"),
    ("an empty tokens file", lambda f: dict(state=f / "state.db", tokens=["# name scope secret\n"]),
     0, "tokens: no tokens in it, so every request that needs one is refused (401); "
        "add one: orvaned token add NAME SCOPE --config ", ": ok (1 port, 1 card, 0 tokens), 1 warning\n"),
    ("a port path that does not exist", lambda f: dict(state=f / "state.db", ports=[("bench", "gone")]),
     0, "gone does not exist: the gateway starts without it and opens it once it appears (hot-plug",
     ": ok (1 port, 1 card, no tokens), 1 warning\n"),
    ("a missing state folder", lambda f: dict(state=f / "none" / "state.db"),
     0, "none does not exist: systemd's StateDirectory=orvane makes /var/lib/orvane for the service, "
        "not this one; make it first: install -d -m 0750 ",
     ": ok (1 port, 1 card, no tokens), 1 warning\n"),
    ("a state folder that is a file", lambda f: dict(state=f / "port" / "state.db"),
     1, "/port is not a folder", None),
    ("a state database that is a folder", lambda f: dict(state=f),
     1, " is not a file", None),
]


@pytest.mark.parametrize("what,make,status,says,ends", CASES, ids=[c[0] for c in CASES])
def test_check_finds(tmp_path, what, make, status, says, ends):
    (tmp_path / "port2").touch()
    config = write_config(tmp_path, **make(tmp_path))
    r = run(["--check", "--config", str(config)])
    assert r.returncode == status, r.stderr
    if says:
        assert says in r.stderr, r.stderr
        kind = "warning: " if status == 0 else ""
        assert r.stderr.startswith("orvaned: " + kind), r.stderr
    else:
        assert r.stderr == ""
    if ends is None:
        assert r.stdout == ""
    else:
        assert r.stdout == str(config) + ends
    assert not (tmp_path / "state.db").exists(), "--check opens no database"


@pytest.fixture
def shared_folder():
    """A folder that every user may look into, for running as nobody."""
    folder = tempfile.mkdtemp(prefix="orvaned-check-")
    os.chmod(folder, 0o755)
    yield folder
    shutil.rmtree(folder)


@pytest.mark.skipif(os.geteuid() != 0, reason="running as another user needs root")
def test_check_finds_a_state_folder_this_user_cannot_write(shared_folder):
    from pathlib import Path
    folder = Path(shared_folder)
    (folder / "state").mkdir(mode=0o755)  # root's own
    config = write_config(folder, folder / "state" / "state.db")
    r = run(["--check", "--config", str(config)], as_user=NOBODY)
    assert r.returncode == 1 and r.stdout == "", r.stderr
    assert f"the state folder {folder / 'state'} cannot be written by this user (uid {NOBODY})" in r.stderr
    # Root may write it, and may make a missing one: nothing to say.
    assert run(["--check", "--config", str(config)]).returncode == 0
    # nobody cannot make a folder in root's: it is told to do it as root.
    config = write_config(folder, folder / "state" / "new" / "state.db")
    r = run(["--check", "--config", str(config)], as_user=NOBODY)
    assert r.returncode == 0 and "make it first as root: install -d -m 0750 " in r.stderr, r.stderr


def test_a_start_says_which_state_folder_is_missing(tmp_path):
    config = write_config(tmp_path, tmp_path / "none" / "state.db")
    r = run(["--config", str(config)])
    assert r.returncode == 1
    assert f"the state folder {tmp_path / 'none'} does not exist" in r.stderr and "StateDirectory" in r.stderr, \
        r.stderr


def test_check_lists_each_schedules_next_edge_in_local_time(tmp_path):
    config = write_config(tmp_path, tmp_path / "state.db")
    config.write_text(config.read_text() + """
[site]
timezone = "Asia/Kolkata"
[schedules.porch]
relay = "card0/1"
on = "00:00:30"
off = "00:00:20"
[schedules.gate]
relay = "card0/2"
at = "06:00"
action = "toggle"
enabled = false
""")
    r = run(["--check", "--config", str(config)])
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].endswith(": ok (1 port, 1 card, no tokens)"), r.stdout
    # Local times with the zone's offset; the file's flag is said, since
    # --check reads no database.
    porch, gate = lines[1:]
    assert porch.startswith("schedule porch: next o") and porch.endswith("+05:30"), porch
    assert gate.startswith("schedule gate: next at ") and "T06:00:00+05:30 (disabled in the file)" in gate, gate
