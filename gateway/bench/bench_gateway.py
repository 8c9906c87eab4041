#!/usr/bin/env python3
"""orvaned's figures on loopback, against a pseudo-terminal whose far end
this script reads itself (every byte time-stamped as it arrives):

- emergency-stop latency at queue depths 0, 10 and 60: from sending the
  request to the first byte of the stop packet at the far end;
- line use under a backlog: packets per second at the far end over 10 s,
  as a share of the 8 per second that the line carries;
- request to first byte at the far end on an idle line, p50 and p99, and
  beside it the pseudo-terminal's own time to carry 30 bytes across;
- GET /api/v1/state requests per second with wrk (when installed);
- how long GET /api/v1/state takes on an idle gateway and while a backlog
  goes out (each packet's result is committed to the database on the event
  loop, which then serves nobody else);
- resident memory idle and with 1,000 event streams;
- a schedule's edge to the first byte of its packet at the far end, on an
  idle line (points a few seconds apart, in UTC).

The far end is read by a process of its own, and the timed requests are
sent, at real-time priority where allowed (as root), so that the script's
own waits for a processor on a busy machine add as little as possible to
the times (orvaned runs as started); each figure is printed with the load
average.

Usage: bench_gateway.py ORVANED [--quick]
Prints the figures; asserts nothing.
"""
import asyncio
import contextlib
import http.client
import json
import multiprocessing
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

STOP = bytes([0x0D, 0x00, 0x45, 0x00, 0xAE])
# 30 bytes no packet holds, written into the line by this script itself.
PROBE = bytes([0xFF]) * 30


def read_far_end(master, out):
    """In a process of its own: every chunk from the pseudo-terminal's
    master, with the monotonic time it arrived (the clock is the machine's,
    so the parent's times compare with it)."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
    except OSError:
        pass  # not allowed: an ordinary process
    while True:
        data = os.read(master, 4096)
        at = time.monotonic()
        if not data:
            return
        out.send((at, data))


class FarEnd:
    """The master side of a pseudo-terminal, read all the time."""

    def __init__(self, link):
        self.master, self.slave = os.openpty()
        os.symlink(os.ttyname(self.slave), link)
        self.chunks = []  # (monotonic time, bytes)
        self.lock = threading.Lock()
        receive, send = multiprocessing.Pipe(duplex=False)
        self.reader = multiprocessing.get_context("fork").Process(target=read_far_end, args=(self.master, send),
                                                                  daemon=True)
        self.reader.start()
        send.close()
        self.thread = threading.Thread(target=self._collect, args=(receive,), daemon=True)
        self.thread.start()

    def _collect(self, receive):
        try:
            while True:
                chunk = receive.recv()
                with self.lock:
                    self.chunks.append(chunk)
        except (EOFError, OSError):
            pass

    def mark(self):
        with self.lock:
            return len(self.chunks)

    def first_time_of(self, pattern, since, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                seen = b""
                for at, data in self.chunks[since:]:
                    seen += data
                    if pattern in seen:
                        return at
            time.sleep(0.001)
        raise RuntimeError("pattern never arrived")

    def arrivals_between(self, start, end):
        """Times at which packets began to arrive (a pseudo-terminal hands
        each 30-byte write over whole)."""
        with self.lock:
            return [at for at, d in self.chunks if start <= at < end]

    def close(self):
        self.reader.terminate()
        self.reader.join()
        self.thread.join(timeout=5)
        os.close(self.master)
        os.close(self.slave)


def request(port, method, path, body=None, conn=None):
    """(status, body); on `conn` when given (kept open, so that the timing
    holds only the request), else on a connection of its own."""
    own = conn is None
    if own:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path, body=json.dumps(body) if body is not None else None)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        if own:
            conn.close()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


@contextlib.contextmanager
def realtime():
    """This thread at the lowest real-time priority while timing, where
    allowed: on a busy machine the client's own wait for a processor
    between taking the time and sending would count as the gateway's."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
    except OSError:
        pass
    try:
        yield
    finally:
        os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))


def load():
    return "load average %.2f" % os.getloadavg()[0]


def percentile(sorted_values, share):
    return sorted_values[max(0, int(len(sorted_values) * share + 0.5) - 1)]


def state_times(port, seconds):
    """Milliseconds each GET /api/v1/state took, one after another on one
    connection for `seconds`, 10 ms apart."""
    times = []
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t0 = time.monotonic()
        request(port, "GET", "/api/v1/state", conn=conn)
        times.append((time.monotonic() - t0) * 1000)
        time.sleep(0.01)
    conn.close()
    return sorted(times)


def describe_times(times):
    return (f"p50 {percentile(times, 0.5):.2f} ms, p99 {percentile(times, 0.99):.2f} ms, "
            f"max {times[-1]:.2f} ms over {len(times)}")


def wait_queue_empty(port):
    while json.loads(request(port, "GET", "/api/v1/state")[1])["ports"][0]["queue"] > 0:
        time.sleep(0.05)


def clock_text(epoch_seconds):
    """HH:MM:SS of a UTC instant, as the configuration writes it."""
    return time.strftime("%H:%M:%S", time.gmtime(epoch_seconds))


def edge_delays(far, first_edge, count, every):
    """From each point's due time to the first byte of its packet."""
    delays = []
    for i in range(count):
        due = first_edge + every * i
        time.sleep(max(0.0, due - 0.5 - time.time()))
        since = far.mark()
        due_monotonic = time.monotonic() + (due - time.time())
        delays.append((far.first_time_of(b"\x0d\x01", since, timeout=every + 5) - due_monotonic) * 1000)
    return sorted(delays)


def main():
    orvaned = sys.argv[1]
    quick = "--quick" in sys.argv
    folder = tempfile.mkdtemp(prefix="orvaned-bench-")
    far = FarEnd(os.path.join(folder, "card"))
    config = os.path.join(folder, "gw.toml")
    # Points due once the gateway is up, measured first.
    edges, every = (5, 2) if quick else (20, 2)
    first_edge = int(time.time()) + 8
    schedules = "".join(f'[schedules.e{i}]\nrelay = "c/{1 + i % 8}"\nat = "{clock_text(first_edge + every * i)}"\n'
                        f'action = "toggle"\n' for i in range(edges))
    with open(config, "w") as f:
        f.write(f"""listen = "127.0.0.1:0"
state = "{folder}/state.db"
max_connections = 2000
max_connections_per_client = 2000
[ports.bench]
path = "{folder}/card"
power_on = "leave"
[cards.c]
port = "bench"
address = 1
[site]
timezone = "UTC"
{schedules}""")
    log = open(os.path.join(folder, "gw.log"), "w+")
    proc = subprocess.Popen([orvaned, "--config", config], stderr=log)
    try:
        port = None
        while port is None:
            log.seek(0)
            m = re.search(r"listening on http://127\.0\.0\.1:(\d+)", log.read())
            port = int(m.group(1)) if m else time.sleep(0.02)
        while not json.loads(request(port, "GET", "/api/v1/state")[1])["ports"][0]["online"]:
            time.sleep(0.02)
        delays = edge_delays(far, first_edge, edges, every)
        print(f"schedule edge to first byte, idle line: median {statistics.median(delays):.2f} ms, "
              f"max {delays[-1]:.2f} ms over {len(delays)} ({load()})")
        print(f"idle resident memory: {rss_kib(proc.pid)} KiB ({load()})")
        idle_state = state_times(port, 2 if quick else 5)

        reps = 3 if quick else 10
        for depth in (0, 10, 60):
            latencies = []
            for _ in range(reps):
                wait_queue_empty(port)
                time.sleep(0.2)
                for i in range(depth + (1 if depth else 0)):  # one being written, depth waiting
                    assert request(port, "POST", f"/api/v1/cards/c/relays/{1 + i % 8}",
                                   {"state": "toggle", "wait": False})[0] == 202
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                conn.connect()
                since = far.mark()
                with realtime():
                    t0 = time.monotonic()
                    assert request(port, "POST", "/api/v1/ports/bench/estop", conn=conn)[0] == 200
                conn.close()
                latencies.append((far.first_time_of(STOP, since) - t0) * 1000)
                # The stop latched the port (as shipped): lift it for the next.
                assert request(port, "POST", "/api/v1/ports/bench/rearm")[0] == 200
            print(f"estop latency at depth {depth}: median {statistics.median(latencies):.1f} ms, "
                  f"max {max(latencies):.1f} ms over {reps} (goal: at most 137.5 ms; {load()})")

        # Line use: keep the queue full for 10 s.
        wait_queue_empty(port)
        seconds = 3 if quick else 10
        stop_at = time.monotonic() + seconds + 1.5

        def feeder():
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            i = 0
            while time.monotonic() < stop_at:
                conn.request("POST", f"/api/v1/cards/c/relays/{1 + i % 8}",
                             body=json.dumps({"state": "toggle", "wait": False}))
                r = conn.getresponse()
                r.read()
                if r.status == 429:
                    time.sleep(0.05)
                i += 1
            conn.close()

        feeders = [threading.Thread(target=feeder) for _ in range(4)]
        for t in feeders:
            t.start()
        time.sleep(1.0)  # the queue fills
        start = time.monotonic()
        busy_state = state_times(port, seconds)
        time.sleep(max(0.0, start + seconds - time.monotonic()))
        arrivals = far.arrivals_between(start, start + seconds)
        for t in feeders:
            t.join()
        # Packets per second from the first to the last arrival: counting
        # whole packets in a window would be off by up to one.
        rate = (len(arrivals) - 1) / (arrivals[-1] - arrivals[0])
        print(f"line use under a backlog: {rate:.3f} packets/s over {seconds} s ({len(arrivals)} packets), "
              f"{rate / 8:.4f} of the line (goal: 0.99 or more; {load()})")
        print(f"GET /api/v1/state, idle gateway: {describe_times(idle_state)}")
        print(f"GET /api/v1/state, while the backlog goes out: {describe_times(busy_state)}")
        request(port, "POST", "/api/v1/ports/bench/estop")
        request(port, "POST", "/api/v1/ports/bench/rearm")

        # The pseudo-terminal's own time to hand 30 bytes to the far end,
        # written by this script at real-time priority: the floor under the
        # next figure. On a busy machine the kernel's work that carries them
        # across waits for a processor too; a serial port has no such step.
        floor = []
        for _ in range(50 if quick else 200):
            time.sleep(0.02)
            since = far.mark()
            with realtime():
                t0 = time.monotonic()
                os.write(far.slave, PROBE)
            floor.append((far.first_time_of(PROBE, since) - t0) * 1000)
        floor.sort()
        print(f"the pseudo-terminal alone, 30 bytes to the far end: {describe_times(floor)} ({load()})")

        # Request to first byte on an idle line.
        samples = []
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        for i in range(50 if quick else 200):
            wait_queue_empty(port)
            time.sleep(0.13)
            since = far.mark()
            with realtime():
                t0 = time.monotonic()
                request(port, "POST", f"/api/v1/cards/c/relays/{1 + i % 8}", {"state": "toggle", "wait": False},
                        conn=conn)
            samples.append((far.first_time_of(b"\x0d\x01", since) - t0) * 1000)
        conn.close()
        samples.sort()
        print(f"request to first byte, idle line: p50 {percentile(samples, 0.5):.2f} ms, "
              f"p99 {percentile(samples, 0.99):.2f} ms, max {samples[-1]:.2f} ms over {len(samples)} "
              f"(goal: p99 under 2 ms; {load()})")

        if shutil.which("wrk"):
            out = subprocess.run(["wrk", "-t2", "-c50", "-d5s" if quick else "-d10s",
                                  f"http://127.0.0.1:{port}/api/v1/state"], capture_output=True, text=True).stdout
            rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
            print(f"GET /api/v1/state with wrk (2 threads, 50 connections): {rps.group(1) if rps else out} "
                  f"requests/s ({load()})")
        else:
            print("GET /api/v1/state: wrk is not installed (apt-get install wrk)")

        async def streams(count):
            opened = []
            try:
                for _ in range(count):
                    ws = await websockets.connect(f"ws://127.0.0.1:{port}/api/v1/stream", max_size=None)
                    await ws.recv()
                    opened.append(ws)
                return rss_kib(proc.pid)
            finally:
                await asyncio.gather(*(ws.close() for ws in opened), return_exceptions=True)

        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
        import websockets
        print(f"resident memory with 1,000 event streams: {asyncio.run(streams(1000))} KiB ({load()})")
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        far.close()
        log.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
