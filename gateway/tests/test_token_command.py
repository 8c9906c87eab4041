"""`orvaned token add|list|remove` on a configuration in a temporary folder:
a token added is taken by a running gateway once it re-reads the file, and
refused once removed and re-read; the file stays private and keeps its
comments, mode and owner; what cannot be a token is refused and leaves the
file as it was."""
import os
import pwd
import re
import signal
import stat
import subprocess
import time

import pytest

from conftest import ORVANED, config_text

SECRET = re.compile(r"[0-9a-f]{64}\n")


def token(config, *args):
    return subprocess.run([ORVANED, "token", *args, "--config", str(config)], capture_output=True, text=True,
                          timeout=30)


def whoami(gw, secret):
    status, _, body = gw.request("GET", "/api/v1/whoami", token=secret)
    return status, body


def sighup_and_wait(gw, says):
    gw.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 15
    while says not in gw.log_text():
        assert time.monotonic() < deadline, gw.log_text()
        time.sleep(0.02)


@pytest.fixture
def tokens(tmp_path):
    return tmp_path / "tokens"


@pytest.fixture
def config(tmp_path, tokens):
    path = tmp_path / "gw.toml"
    path.write_text(config_text(tmp_path, top=f'tokens = "{tokens}"'))
    return path


def test_a_token_added_is_taken_and_one_removed_refused(card, make_gateway, tmp_path, config, tokens):
    made = token(config, "add", "boss", "admin")
    assert made.returncode == 0, made.stderr
    assert SECRET.fullmatch(made.stdout), "the secret alone, on a line of its own"
    boss = made.stdout.strip()
    assert "systemctl reload orvaned" in made.stderr and "kill -HUP" in made.stderr, made.stderr
    assert boss not in made.stderr
    status = os.stat(tokens)
    assert stat.S_IMODE(status.st_mode) == 0o600
    try:
        service = pwd.getpwnam("orvane").pw_uid
    except KeyError:
        service = None
    assert status.st_uid == (service if os.geteuid() == 0 and service is not None else os.geteuid())

    gw = make_gateway(config_text(tmp_path, top=f'tokens = "{tokens}"'))
    gw.start(wait_online=())
    assert whoami(gw, boss) == (200, {"name": "boss", "scope": "admin", "tokens": True})

    # Added while it runs: taken once the gateway re-reads the file.
    made = token(config, "add", "viewer", "read")
    assert made.returncode == 0, made.stderr
    viewer = made.stdout.strip()
    assert viewer != boss
    assert whoami(gw, viewer)[0] == 401
    sighup_and_wait(gw, "tokens re-read: 2")
    assert whoami(gw, viewer) == (200, {"name": "viewer", "scope": "read", "tokens": True})

    listed = token(config, "list")
    assert listed.returncode == 0, listed.stderr
    assert listed.stdout.split("\n") == ["boss    admin", "viewer  read", ""]
    assert boss not in listed.stdout + listed.stderr and viewer not in listed.stdout + listed.stderr

    removed = token(config, "remove", "viewer")
    assert removed.returncode == 0, removed.stderr
    assert "removed the token viewer" in removed.stderr and "(1 token left)" in removed.stderr, removed.stderr
    assert "systemctl reload orvaned" in removed.stderr
    assert stat.S_IMODE(os.stat(tokens).st_mode) == 0o600
    sighup_and_wait(gw, "tokens re-read: 1")
    assert whoami(gw, viewer)[0] == 401
    assert whoami(gw, boss)[0] == 200
    assert token(config, "list").stdout == "boss  admin\n"
    # Removing the last one: a reload would keep the old tokens, and it says so.
    removed = token(config, "remove", "boss")
    assert removed.returncode == 0 and "stop the gateway to revoke every token" in removed.stderr, removed.stderr


# (what, arguments, what the refusal says)
REFUSED = [
    ("a name in use", ["add", "boss", "read"], "a token named boss is already in"),
    ("an unknown scope", ["add", "other", "root"], 'scope "root" is none of read, operate, admin'),
    ("the gateway's own name", ["add", "gateway", "read"], "could be taken for the gateway's own"),
    ("a name with a colon", ["add", "mqtt:x", "read"], "could be taken for the gateway's own"),
    ("a name that is a comment", ["add", "#x", "read"], "starts with '#'"),
    ("a name of two words", ["add", "two words", "read"], "is one word of printable characters, without spaces"),
    ("an unknown name", ["remove", "nobody"], "no token named nobody in"),
]


@pytest.mark.parametrize("what,args,says", REFUSED, ids=[r[0] for r in REFUSED])
def test_what_cannot_be_a_token_is_refused_and_the_file_kept(config, tokens, what, args, says):
    assert token(config, "add", "boss", "admin").returncode == 0
    before = tokens.read_bytes()
    r = token(config, *args)
    assert r.returncode == 1 and says in r.stderr, r.stderr
    assert r.stdout == ""
    assert tokens.read_bytes() == before
    assert sorted(os.listdir(tokens.parent)) == sorted(["tokens", "gw.toml"]), "no file left behind"


def test_a_file_others_may_read_is_refused_untouched(config, tokens):
    tokens.write_text("boss admin " + "b" * 20 + "\n")
    os.chmod(tokens, 0o640)
    r = token(config, "add", "viewer", "read")
    assert r.returncode == 1 and "chmod 600" in r.stderr, r.stderr
    assert tokens.read_text() == "boss admin " + "b" * 20 + "\n"
    assert stat.S_IMODE(os.stat(tokens).st_mode) == 0o640


def test_remove_keeps_the_other_lines_the_mode_and_the_owner(config, tokens):
    kept = "# the lab's clients\n\nboss admin " + "b" * 20 + "\n# the kiosk\nkiosk read " + "k" * 20 + "\n"
    tokens.write_text(kept + "viewer read " + "v" * 20 + "\n")
    os.chmod(tokens, 0o400)
    owner = (4242, 4343) if os.geteuid() == 0 else (os.geteuid(), os.getegid())
    os.chown(tokens, *owner)
    r = token(config, "remove", "viewer")
    assert r.returncode == 0, r.stderr
    assert "(2 tokens left)" in r.stderr
    assert tokens.read_text() == kept
    status = os.stat(tokens)
    assert (stat.S_IMODE(status.st_mode), status.st_uid, status.st_gid) == (0o400, *owner)
    # The new line goes after the last, and the owner stays too.
    r = token(config, "add", "viewer", "operate")
    assert r.returncode == 0, r.stderr
    assert tokens.read_text() == kept + "viewer operate " + r.stdout
    assert (os.stat(tokens).st_uid, os.stat(tokens).st_gid) == owner


def test_without_a_tokens_key_it_says_to_add_one(tmp_path):
    config = tmp_path / "gw.toml"
    config.write_text(config_text(tmp_path))
    for args in (["list"], ["add", "boss", "admin"], ["remove", "boss"]):
        r = token(config, *args)
        assert r.returncode == 1 and "has no tokens key" in r.stderr and "tokens = " in r.stderr, r.stderr
    assert os.listdir(tmp_path) == ["gw.toml"]


def test_config_may_come_first(config):
    assert token(config, "add", "boss", "admin").returncode == 0
    r = subprocess.run([ORVANED, "--config", str(config), "token", "list"], capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 0 and r.stdout == "boss  admin\n", r.stderr
