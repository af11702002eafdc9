"""Admission, ping, keep-alive, disconnect and listeners, against the real binary."""

import re
import socket
import threading
import time

import paho.mqtt.client as mqtt
import pytest

from conftest import free_port
from mqttraw import (DISCONNECT_PACKET, PINGREQ_PACKET, PINGRESP_PACKET, PUBACK, PUBCOMP, PUBREC,
                     PUBREL, UNSUBACK, ack_packet, connack_packet, connect_packet, publish_packet,
                     suback_packet)

CONNACK = 0x20
IO_TIMEOUT = 10.0
TAKEOVER_THREADS = 8
TAKEOVER_ROUNDS = 50   # per thread


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError(f"closed after {data!r}")
        data += chunk
    return data


def is_closed(sock, timeout=IO_TIMEOUT):
    """True when the broker ends the connection within `timeout` and sends nothing first."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def dial(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def raw_connect(port, client_id, keepalive=60, **kw):
    """Connects with a raw CONNECT; returns the socket and (session present, return code)."""
    sock = dial(port)
    sock.sendall(connect_packet(client_id, keepalive=keepalive, **kw))
    ack = recv_exact(sock, 4)
    assert ack[0] == CONNACK and ack[1] == 2, ack
    return sock, (ack[2], ack[3])


def ping(sock):
    sock.sendall(PINGREQ_PACKET)
    return recv_exact(sock, 2) == PINGRESP_PACKET


def paho_connect(port, client_id, clean_session):
    """Connects with paho; returns the client and the CONNACK's (session present, rc)."""
    got = {}
    client = mqtt.Client(client_id=client_id, clean_session=clean_session)
    client.on_connect = lambda c, u, flags, rc: got.update(flags=flags, rc=rc)
    client.connect("127.0.0.1", port, keepalive=60)
    client.loop_start()
    deadline = time.monotonic() + IO_TIMEOUT
    while "rc" not in got and time.monotonic() < deadline:
        time.sleep(0.01)
    assert "rc" in got, "no CONNACK"
    return client, (got["flags"]["session present"], got["rc"])


def close_paho(client):
    client.disconnect()
    client.loop_stop()


# No subscription outlives its connection, so whatever an identifier's
# earlier CONNECTs filed, a client is told that no session is present and
# subscribes again.
@pytest.mark.parametrize("cleans", [
    [True],
    [False, False],
    [True, False],
    [False, True, False],
    [False, False, True, False],
])
def test_session_present_is_always_0(broker, cleans):
    for clean in cleans:
        client, ack = paho_connect(broker.port, "keeper", clean_session=clean)
        assert ack == (0, 0)
        close_paho(client)
    # Also while the earlier connection is still open, and without identifier.
    socks = []
    for client_id in ("keeper", "keeper", "", ""):
        sock, ack = raw_connect(broker.port, client_id, clean=False)
        assert ack == (0, 0)
        socks.append(sock)
    for sock in socks:
        sock.close()


@pytest.mark.parametrize("proto,level", [("MQIsdp", 3), ("", 0), ("whatever", 9)])
def test_any_protocol_name_and_level_is_admitted(broker, proto, level):
    sock, ack = raw_connect(broker.port, f"proto-{level}", protocol=proto, level=level)
    assert ack == (0, 0)
    assert ping(sock)
    sock.close()


@pytest.mark.parametrize("first", [PINGREQ_PACKET, publish_packet("a/b", b"x")], ids=["pingreq", "publish"])
def test_first_packet_not_connect_is_closed_without_connack(broker, first):
    sock = dial(broker.port)
    sock.sendall(first)
    assert is_closed(sock)
    broker.wait_log("received msg that was not Connect")


def test_malformed_first_packet_is_closed(broker):
    sock = dial(broker.port)
    sock.sendall(bytes([0x00, 0x00]))  # packet type 0 cannot be framed
    assert is_closed(sock)
    broker.wait_log("read connect packet error: ")


def test_pingreq_gets_pingresp(broker):
    sock, _ = raw_connect(broker.port, "pinger")
    for _ in range(3):
        assert ping(sock)
    sock.close()


def test_packets_that_need_no_answer_change_nothing(broker):
    sock, _ = raw_connect(broker.port, "quiet")
    ignored = [
        connect_packet("quiet", keepalive=60),      # a second CONNECT
        connack_packet(),
        ack_packet(PUBACK, 1),
        ack_packet(PUBREC, 1),
        ack_packet(PUBREL, 1),
        ack_packet(PUBCOMP, 1),
        suback_packet(1, [0]),
        ack_packet(UNSUBACK, 1),
        PINGRESP_PACKET,
    ]
    sock.sendall(b"".join(ignored))
    assert ping(sock)  # nothing was answered before the PINGRESP
    sock.close()


def test_several_packets_in_one_segment_are_all_handled(broker):
    sock = dial(broker.port)
    sock.sendall(connect_packet("burst", keepalive=60) + PINGREQ_PACKET * 5)
    assert recv_exact(sock, 4)[:2] == bytes([CONNACK, 2])
    assert recv_exact(sock, 10) == PINGRESP_PACKET * 5
    sock.close()


def test_keepalive_expiry_drops_the_client(broker):
    sock, _ = raw_connect(broker.port, "sleepy", keepalive=1)
    start = time.monotonic()
    assert is_closed(sock, timeout=15)
    elapsed = time.monotonic() - start
    # One and a half keep-alive periods, within a generous window.
    assert 1.0 <= elapsed < 12, elapsed
    broker.wait_log("read packet error: ")


def test_keepalive_is_renewed_by_each_packet(broker):
    sock, _ = raw_connect(broker.port, "awake", keepalive=1)
    deadline = time.monotonic() + 3.5
    while time.monotonic() < deadline:
        assert ping(sock)
        time.sleep(0.3)
    sock.close()


def test_disconnect_closes_the_connection(broker):
    sock, _ = raw_connect(broker.port, "leaver")
    sock.sendall(DISCONNECT_PACKET)
    assert is_closed(sock)


def test_duplicate_identifier_closes_the_older_connection(broker):
    older, _ = raw_connect(broker.port, "twin")
    newer, ack = raw_connect(broker.port, "twin")
    assert ack == (0, 0)
    assert is_closed(older)
    broker.wait_log("client exist, close old...")
    # The newer connection is filed and served; closing the older one did
    # not take the newer one's registry entry with it: a third connection
    # still finds it and closes it.
    assert ping(newer)
    third, _ = raw_connect(broker.port, "twin")
    assert is_closed(newer)
    assert ping(third)
    third.close()


def test_a_connection_with_its_connack_is_never_kept_over_a_later_one(broker):
    # Each later connection sends its CONNECT only once the earlier one has
    # its CONNACK, so the earlier one is the older however the broker's
    # threads are scheduled. Several pairs at once keep the threads busy: a
    # broker that filed connections in another order than it acknowledged
    # them kept the wrong one of some pairs.
    kept_older = []

    def pairs(worker):
        for i in range(TAKEOVER_ROUNDS):
            try:
                older, _ = raw_connect(broker.port, f"pair-{worker}-{i}")
                newer, _ = raw_connect(broker.port, f"pair-{worker}-{i}")
                try:
                    served = ping(newer) and is_closed(older)
                except ConnectionError:
                    served = False
                if not served:
                    kept_older.append(f"pair-{worker}-{i}")
                older.close()
                newer.close()
            except Exception as e:  # a thread's failure must reach the assertion
                kept_older.append(f"pair-{worker}-{i}: {e!r}")

    threads = [threading.Thread(target=pairs, args=(w,)) for w in range(TAKEOVER_THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert kept_older == []


def test_simultaneous_duplicates_leave_exactly_one_connection(broker):
    socks = [dial(broker.port) for _ in range(8)]
    for s in socks:
        s.sendall(connect_packet("crowd", keepalive=60))
    for s in socks:
        assert recv_exact(s, 4)[:2] == bytes([CONNACK, 2])
    # The older ones are closed one after the other; wait for all but one.
    open_ones = set(socks)
    deadline = time.monotonic() + IO_TIMEOUT
    while len(open_ones) > 1 and time.monotonic() < deadline:
        open_ones = {s for s in open_ones if not is_closed(s, timeout=0.05)}
    assert len(open_ones) == 1
    assert ping(open_ones.pop())


def test_cluster_port_admits_a_link_with_empty_protocol_name(run_broker):
    port, cport = free_port(), free_port()
    b = run_broker(["-p", str(port), "-cp", str(cport)]).wait_ready(cport)
    b.wait_log("Start Listening cluster on ")
    sock, ack = raw_connect(cport, "node-link-1", protocol="", level=0)
    assert ack == (0, 0)
    assert ping(sock)
    # A second link with the same identifier replaces the first.
    second, _ = raw_connect(cport, "node-link-1", protocol="", level=0)
    assert is_closed(sock)
    b.wait_log("router exist, close old...")
    second.close()


def test_sigint_ends_with_the_closing_line_and_status_0(broker):
    assert broker.interrupt() == 0
    assert re.search(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} signal received, broker closed\. interrupt$",
                     broker.stderr(), re.M), broker.stderr()


def test_a_taken_port_is_logged_and_the_other_listener_serves(run_broker):
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("0.0.0.0", 0))
    blocker.listen()
    taken = blocker.getsockname()[1]
    try:
        port = free_port()
        b = run_broker(["-p", str(port), "-cp", str(taken)]).wait_ready(port)
        log = b.wait_log("Error listening on ")
        assert "Start Listening cluster on " in log
        sock, ack = raw_connect(port, "still-served")
        assert ack == (0, 0)
        sock.close()
    finally:
        blocker.close()


def test_a_restarted_broker_binds_its_port_again_at_once(run_broker):
    port = free_port()
    first = run_broker(["-p", str(port)]).wait_ready(port)
    sock, _ = raw_connect(port, "lingering")
    assert first.interrupt() == 0
    sock.close()  # leaves the broker's side of the connection in TIME_WAIT
    second = run_broker(["-p", str(port)]).wait_ready(port)
    assert "Error listening on " not in second.stderr()
