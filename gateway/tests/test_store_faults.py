"""orvaned when its state database fails: another process holds the write
lock, the file is damaged, the disk is full, the file is deleted; and a
SIGTERM with commands queued. The stop reaches the line at once, reads keep
being answered, nothing that went out is missing from the log."""
import contextlib
import os
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

from conftest import config_text, relay

STOP = (0, "E", 0)
# Generous against a hang: the fault it catches took 10 s and more.
STOP_BOUND = 1.0
READ_BOUND = 1.0


def two_ports(tmp_path, top=""):
    return config_text(tmp_path, top=top) + f"""
[ports.attic]
path = "{tmp_path / 'card2'}"
power_on = "leave"

[cards.fans]
port = "attic"
address = 3
"""


@contextlib.contextmanager
def write_lock(path, seconds):
    """Another process holds BEGIN IMMEDIATE on the database for `seconds`."""
    code = ("import sqlite3, sys, time\n"
            "db = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)\n"
            "db.execute('BEGIN IMMEDIATE')\n"
            "print('locked', flush=True)\n"
            "time.sleep(float(sys.argv[2]))\n"
            "db.execute('COMMIT')\n")
    proc = subprocess.Popen([sys.executable, "-c", code, str(path), str(seconds)], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "locked"
        yield proc
        proc.wait(timeout=seconds + 30)  # held its whole time
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()


def in_thread(f, *args, **kw):
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("answer", f(*args, **kw)), daemon=True)
    t.start()
    return t, out


def timed(f, *args, **kw):
    start = time.monotonic()
    result = f(*args, **kw)
    return time.monotonic() - start, result


def arrival_of(card, command, timeout=15):
    """When `command` reached the card, and what came before it."""
    before = []
    while True:
        (at, c), = card.commands(1, timeout)
        if c == command:
            return at, before
        before.append(c)


def rows_in(path):
    db = sqlite3.connect(path)
    try:
        return [dict(zip(("id", "who", "what", "port", "result", "error"), r)) for r in
                db.execute("SELECT id, who, what, port, result, error FROM events ORDER BY id")]
    finally:
        db.close()


def latches_in(path):
    db = sqlite3.connect(path)
    try:
        return [r[0] for r in db.execute("SELECT port FROM latches")]
    finally:
        db.close()


def metric(gw, name):
    status, _, body = gw.request("GET", "/metrics")
    assert status == 200
    text = body.decode() if isinstance(body, bytes) else str(body)
    return next(float(line.split()[-1]) for line in text.splitlines() if line.startswith(name + " "))


def test_a_locked_database_holds_up_no_stop_no_read_and_loses_no_row(card, card2, make_gateway, tmp_path):
    gw = make_gateway(two_ports(tmp_path)).start(wait_online=("bench", "attic"))
    db = tmp_path / "state.db"
    with write_lock(db, 10) as locker:
        # Commands go on: queued on one port, one waiting for its answer on the other.
        for _ in range(6):
            took, (status, _, _) = timed(gw.post, "/api/v1/cards/lights/relays/3", {"state": "toggle", "wait": False})
            assert status == 202 and took < READ_BOUND, f"queueing took {took:.2f} s"
        waiting, waited = in_thread(gw.post, "/api/v1/cards/fans/relays/2", {"state": "on"})
        card2.expect(relay(3, "S", 2))
        assert locker.poll() is None, "the lock is over before the stops"

        # The stop on the busy port: next on the line, whatever the database does.
        asked = time.monotonic()
        busy_stop, busy_answer = in_thread(gw.post, "/api/v1/ports/bench/estop")
        at, before = arrival_of(card, STOP)
        assert at - asked < STOP_BOUND, f"the stop took {at - asked:.2f} s"
        assert before and set(before) == {relay(1, "T", 3)}
        # ...and on the idle one.
        asked = time.monotonic()
        idle_stop, idle_answer = in_thread(gw.post, "/api/v1/ports/attic/estop")
        at, before = arrival_of(card2, STOP)
        assert at - asked < STOP_BOUND, f"the stop took {at - asked:.2f} s"
        assert before == []

        # Reads answer at once and say what fails; the rows not yet written show.
        took, state = timed(gw.state)
        assert took < READ_BOUND
        state = gw.wait_for(lambda s: "locked" in s["store"], timeout=5)
        assert all(p["latched"] for p in state["ports"])
        took, events = timed(gw.events)
        assert took < READ_BOUND
        assert [r["what"] for r in events].count("emergency stop") == 2
        assert [r["id"] for r in events] == sorted(r["id"] for r in events)
        took, waiting_writes = timed(metric, gw, "orvaned_store_waiting")
        assert took < READ_BOUND and waiting_writes > 0
        assert metric(gw, "orvaned_store_ok") == 0
        # A re-arm is not answered before it is on disk: refused, the latch stays.
        status, _, answer = gw.post("/api/v1/ports/attic/rearm")
        assert (status, answer["error"]) == (503, "not recorded")
        assert gw.port_state(gw.state(), "attic")["latched"]
        assert "answer" not in waited  # its row is not on disk yet
        assert locker.poll() is None, "the lock ended before the reads"

    gw.wait_for(lambda s: s["store"] == "ok")
    for t in (waiting, busy_stop, idle_stop):
        t.join(timeout=30)
    assert waited["answer"][0] == 200
    assert busy_answer["answer"][0] == 200 and idle_answer["answer"][0] == 200
    assert metric(gw, "orvaned_store_waiting") == 0
    gw.stop()

    # Every command that went out is in the log, in the order it went out.
    rows = rows_in(db)
    sent = [r["what"] for r in rows if r["result"] == "sent"]
    assert sent.count("card lights relay 3 toggle") >= 1
    assert sent.index("card fans relay 2 on") < sent.index("emergency stop")
    bench = [r["what"] for r in rows if r["port"] == "bench" and r["result"] in ("sent", "cancelled")]
    assert len(bench) == 7 and bench[-1] == "emergency stop"
    assert sorted(latches_in(db)) == ["attic", "bench"]


def test_a_damaged_database_stops_the_start(card, make_gateway, tmp_path):
    gw = make_gateway(config_text(tmp_path)).start()
    assert gw.post("/api/v1/ports/bench/estop")[0] == 200
    assert gw.post("/api/v1/ports/bench/rearm")[0] == 200
    assert gw.post("/api/v1/ports/bench/estop")[0] == 200
    card.expect(STOP, STOP)
    gw.stop()
    db = tmp_path / "state.db"
    con = sqlite3.connect(db)
    con.execute("INSERT INTO pulses VALUES('lights', 2, 1)")
    con.commit()
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    pages = con.execute("SELECT rootpage FROM sqlite_schema WHERE name IN ('latches', 'pulses')").fetchall()
    size = con.execute("PRAGMA page_size").fetchone()[0]
    con.close()
    with open(db, "r+b") as f:
        for (page,) in pages:
            f.seek((page - 1) * size)
            f.write(bytes([0x5A]) * size)

    with pytest.raises(RuntimeError) as refused:
        gw.start()
    assert gw.proc.wait(timeout=10) != 0
    text = str(refused.value)
    assert str(db) in text and "move the file aside" in text and "put back a copy" in text
    gw.log.close()
    gw.proc = None
    card.quiet(0.3)


@pytest.fixture
def small_disk(tmp_path):
    """A 2 MiB tmpfs, unmounted at the end whatever happened."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    where = tmp_path / "disk"
    where.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(where)], check=True)
    try:
        yield where
    finally:
        if subprocess.run(["umount", str(where)]).returncode != 0:
            subprocess.run(["umount", "-l", str(where)])


def fill(folder):
    filler = folder / "filler"
    with contextlib.suppress(OSError):
        with open(filler, "wb") as f:
            while True:
                f.write(b"\0" * 4096)
                f.flush()
    return filler


def test_a_full_disk_keeps_the_latch_refuses_the_rearm_and_recovers(card, make_gateway, tmp_path, small_disk):
    db = small_disk / "state.db"
    gw = make_gateway(config_text(tmp_path).replace(str(tmp_path / "state.db"), str(db)))
    try:
        gw.start()
        assert gw.state()["store"] == "ok"
        filler = fill(small_disk)
        # The write-ahead log grows with each row until a write fails.
        for _ in range(100):
            assert gw.post("/api/v1/cards/pumps/relays/1", {"state": "toggle", "wait": False})[0] == 202
            if gw.state()["store"] != "ok":
                break
        state = gw.wait_for(lambda s: s["store"] != "ok")
        assert "full" in state["store"]
        assert metric(gw, "orvaned_store_ok") == 0

        status, _, answer = gw.post("/api/v1/ports/bench/estop")
        assert status == 200 and answer["latched"] is True
        arrival_of(card, STOP)
        status, _, answer = gw.post("/api/v1/ports/bench/rearm")
        assert (status, answer["error"]) == (503, "not recorded") and "full" in answer["detail"]
        assert gw.port_state(gw.state(), "bench")["latched"]
        assert gw.log_text().count("cannot be written") == 1  # once, not per row

        filler.unlink()
        gw.wait_for(lambda s: s["store"] == "ok")
        assert metric(gw, "orvaned_store_waiting") == 0
        assert "takes writes again" in gw.log_text()
        gw.stop()
        assert latches_in(db) == ["bench"]
        assert "emergency stop" in [r["what"] for r in rows_in(db)]
        gw.start()
        assert gw.port_state(gw.state(), "bench")["latched"]
    finally:
        gw.stop()


def test_a_deleted_database_is_noticed_and_made_again(card, make_gateway, tmp_path):
    db = tmp_path / "state.db"
    gw = make_gateway(config_text(tmp_path)).start()
    assert gw.post("/api/v1/cards/lights/relays/4", {"state": "on"})[0] == 200
    card.expect(relay(1, "S", 4))
    db.unlink()
    db.mkdir()  # in the way: it cannot be made again yet
    state = gw.wait_for(lambda s: s["store"] != "ok")
    assert "deleted or replaced" in state["store"]
    status, _, answer = gw.post("/api/v1/ports/bench/estop")
    assert status == 200 and answer["latched"] is True
    arrival_of(card, STOP)
    db.rmdir()
    gw.wait_for(lambda s: s["store"] == "ok")
    assert latches_in(db) == ["bench"]
    gw.stop()
    rows = [r["what"] for r in rows_in(db)]
    assert "emergency stop" in rows and "state database created again" in rows
    gw.start()
    state = gw.state()
    assert gw.port_state(state, "bench")["latched"]
    assert gw.relay_state(state, "lights", 4)["source"] == "estop"


def test_sigterm_answers_every_queued_command_and_logs_it(card, make_gateway, tmp_path):
    gw = make_gateway(config_text(tmp_path)).start()
    clients = [in_thread(gw.post, "/api/v1/cards/lights/relays/3", {"state": "toggle"}) for _ in range(20)]

    def all_in(s):
        queue = gw.port_state(s, "bench")["queue"]
        went = sum(r["what"] == "card lights relay 3 toggle" for r in gw.events())
        return queue + went >= 20

    gw.wait_for(all_in)
    gw.stop()  # SIGTERM; it must end cleanly
    answers = []
    for t, out in clients:
        t.join(timeout=30)
        answers.append(out["answer"])
    stopped = [a for a in answers if a[0] == 503]
    assert stopped, "every command went out before the stop"
    assert all(a[2] == {"error": "stopping", "detail": "gateway stopping"} for a in stopped)
    assert all(a[0] in (200, 503) for a in answers)

    rows = [r for r in rows_in(tmp_path / "state.db") if r["what"] == "card lights relay 3 toggle"]
    assert len(rows) == 20
    not_sent = [r for r in rows if r["result"] == "not sent"]
    assert len(not_sent) == len(stopped)
    assert all(r["error"] == "gateway stopping" for r in not_sent)
    assert [r["result"] for r in rows] == sorted((r["result"] for r in rows), key=lambda x: x != "sent")
