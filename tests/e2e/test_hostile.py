"""Hostile clients: malformed, oversized, silent, resetting, storming and
slow peers. Each case checks the answer it gets and that a canary pair of
clients keeps being served; the broker's RSS is printed before and after."""

import socket
import threading
import time

import pytest

from conftest import free_port
from hostile import (Canary, Memory, closed_by_peer, raise_open_file_limit, reset,
                     same_worker_id, sanitized)
from mqttraw import PUBLISH, RawClient, connect_packet, remaining_length

# A pool this small makes it easy to find two identifiers on one worker.
WORKERS = 4
# What the broker queues for one connection before it closes it as too slow.
WRITE_QUEUE_BYTES = 8 << 20
# What one hostile socket may cost the broker at most, in KiB of RSS; a
# bound against leaks, far above what is measured.
MAX_KIB_PER_SOCKET = 16
# The RSS the broker may gain over a test that should leave it where it was.
RSS_SLACK_KIB = 64 * 1024


@pytest.fixture
def hostile(run_broker):
    raise_open_file_limit()
    port = free_port()
    b = run_broker(["-p", str(port), "-w", str(WORKERS)]).wait_ready(port)
    b.port = port
    b.canary = Canary(port)
    return b


def raw(port):
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def admitted(port, client_id):
    """A raw socket past its CONNACK."""
    s = raw(port)
    s.sendall(connect_packet(client_id))
    ack = s.recv(4)
    assert ack == b"\x20\x02\x00\x00", ack
    return s


TRUNCATED = [
    ("connect header only", lambda: connect_packet(b"hostile")[:1]),
    ("connect half", lambda: connect_packet(b"hostile")[:9]),
    ("connect body short of its length", lambda: b"\x10\x20" + connect_packet(b"hostile")[2:12]),
]


@pytest.mark.parametrize("name,make", TRUNCATED, ids=[c[0] for c in TRUNCATED])
def test_truncated_connect_then_close(hostile, capsys, name, make):
    mem = Memory(hostile, capsys, f"truncated: {name}")
    s = raw(hostile.port)
    s.sendall(make())
    s.close()
    hostile.wait_log("read connect packet error: ")
    assert hostile.canary.served()
    mem.report()


def test_truncated_packets_after_admission(hostile, capsys):
    mem = Memory(hostile, capsys, "truncated after CONNECT")
    cases = [b"\x30", b"\x30\x80", b"\x30\x10\x00\x03a/", b"\x82\x08\x00\x01\x00\x05ab"]
    for i, data in enumerate(cases):
        s = admitted(hostile.port, f"trunc{i}".encode())
        s.sendall(data)
        s.close()
    assert hostile.canary.served()
    mem.report()


def test_huge_remaining_length_then_silence(hostile, capsys):
    mem = Memory(hostile, capsys, "256 MB claimed")
    # Before the CONNECT: refused at once, nothing buffered.
    s = raw(hostile.port)
    s.sendall(b"\x10\xff\xff\xff\x7f")
    assert closed_by_peer(s)
    hostile.wait_log("read connect packet error: ")
    # A CONNECT one byte longer than any CONNECT can be: the same.
    s = raw(hostile.port)
    s.sendall(b"\x10" + remaining_length(393227))
    assert closed_by_peer(s)
    # After it, under a keep-alive: buffered only as bytes come, and the
    # silence ends the connection after one and a half keep-alives.
    s = raw(hostile.port)
    s.sendall(connect_packet(b"claims", keepalive=1))
    assert s.recv(4) == b"\x20\x02\x00\x00"
    s.sendall(b"\x30\xff\xff\xff\x7f" + b"x" * 100)
    assert hostile.canary.served()
    assert closed_by_peer(s)
    hostile.wait_log("read packet error: ")
    assert hostile.canary.served()
    mem.report()


def test_five_continuation_bytes(hostile, capsys):
    mem = Memory(hostile, capsys, "five length bytes")
    s = admitted(hostile.port, b"fivebytes")
    s.sendall(b"\x30\xff\xff\xff\xff\x01")
    assert closed_by_peer(s)
    hostile.wait_log("read packet error: ")
    assert hostile.canary.served()
    mem.report()


@pytest.mark.parametrize("filter_text", ["/" * 65534, "x" * 65535],
                         ids=["65535 levels", "64 KB filter"])
def test_deep_and_long_filters(hostile, capsys, filter_text):
    levels = filter_text.count("/") + 1
    mem = Memory(hostile, capsys, f"filter of {levels} levels, {len(filter_text)} bytes")
    sub = RawClient(hostile.port, "deep-sub")
    assert sub.subscribed(2, [(filter_text, 0)]) == [0]
    pub = RawClient(hostile.port, "deep-pub")
    pub.publish(filter_text, "down there")
    got = sub.read()
    assert got.kind == PUBLISH and got.topic == filter_text and got.payload == b"down there"
    assert hostile.canary.served()
    sub.disconnect()
    mem.report()


def test_subscribe_with_ten_thousand_filters(hostile, capsys):
    mem = Memory(hostile, capsys, "10 000 filters")
    sub = RawClient(hostile.port, "many-sub")
    filters = [(f"many/{i}", 0) for i in range(10000)]
    assert sub.subscribed(3, filters) == [0] * 10000
    pub = RawClient(hostile.port, "many-pub")
    pub.publish("many/9999", "last")
    got = sub.read()
    assert got.kind == PUBLISH and got.topic == "many/9999"
    assert hostile.canary.served()
    sub.disconnect()
    mem.report()


BAD_TEXT = [b"\xff\xfe", b"a\x00b", b"\xed\xa0\x80", b"\xc0\xaf"]


def test_invalid_utf8_and_nul_bytes(hostile, capsys):
    """Identifiers and user names are taken as they come; filters that are not
    text are refused, and topics that are not text reach nobody."""
    mem = Memory(hostile, capsys, "invalid UTF-8 and NUL")
    watcher = RawClient(hostile.port, "bad-watcher")
    assert watcher.subscribed(1, [("t/+", 0)]) == [0]
    for i, bad in enumerate(BAD_TEXT):
        RawClient(hostile.port, b"id" + bad).disconnect()
        RawClient(hostile.port, f"user{i}", username=bad).disconnect()
        c = RawClient(hostile.port, f"topics{i}")
        assert c.subscribed(1, [(b"t/" + bad, 0), ("t/ok", 0)]) == [0x80, 0]
        c.publish(b"t/" + bad, "not text")
        c.publish("t/ok", "text")
        got = watcher.read()
        assert (got.kind, got.topic, got.payload) == (PUBLISH, "t/ok", b"text")
        c.disconnect()
    assert hostile.canary.served()
    mem.report()


SOCKETS = 2000


@pytest.mark.parametrize("sends", [b"", b"\x10\x10\x00\x04MQTT"], ids=["silent", "half CONNECT"])
def test_many_sockets_that_never_finish_a_connect(hostile, capsys, sends):
    mem = Memory(hostile, capsys, f"{SOCKETS} sockets sending {sends!r}")
    socks = []
    for _ in range(SOCKETS):
        s = raw(hostile.port)
        if sends:
            s.sendall(sends)
        socks.append(s)
    assert hostile.canary.served()  # the last socket's bytes have been seen
    late = RawClient(hostile.port, "still-admitted")
    late.disconnect()
    held = mem.now() - mem.before
    mem.report(f"({held / SOCKETS:.2f} KiB per socket)")
    if not sanitized(hostile.proc.pid):
        assert held < SOCKETS * MAX_KIB_PER_SOCKET
    for s in socks:
        s.close()
    assert hostile.canary.served()


def test_subscribers_reset_while_fanned_out_to(hostile, capsys):
    mem = Memory(hostile, capsys, "resets during fan-out")
    subs = [RawClient(hostile.port, f"fan{i}", rcvbuf=4096) for i in range(40)]
    for s in subs:
        assert s.subscribed(1, [("fan/t", 0)]) == [0]
    pub = RawClient(hostile.port, "fan-pub")
    payload = b"f" * 32768
    for n in range(200):
        pub.publish("fan/t", payload)
        if n % 5 == 0 and subs:
            reset(subs.pop().sock)
    for s in subs:
        reset(s.sock)
    assert pub.until_pingresp() == []
    assert hostile.canary.served()
    mem.report()


def test_takeover_storm(hostile, capsys):
    mem = Memory(hostile, capsys, "takeover storm")
    storm_seconds = 20
    stop = time.monotonic() + storm_seconds
    errors = []
    rounds = [0]

    def taker(n):
        while time.monotonic() < stop:
            try:
                c = RawClient(hostile.port, "storm")
                c.subscribe(n, [(f"storm/{n}", 0)])
                rounds[0] += 1
                c.close()
            except (OSError, AssertionError):
                pass  # taken over before its CONNACK or SUBACK: expected
            except Exception as e:  # anything else is a fault
                errors.append(e)

    threads = [threading.Thread(target=taker, args=(n + 1,)) for n in range(50)]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        assert hostile.canary.served()
        time.sleep(0.5)
    for t in threads:
        t.join()
    assert not errors
    # The last of them is served like anyone.
    last = RawClient(hostile.port, "storm")
    assert last.until_pingresp() == []
    last.disconnect()
    assert hostile.canary.served()
    after = mem.report(f"({rounds[0]} connections)")
    if not sanitized(hostile.proc.pid):
        assert after < mem.before + RSS_SLACK_KIB


def ping_seconds(client):
    started = time.monotonic()
    assert client.until_pingresp() == []
    return time.monotonic() - started


def test_slow_consumer_while_a_publisher_floods(hostile, capsys):
    """A subscriber that stops reading is closed; the publisher, a subscriber
    that keeps reading and a client on the publisher's worker go on as if it
    were not there."""
    mem = Memory(hostile, capsys, "slow consumer")
    publisher_id = "flood-pub"
    bystander = RawClient(hostile.port, same_worker_id(publisher_id, WORKERS, "bystander"))
    idle_ping = max(ping_seconds(bystander) for _ in range(5))

    slow = RawClient(hostile.port, "slow-sub", rcvbuf=4096)
    assert slow.subscribed(1, [("flood/t", 0)]) == [0]
    fast = RawClient(hostile.port, "fast-sub")
    assert fast.subscribed(1, [("flood/t", 0)]) == [0]
    received = [0]
    stop = threading.Event()

    def read_fast():
        while not stop.is_set():
            if fast.read().kind == PUBLISH:
                received[0] += 1

    reader = threading.Thread(target=read_fast)
    reader.start()
    pub = RawClient(hostile.port, publisher_id)
    payload = b"p" * 65536
    pings = []
    sent = 0
    # Far more than the slow one's queue and the kernel's buffers hold (50 MiB
    # against 8 MiB and a few MiB): it must be closed before the end.
    # The publisher lets the fast one catch up after each burst, so that a busy
    # machine never lets the fast one's queue fill too: a burst is half a queue.
    burst = WRITE_QUEUE_BYTES // 2 // len(payload)
    while sent < 800:
        for _ in range(burst):
            pub.publish("flood/t", payload)
            sent += 1
        pings.append(ping_seconds(bystander))
        catch_up = time.monotonic() + 30
        while received[0] < sent and time.monotonic() < catch_up:
            time.sleep(0.001)
    assert pub.until_pingresp() == []
    hostile.wait_log("write queue full, client closed")
    log = hostile.stderr()
    assert log.count("write queue full, client closed") == 1
    assert '"slow-sub"' in log.split("write queue full, client closed", 1)[1].split("\n", 1)[0]
    # The fast one gets every message; then it stops.
    deadline = time.monotonic() + 30
    while received[0] < sent and time.monotonic() < deadline:
        time.sleep(0.01)
    assert received[0] == sent
    stop.set()
    pub.publish("flood/t", b"last")
    reader.join()
    assert closed_by_peer(slow.sock)
    assert hostile.canary.served()
    after = mem.report(f"(bystander PINGRESP: idle {idle_ping * 1000:.1f} ms, "
                       f"during the flood at most {max(pings) * 1000:.1f} ms)")
    if not sanitized(hostile.proc.pid):
        assert after < mem.before + RSS_SLACK_KIB
