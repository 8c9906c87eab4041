"""What a browser can be made to send by a page of another site, and the
HTTP details around it: requests marked cross-origin that would act
(403), names the gateway does not answer to (DNS rebinding: 421), bodies
in a transfer coding it does not read (501, and the connection closed),
HEAD, the Bearer scheme in any case, absolute-form targets.

Against a real headless Chromium (Debian's chromium and chromedriver): a
hostile page on another loopback address whose forms post to the gateway,
and the gateway's own page under a foreign name mapped to 127.0.0.1. The
card's eye (`orvane monitor --virtual --json`) must see nothing.
"""
import http.client
import http.server
import json
import os
import socket
import subprocess
import threading
import time

import pytest

from conftest import ORVANED, TOOL, config_text, relay

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
OPERATOR = "o" * 20


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def with_tokens(tmp_path, top=""):
    tokens = tmp_path / "tokens"
    tokens.write_text(f"operator operate {OPERATOR}\n")
    os.chmod(tokens, 0o600)
    return config_text(tmp_path, top=f'tokens = "{tokens}"\n{top}')


def started(gw, token=None):
    gw.start(wait_online=())
    gw.wait_for(lambda s: gw.port_state(s, "bench")["online"], token=token)
    return gw


def exchange(port, data, timeout=15):
    """Sends raw bytes and reads until the gateway closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        got = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += chunk
        raise AssertionError(f"the connection stayed open: {got!r}")


def statuses(answer):
    """The status codes of the answers in a byte stream, in order."""
    return [int(line.split()[1]) for line in answer.split(b"\r\n") if line.startswith(b"HTTP/1.")]


def untouched(gw, card, token=None):
    """Nothing reached the card, and the gateway still thinks so."""
    card.quiet(0.5)
    s = gw.state(token)
    assert not gw.port_state(s, "bench")["latched"]
    assert [gw.relay_state(s, "lights", n)["state"] for n in (1, 8)] == ["unknown", "unknown"]


# ---------------------------------------------------------------------------
# Cross-origin requests that would act.

FOREIGN = "https://elsewhere.example"
LISTED = "https://panel.example"
ACTS, REFUSED = 200, 403

# (what, headers; "{own}" is the gateway's own origin, "{other}" another
# port of the same address), the status.
CROSS_ORIGIN_CASES = [
    ("no browser headers (curl, scripts, Node-RED)", {}, ACTS),
    ("Sec-Fetch-Site: same-origin", {"Sec-Fetch-Site": "same-origin"}, ACTS),
    ("Sec-Fetch-Site: none (typed by the user)", {"Sec-Fetch-Site": "none"}, ACTS),
    ("Sec-Fetch-Site: cross-site", {"Sec-Fetch-Site": "cross-site", "Origin": FOREIGN}, REFUSED),
    ("Sec-Fetch-Site: same-site", {"Sec-Fetch-Site": "same-site", "Origin": "{other}"}, REFUSED),
    ("Sec-Fetch-Site: cross-site without Origin", {"Sec-Fetch-Site": "cross-site"}, REFUSED),
    ("Sec-Fetch-Site: cross-site from a listed origin", {"Sec-Fetch-Site": "cross-site", "Origin": LISTED}, ACTS),
    ("Sec-Fetch-Site wins over Origin", {"Sec-Fetch-Site": "same-origin", "Origin": FOREIGN}, ACTS),
    ("Origin: own", {"Origin": "{own}"}, ACTS),
    ("Origin: listed", {"Origin": LISTED}, ACTS),
    ("Origin: foreign", {"Origin": FOREIGN}, REFUSED),
    ("Origin: another port of the same address", {"Origin": "{other}"}, REFUSED),
    ("Origin: null (a sandboxed page, a file)", {"Origin": "null"}, REFUSED),
]


@pytest.mark.parametrize("tokens", [False, True], ids=["without tokens", "with tokens"])
def test_requests_marked_cross_origin_do_not_act(card, make_gateway, tmp_path, tokens):
    top = f'origins = ["{LISTED}"]'
    token = OPERATOR if tokens else None
    gw = started(make_gateway(with_tokens(tmp_path, top) if tokens else config_text(tmp_path, top=top)), token)
    own, other = f"http://127.0.0.1:{gw.port}", f"http://127.0.0.1:{gw.port + 1}"
    on = False
    for what, headers, expected in CROSS_ORIGIN_CASES:
        headers = {k: v.format(own=own, other=other) for k, v in headers.items()}
        state = "off" if on else "on"
        status, _, body = gw.post("/api/v1/cards/lights/relays/8", {"state": state}, headers=headers, token=token)
        assert status == expected, (what, body)
        if expected == ACTS:
            card.expect(relay(1, "C" if on else "S", 8))
            on = not on
            continue
        assert body["error"] == "cross-origin", (what, body)
        assert "own page" in body["detail"] and "origins" in body["detail"], body
        card.quiet(0.3)
        # The emergency stop is guarded the same way: nothing goes out.
        status, _, body = gw.post("/api/v1/estop", headers=headers, token=token)
        assert (status, body["error"]) == (403, "cross-origin"), (what, body)
        card.quiet(0.3)
        assert not gw.port_state(gw.state(token), "bench")["latched"], what

    # Safe methods pass whoever asks.
    cross = {"Sec-Fetch-Site": "cross-site", "Origin": FOREIGN}
    assert gw.request("GET", "/api/v1/state", headers=cross, token=token)[0] == 200
    assert gw.request("GET", "/", headers=cross)[0] == 200


@pytest.mark.parametrize("body, key", [
    ('{"state":"=","state":"on"}\r\n', "state"),  # what a text/plain form makes
    ('{"state":"off","wait":true,"wait":false}', "wait"),
    ('{"relays":{"1":"off","1":"on"}}', "1"),
])
def test_duplicate_keys_are_refused(gw_plain, card, body, key):
    path = "/api/v1/cards/lights/relays" + ("" if "relays" in body else "/8")
    status, _, answer = gw_plain.request("POST", path, raw=body)
    assert (status, answer["error"]) == (400, "bad json")
    assert f'"{key}"' in answer["detail"] and "twice" in answer["detail"]
    untouched(gw_plain, card)


@pytest.fixture
def gw_plain(card, make_gateway, tmp_path):
    return make_gateway(config_text(tmp_path)).start()


# ---------------------------------------------------------------------------
# The names the gateway answers to.

HOST_CASES = [
    ("localhost:{port}", 200),
    ("LocalHost", 200),
    ("127.0.0.1", 200),
    ("127.4.5.6:80", 200),
    ("[::1]:{port}", 200),
    ("gw.lan:{port}", 200),  # listed in hosts
    ("evil.example:{port}", 421),
    ("evil.example", 421),
    ("127.0.0.1.evil.example:{port}", 421),
    ("192.168.1.5:{port}", 421),
    ("[::2]:{port}", 421),
]


@pytest.mark.parametrize("tokens", [False, True], ids=["without tokens", "with tokens and hosts"])
def test_only_names_it_answers_to_are_served(card, make_gateway, tmp_path, tokens):
    top = 'hosts = ["GW.lan"]'
    token = OPERATOR if tokens else None
    gw = started(make_gateway(with_tokens(tmp_path, top) if tokens else config_text(tmp_path, top=top)), token)
    for host, expected in HOST_CASES:
        host = host.format(port=gw.port)
        for method, path, body in [("GET", "/", None), ("GET", "/api/v1/state", None),
                                   ("POST", "/api/v1/estop", "")]:
            status, _, answer = gw.request(method, path, raw=body, token=token, headers={"Host": host})
            assert status == expected, (host, method, path, answer)
            if expected == 421:
                assert answer["error"] == "misdirected" and "hosts" in answer["detail"], answer
                card.quiet(0.2)
            else:
                break  # the stop was not sent: the card stays quiet for the next names
    # An HTTP/1.1 request must name one host; HTTP/1.0 may name none.
    for request, expected in [
        (b"GET /api/v1/state HTTP/1.1\r\nConnection: close\r\n\r\n", 400),
        (b"GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", 400),
        (b"GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1:x\r\nConnection: close\r\n\r\n", 400),
        (b"GET /api/v1/state HTTP/1.1\r\nHost: user@127.0.0.1\r\nConnection: close\r\n\r\n", 400),
        (b"GET /api/v1/whoami HTTP/1.0\r\n\r\n", 200),
    ]:
        assert statuses(exchange(gw.port, request)) == [expected], request
    untouched(gw, card, token)


def test_with_tokens_and_no_hosts_any_name_is_served(card, make_gateway, tmp_path):
    gw = started(make_gateway(with_tokens(tmp_path)), OPERATOR)
    for host in ("evil.example:1", "gw.lan", "192.168.1.5:8425"):
        assert gw.request("GET", "/api/v1/state", token=OPERATOR, headers={"Host": host})[0] == 200
        assert gw.request("GET", "/api/v1/state", headers={"Host": host})[0] == 401


def test_absolute_form_target_names_the_host(gw_plain, card):
    port = gw_plain.port
    cases = [
        # (target, Host field, status): the target's authority is checked, not Host.
        (f"http://127.0.0.1:{port}/api/v1/state", "evil.example", 200),
        (f"HTTP://localhost:{port}/api/v1/events?tail=1", "127.0.0.1", 200),
        (f"http://[::1]:{port}/", "127.0.0.1", 200),
        ("http://evil.example/api/v1/state", f"127.0.0.1:{port}", 421),
        ("http://user@127.0.0.1/api/v1/state", "127.0.0.1", 400),
        ("ftp://127.0.0.1/api/v1/state", "127.0.0.1", 400),
        ("api/v1/state", "127.0.0.1", 400),
    ]
    for target, host, expected in cases:
        request = f"GET {target} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()
        assert statuses(exchange(port, request)) == [expected], target
    # It acts like the same path, and its own origin is that authority.
    body = b'{"state":"on"}'
    request = (f"POST http://127.0.0.1:{port}/api/v1/cards/lights/relays/2 HTTP/1.1\r\nHost: elsewhere\r\n"
               f"Origin: http://127.0.0.1:{port}\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    assert statuses(exchange(port, request + body)) == [200]
    card.expect(relay(1, "S", 2))


def test_the_tool_names_an_ipv6_gateway_as_host_wants_it(card, make_gateway, tmp_path):
    with socket.socket(socket.AF_INET6) as s:
        s.bind(("::1", 0))
        port = s.getsockname()[1]
    gw = make_gateway(config_text(tmp_path).replace('listen = "127.0.0.1:0"', f'listen = "[::1]:{port}"'))
    # Started by hand: the fixture's start looks for an IPv4 address.
    gw.log = open(gw.log_path, "a+")
    gw.log_offset = gw.log.tell()
    gw.proc = subprocess.Popen([ORVANED, "--config", str(gw.config_path)], stderr=gw.log, stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 15
    while f"listening on http://[::1]:{port}" not in gw.log_text():
        assert gw.proc.poll() is None and time.monotonic() < deadline, gw.log_text()
        time.sleep(0.02)
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORVANE_")}
    for attempt in range(100):  # until the port is online
        r = subprocess.run([TOOL, "--server", f"http://[::1]:{port}", "set", "lights", "3"], capture_output=True,
                           text=True, timeout=60, env=env)
        if "offline" not in r.stderr:
            break
        time.sleep(0.1)
    assert r.returncode == 0, r.stderr
    card.expect(relay(1, "S", 3))


# ---------------------------------------------------------------------------
# HTTP details.

@pytest.mark.parametrize("coding", ["gzip", "gzip, chunked", "identity", "chunked, chunked"])
def test_unknown_transfer_coding_is_refused_and_nothing_smuggled(gw_plain, card, coding):
    smuggled = b"POST /api/v1/estop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"
    request = (b"POST /api/v1/cards/lights/relays/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               b"Transfer-Encoding: " + coding.encode() + b"\r\n\r\n")
    answer = exchange(gw_plain.port, request + smuggled)
    assert statuses(answer) in ([501], [400]), answer
    if statuses(answer) == [501]:
        assert json.loads(answer.split(b"\r\n\r\n", 1)[1])["error"] == "not implemented"
    untouched(gw_plain, card)


def test_what_is_quoted_back_need_not_be_utf8(gw_plain, card):
    # Error details quote the path, Origin, Transfer-Encoding: bytes that are
    # not UTF-8 must neither stop the gateway nor go out as they came.
    for request, expected in [
        (b"GET /\xff HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 404),
        (b"POST /api/v1/estop HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://\xff\r\nContent-Length: 0\r\n"
         b"Connection: close\r\n\r\n", 403),
        (b"POST /api/v1/estop HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: \xff\r\n\r\n", 501),
    ]:
        answer = exchange(gw_plain.port, request)
        assert statuses(answer) == [expected], answer
        json.loads(answer.split(b"\r\n\r\n", 1)[1].decode("utf-8"))
    untouched(gw_plain, card)


def test_chunked_bodies_still_work(gw_plain, card):
    body = b'{"state":"on"}'
    request = (b"POST /api/v1/cards/lights/relays/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
               b"Connection: close\r\n\r\n" + b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n")
    assert statuses(exchange(gw_plain.port, request)) == [200]
    card.expect(relay(1, "S", 1))


def test_head_is_get_without_the_body(gw_plain, card):
    conn = http.client.HTTPConnection("127.0.0.1", gw_plain.port, timeout=30)
    try:
        for path in ("/", "/app.js", "/api/v1/state", "/api/v1/openapi.json", "/metrics", "/nowhere"):
            conn.request("GET", path)
            get = conn.getresponse()
            body = get.read()
            # On the same connection: a body after HEAD's header would be
            # read as the next answer.
            conn.request("HEAD", path)
            head = conn.getresponse()
            assert head.read() == b"", path
            assert head.status == get.status, path
            assert int(head.getheader("Content-Length")) == len(body), path
            same = ("Content-Type", "Content-Security-Policy", "Cache-Control", "X-Content-Type-Options")
            assert [head.getheader(h) for h in same] == [get.getheader(h) for h in same], path
        # HEAD where only POST goes is refused as GET is.
        conn.request("HEAD", "/api/v1/estop")
        r = conn.getresponse()
        assert (r.status, r.getheader("Allow"), r.read()) == (405, "POST", b"")
        conn.request("POST", "/api/v1/state", body="{}")
        r = conn.getresponse()
        r.read()
        assert (r.status, r.getheader("Allow")) == (405, "GET")
    finally:
        conn.close()
    untouched(gw_plain, card)


def test_bearer_scheme_in_any_case(card, make_gateway, tmp_path):
    gw = started(make_gateway(with_tokens(tmp_path)), OPERATOR)
    for auth, expected in [(f"Bearer {OPERATOR}", 200), (f"bearer {OPERATOR}", 200), (f"BEARER {OPERATOR}", 200),
                           (f"bEaReR   {OPERATOR}", 200), (f"Basic {OPERATOR}", 401), (f"Bearer{OPERATOR}", 401),
                           (f"Bearer x{OPERATOR}", 401)]:
        status, _, body = gw.request("GET", "/api/v1/whoami", headers={"Authorization": auth})
        assert status == expected, (auth, body)
        if status == 200:
            assert body["name"] == "operator"


# ---------------------------------------------------------------------------
# In a real browser.

class Browser:
    """Headless Chromium with its own profile; `extra` arguments added."""

    def __init__(self, folder, *extra):
        from selenium import webdriver
        from selenium.webdriver.chrome.options import Options
        from selenium.webdriver.chrome.service import Service
        options = Options()
        options.binary_location = CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--disable-dev-shm-usage", f"--user-data-dir={folder}", *extra):
            options.add_argument(arg)
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER, port=free_port()), options=options)

    def text(self):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.TAG_NAME, "body").text

    def wait(self, predicate, what, timeout=15):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError(f"{what}; the browser shows {self.driver.current_url}: {self.text()}")
            time.sleep(0.05)


@pytest.fixture
def browser(tmp_path):
    made = []

    def make(*extra):
        b = Browser(tmp_path / f"chromium{len(made)}", *extra)
        made.append(b)
        return b

    yield make
    for b in made:
        b.driver.quit()


HOSTILE_PAGE = """<!doctype html><title>A page of another site</title>
<form id="relay" method="post" enctype="text/plain" action="{gateway}/api/v1/cards/lights/relays/8">
<input name='{{"state":"' value='","state":"on"}}'></form>
<form id="estop" method="post" action="{gateway}/api/v1/estop"></form>
"""


@pytest.fixture
def hostile_site(gw_plain):
    """A page on another loopback address (another site) whose forms post
    to the gateway; stopped at the end."""
    page = HOSTILE_PAGE.format(gateway=f"http://127.0.0.1:{gw_plain.port}").encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.2", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.2:{server.server_address[1]}/"
    finally:
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize("form", ["relay", "estop"])
def test_a_form_on_another_site_switches_nothing(gw_plain, card, browser, hostile_site, form):
    b = browser()
    b.driver.get(hostile_site)
    b.driver.execute_script(f"document.getElementById('{form}').submit()")
    b.wait(lambda: b.driver.current_url.startswith(f"http://127.0.0.1:{gw_plain.port}/"), "the form was not sent")
    b.wait(lambda: "cross-origin" in b.text(), "the gateway did not refuse the form")
    untouched(gw_plain, card)


def test_the_page_under_a_foreign_name_gets_nothing(gw_plain, card, browser):
    # DNS rebinding: a name the attacker controls now leads to 127.0.0.1.
    b = browser("--host-resolver-rules=MAP evil.example 127.0.0.1")
    b.driver.get(f"http://evil.example:{gw_plain.port}/")
    b.wait(lambda: "misdirected" in b.text(), "the page loaded under a foreign name")
    # A script of that origin asks as the gateway's own page would.
    script = """const done = arguments[arguments.length - 1];
        fetch('/api/v1/cards/lights/relays/1', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                                 body: '{"state":"on"}'})
          .then(r => fetch('/api/v1/estop', {method: 'POST'}).then(s => done([r.status, s.status])))
          .catch(e => done(String(e)));"""
    assert b.driver.execute_async_script(script) == [421, 421]
    untouched(gw_plain, card)
    # Under its own names the page loads.
    for name in ("127.0.0.1", "localhost"):
        b.driver.get(f"http://{name}:{gw_plain.port}/")
        b.wait(lambda: "misdirected" not in b.text() and b.driver.title, f"the page did not load at {name}")
