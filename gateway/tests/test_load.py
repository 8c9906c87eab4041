"""orvaned under a bounded load on loopback: many clients at once, and many
idle event streams. No answer but 200, 202 and 429; every command that was
accepted reaches the far end and the log; memory stays bounded."""
import asyncio
import http.client
import json
import os
import threading
import time

import websockets

from conftest import config_text

CLIENTS = 200
SECONDS = 10
STREAMS = 500
# Growth of the gateway's resident memory allowed under load (not measured
# in sanitizer builds, whose own bookkeeping dominates).
MEMORY_BOUND_KIB = None if os.environ.get("ORVANE_SANITIZED") == "1" else 64 * 1024
# Every client here comes from 127.0.0.1.
ROOMY = "max_connections = 1000\nmax_connections_per_client = 1000"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def test_many_clients_at_once(card, make_gateway, tmp_path):
    gw = make_gateway(config_text(tmp_path, top=ROOMY)).start()
    before = rss_kib(gw.proc.pid)
    statuses = {}
    accepted = []
    lock = threading.Lock()
    stop_at = time.monotonic() + SECONDS

    def client(k):
        conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=60)
        try:
            i = 0
            while time.monotonic() < stop_at:
                if (k + i) % 4 == 0:
                    body = json.dumps({"state": "on" if i % 2 else "off", "wait": False})
                    conn.request("POST", f"/api/v1/cards/pumps/relays/{1 + k % 8}", body=body)
                else:
                    conn.request("GET", "/api/v1/state")
                r = conn.getresponse()
                r.read()
                with lock:
                    statuses[r.status] = statuses.get(r.status, 0) + 1
                    if r.status == 202:
                        accepted.append(k)
                if r.status == 429:
                    time.sleep(float(r.getheader("Retry-After")))
                i += 1
        finally:
            conn.close()

    threads = [threading.Thread(target=client, args=(k,)) for k in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=SECONDS + 120)
    assert not any(t.is_alive() for t in threads)
    assert set(statuses) <= {200, 202, 429}, statuses
    assert statuses.get(202, 0) > 0 and statuses.get(200, 0) > 0

    # Nothing lost: every accepted command goes out and is logged as sent.
    card.commands(len(accepted), timeout=len(accepted) * 0.125 + 60)
    card.quiet(0.5)
    sent = [e for e in gw.events() if e["what"].startswith("card pumps")]
    while len(sent) < len(accepted):
        more = gw.events(after=sent[-1]["id"])
        if not more:
            break
        sent += [e for e in more if e["what"].startswith("card pumps")]
    assert len(sent) == len(accepted) and all(e["result"] == "sent" for e in sent)
    assert MEMORY_BOUND_KIB is None or rss_kib(gw.proc.pid) - before < MEMORY_BOUND_KIB


def test_many_idle_streams(card, make_gateway, tmp_path):
    gw = make_gateway(config_text(tmp_path, top=ROOMY)).start()
    before = rss_kib(gw.proc.pid)

    async def run():
        streams = []
        try:
            for _ in range(STREAMS):
                ws = await websockets.connect(f"ws://127.0.0.1:{gw.port}/api/v1/stream", max_size=None)
                streams.append(ws)
                assert json.loads(await ws.recv())["type"] == "state"
                assert json.loads(await ws.recv())["type"] == "schedules"
            with_streams = rss_kib(gw.proc.pid)
            status = (await asyncio.to_thread(gw.post, "/api/v1/cards/lights/relays/1", {"state": "on"}))[0]
            assert status == 200
            for ws in streams:  # every stream hears of it
                msg = json.loads(await asyncio.wait_for(ws.recv(), 30))
                assert msg["type"] == "relay" and msg["relay"]["state"] == "on"
            return with_streams
        finally:
            await asyncio.gather(*(ws.close() for ws in streams), return_exceptions=True)

    with_streams = asyncio.run(run())
    assert MEMORY_BOUND_KIB is None or with_streams - before < MEMORY_BOUND_KIB
    # The gateway still answers, and forgets the streams once they close.
    gw.wait_for(lambda s: True)
    deadline = time.monotonic() + 15
    while True:
        _, _, text = gw.request("GET", "/metrics")
        if "orvaned_stream_clients 0" in text.decode() or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert "orvaned_stream_clients 0" in text.decode()
