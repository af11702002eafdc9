"""Clusters: the router link, links between nodes and the subscriptions they
carry, against the real binaries (brokers and zubrik-router) on loopback."""

import json
import re
import socket
import time

import pytest

from conftest import ROUTER_BIN, free_port
from mqttraw import (CONNACK, PINGREQ_PACKET, PINGRESP, PUBLISH, SUBACK, SUBSCRIBE, UNSUBACK, UNSUBSCRIBE,
                     RawClient, cluster_connect, subscribe_packet)

INFO_TOPIC = "broker000100101info"
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
LINK_TIMEOUT = 20.0
PROBE_WAIT = 0.05
# The cluster CONNECT up to its client identifier, for a 36-character one.
CLUSTER_CONNECT_HEAD = cluster_connect("u" * 36)[:10]


class Peer:
    """A listening socket that a broker dials: a fake router or a fake node."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.address = f"127.0.0.1:{self.port}"

    def accept(self, timeout=LINK_TIMEOUT):
        self.sock.settimeout(timeout)
        conn, _ = self.sock.accept()
        conn.settimeout(timeout)
        return RawClient.over(conn)

    def close(self):
        self.sock.close()


@pytest.fixture
def peers():
    made = []

    def make():
        made.append(Peer())
        return made[-1]

    yield make
    for p in made:
        p.close()


def start_node(run_broker, port, cport, router=None):
    """A broker on `port` with the cluster port `cport` (and a router, if
    given), once both ports listen; `.port` and `.cport` are the two."""
    args = ["-p", str(port), "-cp", str(cport)] + (["-r", router] if router else [])
    b = run_broker(args).wait_ready(port).wait_ready(cport)
    b.port, b.cport = port, cport
    return b


class Cluster:
    """Starts zubrik-router and brokers that join through it."""

    def __init__(self, run_broker):
        self.run_broker = run_broker
        self.router_port = free_port()
        self.router = None

    def start_router(self):
        self.router = self.run_broker(["-host", "127.0.0.1", "-port", str(self.router_port)],
                                      binary=ROUTER_BIN).wait_ready(self.router_port)
        return self.router

    def node(self, port=None, cport=None):
        port, cport = port or free_port(), cport or free_port()
        return start_node(self.run_broker, port, cport, f"127.0.0.1:{self.router_port}")


@pytest.fixture
def cluster(run_broker):
    c = Cluster(run_broker)
    c.start_router()
    return c


def reach(sub, pub, filters, pid=1):
    """Subscribes `sub` to `filters` and a probe topic of its own in one
    SUBSCRIBE, then publishes probes from `pub` until one arrives: the
    filters are then in force on pub's node. Returns with nothing pending."""
    probe = f"probe/{id(sub)}"
    assert sub.subscribed(pid, filters + [(probe, 0)]) == [q for _, q in filters] + [0]
    deadline = time.monotonic() + LINK_TIMEOUT
    while True:
        assert time.monotonic() < deadline, "the subscription never reached the other node"
        pub.publish(probe, "probe")
        try:
            got = sub.read(timeout=PROBE_WAIT)
        except socket.timeout:
            continue
        assert got.kind == PUBLISH and got.topic == probe, got
        break
    # Probes still on their way come before this one (a "root" subscriber
    # gets it in an envelope).
    pub.publish(probe, "last")
    while b"last" not in sub.read().payload:
        pass


def test_publishes_cross_one_link_exactly_once(cluster):
    nodes = [cluster.node() for _ in range(3)]
    s1 = RawClient(nodes[0].port, "s1")
    s3 = RawClient(nodes[2].port, "s3")
    p2 = RawClient(nodes[1].port, "p2")
    p3 = RawClient(nodes[2].port, "p3")
    reach(s1, p2, [("t/#", 0)])
    reach(s1, p3, [("t/#", 0)], pid=2)
    reach(s3, p2, [("t/#", 0)])

    for round_ in range(2):
        p2.publish("t/a", f"from 2, round {round_}")
        p2.publish("t/end", "end")
        p3.publish("t/b", "from 3")
        p3.publish("t/end", "end")
        expected = sorted([("t/a", f"from 2, round {round_}".encode()), ("t/end", b"end"),
                           ("t/b", b"from 3"), ("t/end", b"end")])
        # Node 1 gets each once; node 3's own subscriber gets node 2's
        # message once, not again by way of node 1, and its own publisher's.
        for sub in (s1, s3):
            got = sub.publishes_until("t/end") + sub.publishes_until("t/end")
            assert sorted((p.topic, p.payload) for p in got) == expected
        assert s1.until_pingresp() == [] and s3.until_pingresp() == []


def test_root_subscriber_gets_a_fresh_envelope_around_the_unwrapped_payload(cluster):
    n1, n2 = cluster.node(), cluster.node()
    root = RawClient(n1.port, "r", username="root")
    pub = RawClient(n2.port, "p")
    reach(root, pub, [("e/#", 0)])
    pub.publish("e/1", json.dumps({"message_id": "old", "payload": "inner"}))
    got = root.publishes_until("e/1")[-1]
    envelope = json.loads(got.payload)
    assert envelope["payload"] == "inner"
    assert UUID.match(envelope["message_id"]) and envelope["message_id"] != "old"


def test_a_second_holder_keeps_receiving_after_the_first_leaves(cluster):
    n1, n2 = cluster.node(), cluster.node()
    a = RawClient(n1.port, "a")
    b = RawClient(n1.port, "b")
    c = RawClient(n1.port, "c")
    pub = RawClient(n2.port, "p")
    for sub in (a, b, c):
        reach(sub, pub, [("h/#", 0)])
    a.unsubscribe(5, ["h/#"])
    assert a.read().kind == UNSUBACK
    b.disconnect()
    assert a.until_pingresp() == []
    pub.publish("h/1", "still")
    assert [p.payload for p in c.publishes_until("h/1")] == [b"still"]


def test_a_restarted_node_serves_subscriptions_made_before(cluster):
    n1 = cluster.node()
    n2 = cluster.node()
    sub = RawClient(n1.port, "s")
    reach(sub, RawClient(n2.port, "p"), [("k/#", 0)])

    n2.proc.kill()
    n2.proc.wait(timeout=10)
    n2 = cluster.node(port=n2.port, cport=n2.cport)
    pub = RawClient(n2.port, "p2")
    deadline = time.monotonic() + LINK_TIMEOUT
    while True:
        assert time.monotonic() < deadline, "the restarted node never delivered"
        pub.publish("k/x", "again")
        try:
            got = sub.read(timeout=PROBE_WAIT)
        except socket.timeout:
            continue
        assert (got.topic, got.payload) == ("k/x", b"again")
        break


def test_start_waits_for_the_router_while_the_client_port_serves(run_broker):
    c = Cluster(run_broker)
    n1 = c.node()
    sub = RawClient(n1.port, "s")
    assert sub.subscribed(1, [("w", 0)]) == [0]
    RawClient(n1.port, "p").publish("w", "served")
    assert sub.read().payload == b"served"
    n1.wait_log("Error trying to connect to route: ")
    c.start_router()
    n1.wait_log("send connect success", timeout=LINK_TIMEOUT)


# ---- against a fake router -------------------------------------------------

def node_list(link, data):
    body = data if isinstance(data, (bytes, str)) else json.dumps({"data": data})
    link.publish(INFO_TOPIC, body)


def join_fake_router(run_broker, peers):
    """A broker whose router is a fake one: the broker, the router's end of
    the link, the 46-byte CONNECT read from it, and the INFO message."""
    router = peers()
    b = start_node(run_broker, free_port(), free_port(), router.address)
    link = router.accept()
    connect = link.sock.recv(46, socket.MSG_WAITALL)
    return b, link, connect, link.read()


def test_router_link_opens_with_the_cluster_connect_and_the_info_message(run_broker, peers):
    b, _, connect, info = join_fake_router(run_broker, peers)
    assert connect[:10] == CLUSTER_CONNECT_HEAD
    broker_id = connect[10:].decode()
    assert UUID.match(broker_id)
    assert (info.kind, info.topic, info.qos, info.retain) == (PUBLISH, INFO_TOPIC, 0, False)
    assert info.payload == f'{{"brokerID":"{broker_id}","brokerUrl":"127.0.0.1:{b.cport}"}}'.encode()
    assert "send connect success" in b.stderr()


def fence(link, peers):
    """A node list naming a fresh fake node; returns once the broker dialled
    it, so every list sent before has been handled."""
    node = peers()
    node_list(link, {"fence": node.address})
    return node.accept()


@pytest.mark.parametrize("payload,logged", [
    ("not json", "parse info message err"),
    ("[]", "receive info message error, "),
    ('{"data":"x"}', "receive info message error, "),
    ('{"nodes":{}}', "receive info message error, "),
    ('{"data":{}}', None),
    ('{"data":{"n":1,"o":{},"l":[],"t":true,"z":null}}', None),
])
def test_node_lists_that_dial_nothing(run_broker, peers, payload, logged):
    b, link, _, info = join_fake_router(run_broker, peers)
    # Its own identifier, even at its own cluster address, is never dialled.
    node_list(link, {json.loads(info.payload)["brokerID"]: f"127.0.0.1:{b.cport}"})
    node_list(link, payload)
    fence(link, peers)
    log = b.stderr()
    if logged:
        assert logged in log
    assert '"clientID":' not in log  # nobody dialled its own cluster port


def test_a_listed_node_gets_the_cluster_connect_and_no_info(run_broker, peers):
    _, link, connect, _ = join_fake_router(run_broker, peers)
    node = fence(link, peers)
    link_connect = node.sock.recv(46, socket.MSG_WAITALL)
    assert link_connect[:10] == CLUSTER_CONNECT_HEAD
    assert UUID.match(link_connect[10:].decode()) and link_connect[10:] != connect[10:]
    # What comes next answers this PINGREQ: no INFO on a node link.
    node.send(PINGREQ_PACKET)
    assert node.read().kind == PINGRESP


def test_the_info_topic_from_a_client_is_routed_like_any_other(run_broker, peers):
    b, link, _, _ = join_fake_router(run_broker, peers)
    sub = RawClient(b.port, "s")
    sub.subscribed(1, [(INFO_TOPIC, 0)])
    lurker = peers()
    RawClient(b.port, "p").publish(INFO_TOPIC, json.dumps({"data": {"x": lurker.address}}))
    assert sub.read().topic == INFO_TOPIC
    # The router's own list is still handled; the client's named nobody.
    fence(link, peers)
    lurker.sock.settimeout(0)
    with pytest.raises(BlockingIOError):
        lurker.sock.accept()


# ---- against a fake node that dialled the broker ---------------------------

def standalone(run_broker):
    """A broker without a router: its client and cluster ports."""
    b = start_node(run_broker, free_port(), free_port())
    return b.port, b.cport


def fake_node(port, link_id="fake-node"):
    node = RawClient.over(socket.create_connection(("127.0.0.1", port), timeout=LINK_TIMEOUT))
    node.send(cluster_connect(link_id))
    assert node.read().kind == CONNACK
    return node


def test_links_learn_held_filters_and_lose_them_with_their_last_holder(run_broker):
    port, cport = standalone(run_broker)
    c1 = RawClient(port, "c1")
    c2 = RawClient(port, "c2")
    c1.subscribed(1, [("a/#", 1), ("b", 0)])
    c2.subscribed(1, [("a/#", 0)])

    # A new link gets every filter held so far in one SUBSCRIBE, identifier 0.
    node = fake_node(cport)
    held = node.read()
    assert (held.kind, held.pid) == (SUBSCRIBE, 0)
    assert sorted(held.filters) == [("a/#", 0), ("a/#", 1), ("b", 0)]

    # A SUBSCRIBE goes on as received.
    c1.subscribed(7, [("c", 1), ("b", 0)])
    got = node.read()
    assert (got.kind, got.pid, got.filters) == (SUBSCRIBE, 7, [("c", 1), ("b", 0)])
    # An UNSUBSCRIBE withdraws only what no other client holds.
    c1.unsubscribe(8, ["a/#", "b"])
    got = node.read()
    assert (got.kind, got.pid, got.filters) == (UNSUBSCRIBE, 8, ["b"])
    # So does a closing client, in one UNSUBSCRIBE with identifier 0.
    c2.disconnect()
    got = node.read()
    assert (got.kind, got.pid, got.filters) == (UNSUBSCRIBE, 0, ["a/#"])
    c1.close()
    got = node.read()
    assert (got.kind, got.pid, got.filters) == (UNSUBSCRIBE, 0, ["c"])


def test_one_clients_subscribe_and_unsubscribe_keep_their_order(run_broker):
    port, cport = standalone(run_broker)
    node = fake_node(cport)
    c = RawClient(port, "c")
    rounds = 50
    for i in range(rounds):
        c.subscribe(2 * i + 1, [(f"o/{i}", 0)])
        c.unsubscribe(2 * i + 2, [f"o/{i}"])
    seen = [node.read() for _ in range(2 * rounds)]
    assert [(p.kind, p.pid) for p in seen] == [
        (kind, 2 * i + n) for i in range(rounds) for kind, n in ((SUBSCRIBE, 1), (UNSUBSCRIBE, 2))]


def test_nothing_from_a_link_goes_to_a_link(run_broker):
    port, cport = standalone(run_broker)
    far = fake_node(cport, "far")
    near = fake_node(cport, "near")
    # A link subscribes like the node at its far end would.
    far.send(subscribe_packet(1, [("l/#", 0)]))
    assert far.read().kind == SUBACK
    sub = RawClient(port, "s")
    sub.subscribed(1, [("l/#", 0)])
    assert far.read().kind == SUBSCRIBE  # the client's filter, passed on
    assert near.read().kind == SUBSCRIBE

    near.publish("l/from-link", "x")
    assert sub.read().topic == "l/from-link"
    RawClient(port, "p").publish("l/from-client", "y")
    assert sub.read().topic == "l/from-client"
    # The link's subscriber got the client's message only.
    got = far.read()
    assert (got.kind, got.topic) == (PUBLISH, "l/from-client")
    far.send(PINGREQ_PACKET)
    assert far.read().kind == PINGRESP
