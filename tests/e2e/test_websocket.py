"""MQTT over WebSocket and secure WebSocket, the opening handshake, and the
HTTP pages that share the WebSocket port, against the real binary."""

import base64
import json
import os
import socket
import ssl
import struct
import subprocess
import threading
import time

import paho.mqtt.client as mqtt
import pytest
import websocket

from conftest import free_port, wait_for_port
from mqttraw import (PINGREQ_PACKET, connack_packet, connect_packet, publish_packet,
                     suback_packet, subscribe_packet)

IO_TIMEOUT = 10.0
WS_PATH = "/mqtt"
KEY = base64.b64encode(os.urandom(16)).decode()
OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA


@pytest.fixture(scope="module")
def cert(tmp_path_factory):
    """A self-signed certificate and its key, made by openssl."""
    d = tmp_path_factory.mktemp("wscert")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-keyout", str(d / "key.pem"), "-out", str(d / "cert.pem")],
                   check=True, capture_output=True)
    return str(d / "cert.pem"), str(d / "key.pem")


def start_ws_broker(run_broker, tmp_path, cert, secure, extra=None):
    port, ws_port = free_port(), free_port()
    conf = {"port": str(port), "wsPort": str(ws_port), "wsPath": WS_PATH, "wsTLS": secure,
            "tlsInfo": {"certFile": cert[0], "keyFile": cert[1]}}
    conf.update(extra or {})
    path = tmp_path / "ws.json"
    path.write_text(json.dumps(conf))
    b = run_broker(["-c", str(path)]).wait_ready(ws_port)
    b.port, b.ws_port, b.secure = port, ws_port, secure
    return b


@pytest.fixture(params=[False, True], ids=["ws", "wss"])
def ws_broker(request, run_broker, tmp_path, cert):
    return start_ws_broker(run_broker, tmp_path, cert, request.param)


def dial(port, secure):
    sock = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if secure:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        sock = ctx.wrap_socket(sock)
    return sock


def http_request(port, head, secure=False, body=b""):
    """Sends one request; returns (status, headers, body) of the answer read to its end."""
    sock = dial(port, secure)
    sock.sendall(head.encode() + body)
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError):
            break
        if not chunk:
            break
        data += chunk
        if b"\r\n\r\n" in data:
            top, rest = data.split(b"\r\n\r\n", 1)
            headers = dict(line.split(": ", 1) for line in top.decode().split("\r\n")[1:])
            length = int(headers.get("Content-Length", "-1"))
            if length >= 0 and len(rest) >= length:
                break
    sock.close()
    top, rest = data.split(b"\r\n\r\n", 1)
    lines = top.decode().split("\r\n")
    headers = {k.lower(): v for k, v in (line.split(": ", 1) for line in lines[1:])}
    return int(lines[0].split()[1]), headers, rest


def get(port, path, secure=False):
    return http_request(port, f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", secure)


def upgrade_head(method="GET", upgrade=True, key=KEY, version="13", origin="http://example.com",
                 protocols=(), path=WS_PATH):
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1"]
    if upgrade:
        lines += ["Upgrade: websocket", "Connection: Upgrade"]
    if key is not None:
        lines.append(f"Sec-WebSocket-Key: {key}")
    lines.append(f"Sec-WebSocket-Version: {version}")
    if origin is not None:
        lines.append(f"Origin: {origin}")
    lines += [f"Sec-WebSocket-Protocol: {p}" for p in protocols]
    return "\r\n".join(lines) + "\r\n\r\n"


def client_frame(opcode, payload, fin=True, masked=True):
    """One frame as a client sends it (masked unless told otherwise)."""
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    size = bytes([n]) if n < 126 else (bytes([126]) + struct.pack(">H", n) if n < 65536
                                       else bytes([127]) + struct.pack(">Q", n))
    if not masked:
        return head + size + payload
    key = os.urandom(4)
    size = bytes([size[0] | 0x80]) + size[1:]
    return head + size + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


class RawWs:
    """A WebSocket client over a raw socket, for frames websocket-client would not send."""

    def __init__(self, port, secure=False, behind=b""):
        self.sock = dial(port, secure)
        self.sock.sendall(upgrade_head().encode() + behind)
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.sock.recv(65536)
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101 "), head

    def send(self, data):
        self.sock.sendall(data)

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk

    def frame(self):
        """The next server frame as (opcode, payload); server frames are unmasked."""
        self._need(2)
        assert self.buf[1] & 0x80 == 0, "the server masked a frame"
        assert self.buf[0] & 0x80, "the server fragmented a frame"
        n, at = self.buf[1] & 0x7F, 2
        if n == 126:
            self._need(4)
            n, at = struct.unpack(">H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, at = struct.unpack(">Q", self.buf[2:10])[0], 10
        self._need(at + n)
        opcode, payload = self.buf[0] & 0x0F, self.buf[at:at + n]
        self.buf = self.buf[at + n:]
        return opcode, payload


CONNECT = connect_packet("raw", keepalive=60)
SUBSCRIBE = subscribe_packet(1, [("t/raw", 0)])


@pytest.mark.parametrize("head, status, text", [
    (upgrade_head(method="POST"), 405, True),
    (upgrade_head(upgrade=False), 400, True),
    (upgrade_head(key=None), 400, True),
    (upgrade_head(version="8"), 400, True),
    (upgrade_head(origin=None), 403, False),
    (upgrade_head(origin="null"), 403, False),
    (upgrade_head(protocols=["mqtt", "mqttv3.1"]), 400, True),
    (upgrade_head(protocols=["mqtt, mqttv3.1"]), 400, True),
], ids=["post", "no-upgrade", "no-key", "version-8", "no-origin", "null-origin", "two-protocols",
        "two-protocols-one-header"])
def test_a_refused_handshake_gets_its_status_and_is_closed(run_broker, tmp_path, cert, head, status, text):
    b = start_ws_broker(run_broker, tmp_path, cert, False)
    b.wait_log("Start Websocket Listener on:")
    log_before = b.wait_log("Start Listening client on ")
    got, headers, body = http_request(b.ws_port, head)
    assert got == status
    assert headers.get("connection") == "close"
    assert bool(body) == text, body
    if status == 403:
        # Nothing about a refused origin reaches the log (it would be written
        # before the answer).
        assert b.stderr() == log_before


def test_a_single_subprotocol_is_named_in_the_answer(run_broker, tmp_path, cert):
    b = start_ws_broker(run_broker, tmp_path, cert, False)
    sock = dial(b.ws_port, False)
    sock.sendall(upgrade_head(protocols=["mqtt"]).encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += sock.recv(4096)
    lines = answer.split(b"\r\n\r\n")[0].decode().split("\r\n")
    assert lines[0].startswith("HTTP/1.1 101")
    assert "Sec-WebSocket-Protocol: mqtt" in lines


def paho_ws(broker, client_id, port=None, path=WS_PATH):
    c = mqtt.Client(client_id=client_id, transport="websockets")
    c.ws_set_options(path=path, headers={"Origin": "http://example.com"})
    if broker.secure:
        c.tls_set(cert_reqs=ssl.CERT_NONE)
        c.tls_insecure_set(True)
    connected = []
    c.on_connect = lambda *args: connected.append(True)
    c.connect("127.0.0.1", port or broker.ws_port)
    c.loop_start()
    deadline = time.monotonic() + IO_TIMEOUT
    while not connected and time.monotonic() < deadline:
        time.sleep(0.01)
    assert connected, "no CONNACK"
    return c


def test_publish_and_subscribe(ws_broker):
    got = []
    sub = paho_ws(ws_broker, "ws-sub")
    sub.on_message = lambda c, u, m: got.append(m.payload)
    subscribed = []
    sub.on_subscribe = lambda *args: subscribed.append(True)
    sub.subscribe("t/ws", 1)
    deadline = time.monotonic() + IO_TIMEOUT
    while not subscribed and time.monotonic() < deadline:
        time.sleep(0.01)
    pub = paho_ws(ws_broker, "ws-pub")
    # Large ones too, which the kernel takes in pieces.
    sent = [b"m%d" % i for i in range(20)] + [os.urandom(300_000) for _ in range(3)]
    for payload in sent:
        pub.publish("t/ws", payload, qos=1)
    deadline = time.monotonic() + IO_TIMEOUT
    while len(got) < len(sent) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert got == sent
    for c in (sub, pub):
        c.loop_stop()
        c.disconnect()


def test_frames_and_packets_need_not_line_up(ws_broker):
    """A packet over two frames (a continuation and a ping between them), two
    packets in one frame, a text frame that is not UTF-8, and bytes sent right
    behind the upgrade request: one byte stream."""
    ws = RawWs(ws_broker.ws_port, ws_broker.secure, behind=client_frame(OP_BINARY, CONNECT[:5], fin=False))
    ws.send(client_frame(OP_PING, b"hi") + client_frame(OP_CONT, CONNECT[5:]))
    assert ws.frame() == (OP_PONG, b"hi")
    assert ws.frame() == (OP_BINARY, connack_packet())
    ws.send(client_frame(OP_BINARY, SUBSCRIBE + publish_packet("t/raw", b"one")))
    assert ws.frame() == (OP_BINARY, suback_packet(1, [0]))
    assert ws.frame() == (OP_BINARY, publish_packet("t/raw", b"one"))
    bad_utf8 = b"\xff\xfe\xc0"
    ws.send(client_frame(OP_TEXT, publish_packet("t/raw", bad_utf8)))
    assert ws.frame() == (OP_BINARY, publish_packet("t/raw", bad_utf8))


def test_an_unmasked_frame_is_closed_with_1002(ws_broker):
    ws = RawWs(ws_broker.ws_port, ws_broker.secure)
    ws.send(client_frame(OP_BINARY, CONNECT))
    assert ws.frame()[0] == OP_BINARY
    ws.send(client_frame(OP_BINARY, publish_packet("t", b"x"), masked=False))
    assert ws.frame() == (OP_CLOSE, struct.pack(">H", 1002))
    ws_broker.wait_log("read packet error: ")


def test_a_close_frame_is_answered_and_ends_the_connection(ws_broker):
    ws = RawWs(ws_broker.ws_port, ws_broker.secure)
    ws.send(client_frame(OP_BINARY, CONNECT))
    assert ws.frame()[0] == OP_BINARY
    ws.send(client_frame(OP_CLOSE, struct.pack(">H", 1000)))
    assert ws.frame() == (OP_CLOSE, struct.pack(">H", 1000))
    ws_broker.wait_log("read packet error: ")


def test_websocket_client_library_talks_mqtt(ws_broker):
    scheme = "wss" if ws_broker.secure else "ws"
    ws = websocket.create_connection(f"{scheme}://127.0.0.1:{ws_broker.ws_port}{WS_PATH}",
                                     origin="http://example.com", subprotocols=["mqtt"],
                                     sslopt={"cert_reqs": ssl.CERT_NONE}, timeout=IO_TIMEOUT)
    assert ws.getsubprotocol() == "mqtt"
    ws.send_binary(CONNECT)
    assert ws.recv() == connack_packet()
    ws.close()


def test_profiling_index_on_the_websocket_port(ws_broker):
    status, headers, body = get(ws_broker.ws_port, "/debug/pprof/", ws_broker.secure)
    assert status == 200 and b"profile" in body
    assert get(ws_broker.ws_port, "/nothing/here", ws_broker.secure)[0] == 404
    status, _, cmdline = get(ws_broker.ws_port, "/debug/pprof/cmdline", ws_broker.secure)
    assert status == 200 and cmdline.split(b"\0")[1] == b"-c"


def test_a_certificate_that_cannot_be_loaded_ends_only_the_websocket_listener(run_broker, tmp_path, cert):
    port, ws_port = free_port(), free_port()
    conf = {"port": str(port), "wsPort": str(ws_port), "wsPath": WS_PATH, "wsTLS": True,
            "tlsInfo": {"certFile": str(tmp_path / "missing.pem"), "keyFile": cert[1]}}
    (tmp_path / "ws.json").write_text(json.dumps(conf))
    b = run_broker(["-c", str(tmp_path / "ws.json")]).wait_ready(port)
    log = b.wait_log("ListenAndServe:")
    record = json.loads([line for line in log.splitlines() if "ListenAndServe:" in line][0])
    assert record["msg"].startswith("ListenAndServe:open ") and "missing.pem" in record["msg"]
    assert set(record) == {"level", "ts", "logger", "caller", "msg"}


def test_debug_mode_serves_the_websocket_path_on_10060(run_broker, tmp_path, cert):
    pprof_port = 10060
    port, ws_port = free_port(), free_port()
    b = run_broker(["-d", "-p", str(port), "-ws", str(ws_port), "-wsp", WS_PATH]).wait_ready(ws_port)
    b.secure = False
    try:
        wait_for_port(pprof_port, b.proc)
    except TimeoutError:
        pytest.skip("port 10060 is taken by another process")
    b.wait_log("Start Websocket Listener on:")
    c = paho_ws(b, "on-10060", port=pprof_port)
    c.loop_stop()
    c.disconnect()


def test_debug_mode_with_10060_taken_runs_on_and_says_nothing(run_broker):
    blocker = socket.socket()
    try:
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("0.0.0.0", 10060))
        blocker.listen(1)
    except OSError:
        blocker.close()
        blocker = None  # someone else holds it: taken all the same
    try:
        port = free_port()
        b = run_broker(["-d", "-p", str(port)]).wait_ready(port)
        with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as sock:
            sock.sendall(CONNECT)
            assert sock.recv(4) == connack_packet()
        log = b.stderr()
        assert "10060" not in log and "ListenAndServe" not in log
    finally:
        if blocker:
            blocker.close()


def keep_busy(port, stop):
    """Pings the broker until `stop` is set, so that a profile has samples."""
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as sock:
        sock.sendall(CONNECT)
        sock.recv(4)
        while not stop.is_set():
            sock.sendall(PINGREQ_PACKET * 100)
            got = 0
            while got < 200:
                got += len(sock.recv(200 - got))


def test_a_short_profile_reads_in_google_pprof(run_broker, tmp_path, cert):
    b = start_ws_broker(run_broker, tmp_path, cert, False)
    stop = threading.Event()
    busy = threading.Thread(target=keep_busy, args=(b.port, stop))
    busy.start()
    try:
        status, _, body = get(b.ws_port, "/debug/pprof/profile?seconds=1")
    finally:
        stop.set()
        busy.join()
    assert status == 200
    profile = tmp_path / "cpu.prof"
    profile.write_bytes(body)
    binary = os.path.realpath(b.proc.args[0])
    out = subprocess.run(["google-pprof", "--text", binary, str(profile)], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "Total:" in out.stdout


def test_symbol_page_speaks_the_pprof_protocol(run_broker, tmp_path, cert):
    b = start_ws_broker(run_broker, tmp_path, cert, False)
    status, _, body = get(b.ws_port, "/debug/pprof/symbol")
    assert status == 200 and body == b"num_symbols: 1\n"
    binary = os.path.realpath(b.proc.args[0])
    nm = subprocess.run(["nm", binary], capture_output=True, text=True, check=True)
    offset = next(int(line.split()[0], 16) for line in nm.stdout.splitlines() if line.endswith(" T main"))
    with open(f"/proc/{b.proc.pid}/maps") as maps:
        base = next(int(line.split("-")[0], 16) for line in maps if line.rstrip().endswith(binary))
    query = f"0x{base + offset:x}+0x1".encode()
    status, _, body = http_request(b.ws_port, "POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\n"
                                   f"Connection: close\r\nContent-Length: {len(query)}\r\n\r\n", body=query)
    assert status == 200
    assert body.decode().splitlines() == [f"0x{base + offset:x}\tmain"]


def test_one_profile_at_a_time(run_broker, tmp_path, cert):
    b = start_ws_broker(run_broker, tmp_path, cert, False)
    statuses = []
    first = threading.Thread(target=lambda: statuses.append(get(b.ws_port, "/debug/pprof/profile?seconds=2")[0]))
    first.start()
    try:
        # Until the first one runs, a request may start a profile of its own.
        while 429 not in statuses and first.is_alive():
            statuses.append(get(b.ws_port, "/debug/pprof/profile?seconds=1")[0])
    finally:
        first.join()
    assert 429 in statuses and 200 in statuses
