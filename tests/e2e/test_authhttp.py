"""The HTTP plugin against a real web endpoint: a threaded http.server that
records every request it gets and answers by what the request carries."""

import json
import socket
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import free_port, start_plugin_broker
from mqttraw import CONNACK, PINGREQ_PACKET, PINGRESP_PACKET, RawClient, connect_packet

IO_TIMEOUT = 10.0
NOT_AUTHORIZED = 5


class Endpoint:
    """The web endpoints. POST /auth answers the status that a user name
    "sNNN" names (200 otherwise, for "slow" once the test releases it, 401 for
    an empty one); GET /acl refuses topics under "deny/"; GET /redirect sends a 302 to
    /acl with the same query, POST /redirect one to /auth."""

    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        self.slow_started = threading.Event()
        self.slow_released = threading.Event()
        endpoint = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, status, headers=()):
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def record(self, form, raw):
                path = urllib.parse.urlsplit(self.path).path
                entry = {"method": self.command, "path": path, "form": form, "raw": raw,
                         "type": self.headers.get("Content-Type")}
                with endpoint.lock:
                    endpoint.requests.append(entry)
                return entry

            def do_POST(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
                form = dict(urllib.parse.parse_qsl(raw, keep_blank_values=True))
                entry = self.record(form, raw)
                user = form.get("username", "")
                if entry["path"] == "/redirect":
                    return self.answer(302, [("Location", "/auth")])
                if entry["path"] != "/auth":
                    return self.answer(404)
                if user == "slow":
                    endpoint.slow_started.set()
                    endpoint.slow_released.wait(IO_TIMEOUT)
                    return self.answer(200)
                if user == "":
                    return self.answer(401)
                if user.startswith("s") and user[1:].isdigit():
                    return self.answer(int(user[1:]))
                return self.answer(200)

            def do_GET(self):
                parts = urllib.parse.urlsplit(self.path)
                form = dict(urllib.parse.parse_qsl(parts.query, keep_blank_values=True))
                self.record(form, parts.query)
                if parts.path == "/redirect":
                    return self.answer(302, [("Location", "/acl?" + parts.query)])
                if parts.path != "/acl":
                    return self.answer(404)
                return self.answer(403 if form.get("topic", "").startswith("deny/") else 200)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def taken(self, path=None):
        with self.lock:
            return [r for r in self.requests if path is None or r["path"] == path]

    def wait_for(self, path, count, timeout=IO_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.taken(path)
            if len(got) >= count:
                return got
            time.sleep(0.01)
        raise AssertionError(f"{count} requests to {path} expected; got {self.taken()}")

    def close(self):
        self.slow_released.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def endpoint():
    e = Endpoint()
    yield e
    e.close()


@pytest.fixture
def plugin_broker(run_broker, tmp_path):
    """Factory: a broker with the HTTP plugin on and `settings` as its file."""

    def start(settings):
        plugin_dir = tmp_path / "plugins" / "authhttp"
        plugin_dir.mkdir(parents=True, exist_ok=True)
        (plugin_dir / "http.json").write_text(json.dumps(settings))
        return start_plugin_broker(run_broker, tmp_path, ["authhttp"])

    return start


def send_connect(port, client_id, **kw):
    sock = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
    sock.sendall(connect_packet(client_id, keepalive=60, **kw))
    return sock


def read_connack(sock):
    """The CONNACK's (session present, return code)."""
    data = b""
    while len(data) < 4:
        chunk = sock.recv(4 - len(data))
        assert chunk, f"closed after {data!r}"
        data += chunk
    assert data[0] == CONNACK << 4 and data[1] == 2, data
    return data[2], data[3]


def closed(sock):
    sock.settimeout(IO_TIMEOUT)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def login(port, client_id, **kw):
    sock = send_connect(port, client_id, **kw)
    return sock, read_connack(sock)


def settings(endpoint, **kw):
    out = {"auth": endpoint.url + "/auth", "onSubscribe": endpoint.url + "/acl",
           "onPublish": endpoint.url + "/never"}
    out.update(kw)
    return out


@pytest.mark.parametrize("user,admitted", [("ok", True), ("s401", False), ("s403", False),
                                           ("s500", False)])
def test_the_status_of_auth_decides_the_login(plugin_broker, endpoint, user, admitted):
    b = plugin_broker(settings(endpoint))
    sock, ack = login(b.port, "c-" + user, username=user, password="pw")
    if admitted:
        assert ack == (0, 0)
        sock.sendall(PINGREQ_PACKET)  # the connection is served
        assert sock.recv(2) == PINGRESP_PACKET
    else:
        assert ack == (0, NOT_AUTHORIZED)
        assert closed(sock)
    sock.close()
    (req,) = endpoint.taken("/auth")
    assert req["method"] == "POST"
    assert req["type"] == "application/x-www-form-urlencoded"
    assert req["form"] == {"username": user, "password": "pw", "clientid": "c-" + user}
    assert list(req["form"]) == ["username", "password", "clientid"]
    assert endpoint.taken("/never") == []  # "onPublish" is never asked


def test_a_refused_login_leaves_no_trace(plugin_broker, endpoint):
    b = plugin_broker(settings(endpoint))
    watcher = RawClient(b.port, "watcher", username="ok")
    assert watcher.subscribed(1, [("$SYS/#", 0)]) == [0]
    holder = RawClient(b.port, "held", username="ok")
    watcher.publishes_until("$SYS/broker/connection/clients/held")
    sock, ack = login(b.port, "held", username="s403")
    assert ack == (0, NOT_AUTHORIZED)
    assert closed(sock)
    # Neither a notice nor the replacement of the connection filed under the
    # same identifier.
    assert watcher.until_pingresp() == []
    assert holder.until_pingresp() == []
    assert "client exist, close old..." not in b.stderr()
    watcher.close()
    holder.close()


@pytest.mark.parametrize("auth", ["unreachable", "absent"])
def test_a_login_without_a_response_is_refused(plugin_broker, endpoint, auth):
    if auth == "unreachable":
        cfg = settings(endpoint, auth=f"http://127.0.0.1:{free_port()}/auth")
    else:
        cfg = settings(endpoint)
        del cfg["auth"]
    b = plugin_broker(cfg)
    sock, ack = login(b.port, "c1", username="ok", password="secret-pw")
    assert ack == (0, NOT_AUTHORIZED)
    assert closed(sock)
    log = b.wait_log("request acl: ")
    records = [json.loads(line) for line in log.splitlines() if '"request acl: "' in line]
    assert len(records) == 1 and records[0]["logger"] == "http" and records[0]["error"]
    assert "secret-pw" not in log


def test_values_arrive_decoded_as_sent(plugin_broker, endpoint):
    b = plugin_broker(settings(endpoint))
    user, password, client_id = "a&b=c+d e%", "p&=+ w\u00e9", "id&=+ x"
    cli = RawClient(b.port, client_id, username=user)
    # RawClient sends no password; a raw CONNECT carries one.
    sock, ack = login(b.port, "other", username=user, password=password)
    assert ack == (0, 0)
    forms = [r["form"] for r in endpoint.wait_for("/auth", 2)]
    assert {"username": user, "password": "", "clientid": client_id} in forms
    assert {"username": user, "password": password, "clientid": "other"} in forms

    assert cli.subscribed(1, [("x/+/#", 0)]) == [0]
    (acl,) = endpoint.taken("/acl")
    assert acl["form"] == {"username": user, "access": "sub", "topic": "x/+/#"}
    assert "topic=x%2F%2B%2F%23" in acl["raw"]
    assert "username=a%26b%3Dc%2Bd+e%25" in acl["raw"]
    cli.close()
    sock.close()


def test_every_publish_and_every_filter_is_asked(plugin_broker, endpoint):
    b = plugin_broker(settings(endpoint))
    cli = RawClient(b.port, "c1", username="u1")
    assert cli.subscribed(1, [("a/b", 1), ("deny/x", 0), ("c/#", 0)]) == [1, 0x80, 0]
    cli.publish("a/b", "m1")
    cli.publish("a/b", "m2", qos=1, pid=7)
    cli.publish("deny/x", "m3")
    seen = cli.until_pingresp()
    assert [(p.kind, getattr(p, "payload", None)) for p in seen] == [
        (3, b"m1"), (4, None), (3, b"m2")]
    asked = [(r["form"]["access"], r["form"]["topic"]) for r in endpoint.taken("/acl")]
    assert asked == [("sub", "a/b"), ("sub", "deny/x"), ("sub", "c/#"),
                     ("pub", "a/b"), ("pub", "a/b"), ("pub", "deny/x")]
    assert all(r["form"]["username"] == "u1" for r in endpoint.taken("/acl"))
    cli.close()


def test_a_redirect_to_an_allowing_url_allows(plugin_broker, endpoint):
    b = plugin_broker(settings(endpoint, onSubscribe=endpoint.url + "/redirect"))
    cli = RawClient(b.port, "c1", username="u1")
    assert cli.subscribed(1, [("a/b", 0), ("deny/x", 0)]) == [0, 0x80]
    assert [r["path"] for r in endpoint.taken()][-4:] == ["/redirect", "/acl", "/redirect", "/acl"]
    cli.close()


def test_a_redirected_login_is_followed_without_the_credentials(plugin_broker, endpoint):
    b = plugin_broker(settings(endpoint, auth=endpoint.url + "/redirect"))
    sock, ack = login(b.port, "c1", username="ok", password="pw")
    assert ack == (0, NOT_AUTHORIZED)  # GET /auth is not a login
    assert [(r["method"], r["path"], r["raw"]) for r in endpoint.taken()] == [
        ("POST", "/redirect", "username=ok&password=pw&clientid=c1"), ("GET", "/auth", "")]
    sock.close()


def test_a_cluster_link_is_asked_but_always_admitted(plugin_broker, endpoint):
    b = plugin_broker(settings(endpoint))
    link = RawClient(b.cport, "node-1")  # admitted, though the endpoint answered 401
    (req,) = endpoint.taken("/auth")
    assert req["form"] == {"username": "", "password": "", "clientid": "node-1"}
    assert link.subscribed(1, [("deny/#", 0)]) == [0]
    link.publish("deny/x", "m")
    link.until_pingresp()
    assert endpoint.taken("/acl") == []
    link.close()


def test_a_slow_login_does_not_hold_up_another(plugin_broker, endpoint):
    b = plugin_broker(settings(endpoint))
    slow = send_connect(b.port, "slow-1", username="slow")
    assert endpoint.slow_started.wait(IO_TIMEOUT)
    sock, ack = login(b.port, "quick-1", username="ok")
    assert ack == (0, 0)  # while the slow check is still unanswered
    endpoint.slow_released.set()
    assert read_connack(slow) == (0, 0)
    sock.close()
    slow.close()


def test_a_missing_or_bad_file_ends_the_broker(run_broker, tmp_path):
    port = free_port()
    (tmp_path / "broker.json").write_text(json.dumps({"port": str(port), "plugins": ["authhttp"]}))
    b = run_broker(["-c", "broker.json"], cwd=tmp_path)
    assert b.proc.wait(timeout=IO_TIMEOUT) == 1
    (record,) = [json.loads(l) for l in b.stderr().splitlines() if "Read config file error" in l]
    assert record["level"] == "fatal" and record["logger"] == "http" and record["error"]

    plugin_dir = tmp_path / "plugins" / "authhttp"
    plugin_dir.mkdir(parents=True)
    (plugin_dir / "http.json").write_text('{"auth": 1}')
    b = run_broker(["-c", "broker.json"], cwd=tmp_path)
    assert b.proc.wait(timeout=IO_TIMEOUT) == 1
    assert "Unmarshal config file error: " in b.stderr()


def test_other_plugin_names_start_nothing(run_broker, tmp_path):
    port = free_port()
    (tmp_path / "broker.json").write_text(
        json.dumps({"host": "127.0.0.1", "port": str(port), "plugins": ["AuthHTTP", "auth"]}))
    b = run_broker(["-c", "broker.json"], cwd=tmp_path).wait_ready(port)
    cli = RawClient(port, "c1")
    assert cli.subscribed(1, [("a", 0)]) == [0]
    cli.close()
