"""Publish routing, subscribe and unsubscribe, retained replay, the "$SYS"
connection notices and wills, against the real binary."""

import calendar
import json
import queue
import re
import threading
import time

import paho.mqtt.client as mqtt
import pytest

from mqttraw import IO_TIMEOUT, PINGRESP, PUBACK, PUBLISH, SUBACK, UNSUBACK, RawClient

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
NOTICE_PREFIX = "$SYS/broker/connection/clients/"
NOTICE_TIME = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$")
# A notice's time is the broker's clock; this only rules out a wrong zone or
# a stale value, not a slow machine.
CLOCK_SLACK = 300


def fenced(client):
    """Waits until the broker has handled everything `client` sent so far."""
    assert client.until_pingresp() == []


class PahoSubscriber:
    """A paho client (MQTT 3.1.1) subscribed to one filter at QoS 2; the
    messages its application is handed come out of `messages`."""

    def __init__(self, port, client_id, topic):
        self.messages = queue.Queue()
        self.client = mqtt.Client(client_id)
        self.client.on_message = lambda c, u, m: self.messages.put(m)
        subscribed = threading.Event()
        self.client.on_subscribe = lambda *args: subscribed.set()
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        self.client.subscribe(topic, 2)
        assert subscribed.wait(IO_TIMEOUT), "no SUBACK"

    def message(self):
        return self.messages.get(timeout=IO_TIMEOUT)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def payloads(packets):
    return [p.payload for p in packets]


def test_suback_codes_and_refused_filters(broker):
    sub = RawClient(broker.port, "sub")
    codes = sub.subscribed(5, [("a/b", 1), ("c/#", 2), ("a/b#", 0), ("x", 3)])
    assert codes == [1, 2, 0x80, 0x80]
    assert sub.subscribed(6, [("end", 0)]) == [0]

    pub = RawClient(broker.port, "pub")
    for topic in ("x", "a/b", "c/d", "end"):
        pub.publish(topic, topic)
    got = sub.publishes_until("end")
    assert [(p.topic, p.qos) for p in got] == [("a/b", 0), ("c/d", 0), ("end", 0)]


def test_resubscribe_keeps_one_subscription(broker):
    sub = RawClient(broker.port, "sub")
    assert sub.subscribed(1, [("a/#", 0)]) == [0]
    assert sub.subscribed(2, [("a/#", 1)]) == [1]
    assert sub.subscribed(3, [("fence", 0)]) == [0]

    pub = RawClient(broker.port, "pub")
    pub.publish("a/x", "one")
    pub.publish("fence", "f1")
    assert payloads(sub.publishes_until("fence")) == [b"one", b"f1"]

    sub.unsubscribe(4, ["a/#"])
    ack = sub.read()
    assert ack.kind == UNSUBACK and ack.pid == 4
    pub.publish("a/x", "after")
    pub.publish("fence", "f2")
    assert payloads(sub.publishes_until("fence")) == [b"f2"]


def test_connection_gets_a_copy_per_matching_filter_and_its_own_messages(broker):
    c = RawClient(broker.port, "self")
    c.subscribed(1, [("a/#", 0), ("a/+", 2)])
    c.publish("a/x", "mine")
    got = c.until_pingresp()
    assert [(p.topic, p.payload, p.qos) for p in got] == [("a/x", b"mine", 0)] * 2


def test_qos_handling(broker):
    sub = RawClient(broker.port, "sub")
    sub.subscribed(1, [("q/#", 2)])
    pub = RawClient(broker.port, "pub")

    pub.publish("q/1", "one", qos=1, retain=True, pid=9)
    ack = pub.read()
    assert ack.kind == PUBACK and ack.pid == 9
    copy = sub.read()
    assert (copy.kind, copy.topic, copy.payload) == (PUBLISH, "q/1", b"one")
    assert (copy.qos, copy.pid, copy.retain, copy.dup) == (0, 0, False, False)

    pub.publish("q/2", "two", qos=2, retain=True, pid=10)
    pub.publish("q/3", "three", qos=3, pid=11)
    assert pub.until_pingresp() == []  # no PUBREC, no PUBACK
    broker.wait_log("publish with unknown qos")
    pub.publish("q/end", "end")
    assert payloads(sub.publishes_until("q/end")) == [b"end"]

    late = RawClient(broker.port, "late")
    late.subscribe(2, [("q/#", 0)])
    got = late.until_pingresp()
    assert got[0].codes == [0]
    retained = got[1:]
    assert [(p.topic, p.qos, p.pid, p.retain) for p in retained] == [("q/1", 1, 9, True)]


def test_retained_replay(broker):
    pub = RawClient(broker.port, "pub")
    pub.publish("a/x", "X", qos=1, retain=True, pid=11)
    assert pub.read().kind == PUBACK
    pub.publish("a/y", "Y", retain=True)
    fenced(pub)

    sub = RawClient(broker.port, "sub")
    sub.subscribe(3, [("a/+", 0)])
    got = sub.until_pingresp()
    assert got[0].codes == [0]
    replay = sorted(got[1:], key=lambda p: p.topic)
    assert [(p.topic, p.payload, p.qos, p.pid, p.retain) for p in replay] == [
        ("a/x", b"X", 1, 11, True),
        ("a/y", b"Y", 0, 0, True),
    ]

    # A later SUBSCRIBE replays only what matches its own filters.
    sub.subscribe(4, [("b", 0)])
    got = sub.until_pingresp()
    assert len(got) == 1 and got[0].codes == [0]

    # One message per matching filter, in the order of the filters.
    other = RawClient(broker.port, "other")
    other.subscribe(5, [("a/#", 0), ("a/x", 0)])
    got = other.until_pingresp()
    assert got[0].codes == [0, 0]
    topics = [p.topic for p in got[1:]]
    assert sorted(topics[:2]) == ["a/x", "a/y"] and topics[2:] == ["a/x"]


def test_retained_empty_payload_clears_and_still_reaches_subscribers(broker):
    sub = RawClient(broker.port, "sub")
    sub.subscribed(1, [("r/t", 0)])
    pub = RawClient(broker.port, "pub")
    pub.publish("r/t", "kept", retain=True)
    pub.publish("r/t", "", retain=True)
    got = [sub.read(), sub.read()]
    assert [(p.payload, p.retain) for p in got] == [(b"kept", False), (b"", False)]
    fenced(pub)

    late = RawClient(broker.port, "late")
    late.subscribe(2, [("r/t", 0)])
    got = late.until_pingresp()
    assert len(got) == 1 and got[0].codes == [0]


def test_shared_subscriptions_get_one_copy_each_message(broker):
    messages = 60
    shared = [RawClient(broker.port, f"q{i}") for i in range(3)]
    for i, (c, f) in enumerate(zip(shared, ["$queue/s/t", "$queue/s/t", "$queue/s/+"])):
        c.subscribed(1, [(f, 0), ("fence", 0)])
    plain = RawClient(broker.port, "plain")
    plain.subscribed(1, [("+/s/t", 0), ("fence", 0)])

    pub = RawClient(broker.port, "pub")
    for n in range(messages):
        pub.publish("$queue/s/t", str(n))
    pub.publish("fence", "end")

    assert payloads(plain.publishes_until("fence")[:-1]) == [str(n).encode() for n in range(messages)]
    per_member = [payloads(c.publishes_until("fence")[:-1]) for c in shared]
    delivered = sorted(int(p) for got in per_member for p in got)
    assert delivered == list(range(messages))
    # A uniform pick leaves one member without any of 60 messages with a
    # probability of about 1e-10.
    assert all(per_member)


def test_root_subscribers_get_an_envelope_with_fresh_identifiers(broker):
    roots = [RawClient(broker.port, f"root{i}", username="root") for i in range(2)]
    other = RawClient(broker.port, "plain", username="Root")
    for c in roots + [other]:
        c.subscribed(1, [("e/t", 0)])
    pub = RawClient(broker.port, "pub")
    pub.publish("e/t", "hello <b>&")

    ids = []
    for c in roots:
        body = c.read().payload.decode()
        m = re.fullmatch(r'\{"message_id":"([^"]*)","payload":"hello \\u003cb\\u003e\\u0026"\}', body)
        assert m, body
        assert UUID.match(m.group(1))
        ids.append(m.group(1))
    assert ids[0] != ids[1]
    assert other.read().payload == b"hello <b>&"


def test_payload_member_is_unwrapped_for_other_subscribers(broker):
    cases = [
        ('{"payload":"abc"}', b"abc"),
        ('{"payload":"a\\"b\\u00e9"}', 'a"bé'.encode()),
        ('{"payload":42}', b"42"),
        ('{"payload":123456789012345678901234567890}', b"123456789012345678901234567890"),
        ('{"payload":1.50}', b"1.5"),
        ('{"payload":1e23}', b"100000000000000000000000"),
        ('{"id":1, "payload": {"k": [1, 2]} }', b'{"k": [1, 2]}'),
        ('{"payload":null}', b""),
        ('{"payload":true}', b"true"),
        ("not json", b"not json"),
        ('[{"payload":"abc"}]', b'[{"payload":"abc"}]'),
        ('{"payload":"abc"', b'{"payload":"abc"'),
        ('{"other":"abc"}', b'{"other":"abc"}'),
    ]
    sub = RawClient(broker.port, "sub")
    sub.subscribed(1, [("u/t", 0)])
    pub = RawClient(broker.port, "pub")
    for payload, _ in cases:
        pub.publish("u/t", payload)
    assert [sub.read().payload for _ in cases] == [want for _, want in cases]


def test_info_topic_is_ordinary_for_mqtt_clients(broker):
    sub = RawClient(broker.port, "sub")
    sub.subscribed(1, [("broker000100101info", 0)])
    pub = RawClient(broker.port, "pub")
    pub.publish("broker000100101info", "nodes")
    assert sub.read().payload == b"nodes"


def test_malformed_topic_reaches_nobody(broker):
    sub = RawClient(broker.port, "sub")
    sub.subscribed(1, [("x/#", 0), ("fence", 0)])
    pub = RawClient(broker.port, "pub")
    pub.publish("x/y+", "bad", retain=True)
    pub.publish("fence", "f")
    assert payloads(sub.publishes_until("fence")) == [b"f"]
    log = broker.wait_log("Error retrieving subscribers list: ")
    assert log.index("Error retaining message: ") < log.index("Error retrieving subscribers list: ")


NOT_TEXT = [b"bad/\xff", b"bad/\xc3", b"bad/\xed\xa0\x80", b"bad/a\x00b"]


@pytest.mark.parametrize("qos", [0, 1])
@pytest.mark.parametrize("topic", NOT_TEXT)
def test_topic_that_is_not_utf8_text_reaches_nobody(broker, topic, qos):
    everything = RawClient(broker.port, "all")
    everything.subscribed(1, [("#", 0)])
    level = RawClient(broker.port, "level")
    level.subscribed(1, [("bad/+", 0)])
    pub = RawClient(broker.port, "pub")
    pub.publish(topic, "x", qos=qos, retain=True, pid=7)
    if qos:
        ack = pub.read()
        assert (ack.kind, ack.pid) == (PUBACK, 7)
    pub.publish("bad/fence", "f")
    assert payloads(level.publishes_until("bad/fence")) == [b"f"]
    seen = everything.publishes_until("bad/fence")
    assert [p.payload for p in seen if not p.topic.startswith(NOTICE_PREFIX)] == [b"f"]
    log = broker.wait_log("Error retrieving subscribers list: ")
    assert log.index("Error retaining message: ") < log.index("Error retrieving subscribers list: ")

    late = RawClient(broker.port, "late")
    late.subscribe(2, [("bad/#", 0)])
    assert [p.kind for p in late.until_pingresp()] == [SUBACK]


def test_filter_that_is_not_utf8_text_is_refused(broker):
    sub = RawClient(broker.port, "sub")
    assert sub.subscribed(1, [(b"x/\xff", 0), (b"x/\x00", 1), ("x/ok", 1)]) == [0x80, 0x80, 1]


def test_client_identifier_that_is_not_utf8_text_gets_no_notice(broker):
    # Only a "#" matches the notices: it takes their last level unparsed.
    everything = RawClient(broker.port, "all")
    everything.subscribed(1, [("#", 0)])
    RawClient(broker.port, b"bad\xff").close()
    broker.wait_log("search sub client error,  ")
    RawClient(broker.port, "marker")
    assert notice(everything.read()) == ("marker", True)


def notice(packet):
    """The client identifier and on-line flag of a notice, after checking its form."""
    assert packet.topic.startswith(NOTICE_PREFIX), packet
    assert (packet.qos, packet.retain) == (0, False)
    body = json.loads(packet.payload)
    assert list(body) == ["clientID", "online", "timestamp"]
    assert packet.topic == NOTICE_PREFIX + body["clientID"]
    assert NOTICE_TIME.match(body["timestamp"]), body
    when = calendar.timegm(time.strptime(body["timestamp"], "%Y-%m-%dT%H:%M:%SZ"))
    assert abs(when - time.time()) < CLOCK_SLACK
    return body["clientID"], body["online"]


def notices_of(client, client_id, count):
    """The next `count` notices about `client_id`; notices of the test's own
    connections, which may still be on their way, are passed over."""
    got = []
    while len(got) < count:
        cid, online = notice(client.read())
        if cid == client_id:
            got.append(online)
    return got


@pytest.mark.parametrize("kind", ["raw", "paho"])
def test_clients_without_identifier_do_not_replace_each_other(broker, kind):
    watcher = RawClient(broker.port, "watcher")
    watcher.subscribed(1, [(NOTICE_PREFIX + "#", 0)])
    if kind == "raw":
        anonymous = [RawClient(broker.port, "") for _ in range(2)]
        for client in anonymous:
            assert client.subscribed(1, [("anon/#", 0)]) == [0]
    else:
        anonymous = [PahoSubscriber(broker.port, "", "anon/#") for _ in range(2)]
    # Each one's notice carries the empty identifier, and neither went off line.
    assert notices_of(watcher, "", 2) == [True, True]

    RawClient(broker.port, "pub").publish("anon/x", "hello")
    for client in anonymous:
        if kind == "raw":
            got = client.read()
            assert (got.topic, got.payload) == ("anon/x", b"hello")
            fenced(client)
        else:
            got = client.message()
            assert (got.topic, got.payload) == ("anon/x", b"hello")
            assert client.client.is_connected()
            client.close()
    assert "client exist, close old..." not in broker.stderr()


def test_connection_notices(broker):
    everything = RawClient(broker.port, "all")
    plus = RawClient(broker.port, "plus")
    everything.subscribed(1, [("#", 0)])
    plus.subscribed(1, [(NOTICE_PREFIX + "+", 0), ("$SYS/#", 0)])

    c1 = mqtt.Client("c1")
    c1.connect("127.0.0.1", broker.port)
    c1.loop_start()
    try:
        assert notices_of(everything, "c1", 1) == [True]
        assert notices_of(plus, "c1", 2) == [True, True]
    finally:
        c1.disconnect()
        c1.loop_stop()
    assert notices_of(everything, "c1", 1) == [False]
    assert notices_of(plus, "c1", 2) == [False, False]


def test_notice_body_escapes_only_what_json_requires(broker):
    watcher = RawClient(broker.port, "watcher")
    watcher.subscribed(1, [(NOTICE_PREFIX + "#", 0)])
    RawClient(broker.port, 'a&b<"c">')
    packet = watcher.read()
    assert packet.payload.startswith(b'{"clientID":"a&b<\\"c\\">","online":true,"timestamp":"')


def test_will_on_lost_connection_only(broker):
    sub = RawClient(broker.port, "sub")
    sub.subscribed(1, [("will/#", 0), (NOTICE_PREFIX + "+", 0)])

    dropped = RawClient(broker.port, "w1", will=("will/1", "gone", 0, False))
    assert notice(sub.read()) == ("w1", True)
    dropped.close()
    assert notice(sub.read()) == ("w1", False)
    will = sub.read()
    assert (will.topic, will.payload) == ("will/1", b"gone")

    polite = RawClient(broker.port, "w2", will=("will/2", "gone", 0, False))
    assert notice(sub.read()) == ("w2", True)
    polite.disconnect()
    assert notice(sub.read()) == ("w2", False)
    marker = RawClient(broker.port, "marker")
    assert notice(sub.read()) == ("marker", True)
    marker.publish("will/marker", "m")
    assert [p.topic for p in sub.publishes_until("will/marker")] == ["will/marker"]


def test_takeover_publishes_old_notice_and_will_before_new_notice(broker):
    sub = RawClient(broker.port, "sub")
    sub.subscribed(1, [("will/#", 0), (NOTICE_PREFIX + "+", 0)])
    old = RawClient(broker.port, "dup", will=("will/dup", "old gone", 0, False))
    assert notice(sub.read()) == ("dup", True)

    RawClient(broker.port, "dup")
    assert notice(sub.read()) == ("dup", False)
    will = sub.read()
    assert (will.topic, will.payload) == ("will/dup", b"old gone")
    assert notice(sub.read()) == ("dup", True)
    old.close()


@pytest.mark.parametrize("retain", [False, True])
@pytest.mark.parametrize("qos", [0, 1, 2])
def test_will_leaves_as_qos_0_with_its_retain_flag_and_is_not_retained(broker, qos, retain):
    raw = RawClient(broker.port, "raw")
    raw.subscribed(1, [("wq/t", 2)])
    paho = PahoSubscriber(broker.port, "paho", "wq/t")
    try:
        RawClient(broker.port, "w", will=("wq/t", "bye", qos, retain)).close()
        will = raw.read()
        assert (will.topic, will.payload, will.qos, will.dup, will.retain) == (
            "wq/t", b"bye", 0, False, retain)
        got = paho.message()
        assert (got.topic, got.payload, got.qos, got.retain) == ("wq/t", b"bye", 0, retain)
    finally:
        paho.close()

    late = RawClient(broker.port, "late")
    late.subscribe(2, [("wq/t", 0)])
    got = late.until_pingresp()
    assert len(got) == 1 and got[0].codes == [0]


def test_will_of_qos_3_reaches_nobody(broker):
    sub = RawClient(broker.port, "sub")
    sub.subscribed(1, [("w3/#", 0)])
    RawClient(broker.port, "w", will=("w3/t", "bye", 3, False)).close()
    broker.wait_log("search sub client error,  ")
    pub = RawClient(broker.port, "pub")
    pub.publish("w3/end", "end")
    assert [p.topic for p in sub.publishes_until("w3/end")] == ["w3/end"]


def test_paho_round_trip(broker):
    """A stock client subscribes, publishes at QoS 1 and receives its copy."""
    got = []
    sub = mqtt.Client("paho-sub")
    sub.on_message = lambda c, u, m: got.append((m.topic, m.payload, m.qos, m.retain))
    sub.connect("127.0.0.1", broker.port)
    sub.loop_start()
    pub = mqtt.Client("paho-pub")
    pub.connect("127.0.0.1", broker.port)
    pub.loop_start()
    try:
        result, mid = sub.subscribe("p/#", 1)
        assert result == mqtt.MQTT_ERR_SUCCESS
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not got:
            pub.publish("p/x", "hi", qos=1).wait_for_publish()
            time.sleep(0.05)
        assert got and got[0] == ("p/x", b"hi", 0, 0)
    finally:
        for c in (sub, pub):
            c.disconnect()
            c.loop_stop()
