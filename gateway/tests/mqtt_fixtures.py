"""A real MQTT broker for the gateway's tests: Debian's mosquitto on a free
loopback port with a configuration the test writes, and a paho client that
records every message (the stand-in for Home Assistant and other clients).
The broker is stopped when the test ends, whatever happened."""
import json
import queue
import socket
import subprocess
import threading
import time

import paho.mqtt.client as mqtt

from conftest import stop_process


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """mosquitto on 127.0.0.1:PORT; `extra` lines go into its listener's
    configuration (passwords, TLS)."""

    def __init__(self, folder, extra="allow_anonymous true", name="broker"):
        self.folder = folder
        self.port = free_port()
        self.config = folder / f"{name}.conf"
        # Run as whoever runs the tests (mosquitto would switch from root to
        # its own user, who cannot read the test's files).
        self.config.write_text(f"user root\nlistener {self.port} 127.0.0.1\npersistence false\n{extra}\n")
        self.log = folder / f"{name}.log"
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", str(self.config)], stdout=subprocess.DEVNULL,
                                     stderr=open(self.log, "a"))
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"mosquitto did not start:\n{self.log.read_text()}")
                time.sleep(0.05)

    def stop(self):
        if self.proc is not None:
            stop_process(self.proc)
            self.proc = None


class Client:
    """A paho client that subscribes to `topics` and keeps every message
    as (topic, payload text, retained)."""

    def __init__(self, broker, topics=("#",), tls_ca=None, auth=None):
        self.messages = queue.Queue()
        self.seen = []
        self.lock = threading.Lock()
        self.client = mqtt.Client()
        if auth:
            self.client.username_pw_set(*auth)
        if tls_ca:
            self.client.tls_set(ca_certs=str(tls_ca))
        self.client.on_message = self._on_message
        subscribed = threading.Event()
        self.client.on_subscribe = lambda *a: subscribed.set()
        self.client.connect("127.0.0.1", broker.port)
        self.client.subscribe([(t, 1) for t in topics])
        self.client.loop_start()
        assert subscribed.wait(10), "the broker did not confirm the subscription"

    def _on_message(self, client, userdata, m):
        item = (m.topic, m.payload.decode(errors="replace"), bool(m.retain))
        with self.lock:
            self.seen.append(item)
        self.messages.put(item)

    def wait_for(self, topic, payload=None, timeout=15, retained=None):
        """The next message on `topic` (with `payload`, when given)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                t, p, r = self.messages.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no {payload!r} on {topic}; saw {self.seen[-20:]}")
            if t == topic and (payload is None or p == payload) and (retained is None or r == retained):
                return p

    def wait_for_all(self, topics, timeout=15):
        """Messages on every one of `topics`, in any order."""
        deadline = time.monotonic() + timeout
        missing = set(topics)
        while missing:
            try:
                t, _, _ = self.messages.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"nothing on {sorted(missing)}")
            missing.discard(t)

    def drain(self):
        while not self.messages.empty():
            self.messages.get_nowait()

    def retained(self, settle=0.5):
        """{topic: payload} of the retained messages seen so far."""
        time.sleep(settle)
        with self.lock:
            return {t: p for t, p, r in self.seen if r}

    def publish(self, topic, payload, retain=False):
        self.client.publish(topic, payload, qos=1, retain=retain).wait_for_publish()

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()


def mqtt_table(broker, extra=""):
    return f"""
[mqtt]
host = "127.0.0.1"
port = {broker.port}
{extra}
"""
