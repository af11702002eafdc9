"""The Kafka plugin against librdkafka's mock cluster, a real Kafka protocol
peer; records are read back with confluent-kafka."""

import json
import os
import subprocess
import time

import pytest
from confluent_kafka import OFFSET_BEGINNING, Consumer, TopicPartition

from conftest import free_port, start_plugin_broker
from mqttraw import RawClient

MOCK = os.environ.get("ZUBRIK_KAFKA_MOCK",
                      os.path.join(os.path.dirname(__file__), "../../build/release/tests/kafka_mock/zubrik-kafka-mock"))
IO_TIMEOUT = 10.0
TOPICS = {"onConnect": "t-connect", "onPublish": "t-publish", "onSubscribe": "t-subscribe",
          "onUnsubscribe": "t-unsubscribe", "onDisconnect": "t-disconnect"}


class Kafka:
    def __init__(self):
        self.proc = subprocess.Popen([MOCK] + list(TOPICS.values()), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.bootstrap = self.proc.stdout.readline().strip()
        assert self.bootstrap, "the mock cluster did not start"

    def records(self, topic, count, timeout=IO_TIMEOUT):
        """The first `count` records of `topic`, as (key, value, raw value)."""
        consumer = Consumer({"bootstrap.servers": self.bootstrap, "group.id": "zubrik-tests",
                             "enable.auto.commit": False})
        consumer.assign([TopicPartition(topic, 0, OFFSET_BEGINNING)])
        got = []
        deadline = time.monotonic() + timeout
        try:
            while len(got) < count and time.monotonic() < deadline:
                msg = consumer.poll(0.1)
                if msg is None or msg.error():
                    continue
                got.append((msg.key(), json.loads(msg.value()), msg.value()))
        finally:
            consumer.close()
        assert len(got) == count, f"{count} records on {topic} expected, got {got}"
        return got

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=IO_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def kafka():
    k = Kafka()
    yield k
    k.close()


@pytest.fixture
def kafka_broker(run_broker, tmp_path, kafka):
    """A broker with the Kafka plugin on, run two folders below the plugin's file."""
    plugin_dir = tmp_path / "plugins" / "kafka"
    plugin_dir.mkdir(parents=True)
    (plugin_dir / "conf.json").write_text(json.dumps(dict(TOPICS, addr=[kafka.bootstrap])))
    cwd = tmp_path / "run" / "here"
    cwd.mkdir(parents=True)
    return start_plugin_broker(run_broker, cwd, ["kafka"])


def test_the_connect_record(kafka_broker, kafka):
    before = int(time.time())
    cli = RawClient(kafka_broker.port, "c1", username="u1")
    after = int(time.time())
    ((key, value, raw),) = kafka.records(TOPICS["onConnect"], 1)
    assert key == b"u1"
    assert list(value) == ["clientid", "username", "topic", "payload", "ts", "size", "action"]
    assert value == {"clientid": "c1", "username": "u1", "topic": "", "payload": "",
                     "ts": value["ts"], "size": 0, "action": "connect"}
    assert before <= value["ts"] <= after
    assert b" " not in raw
    cli.close()


def test_each_event_goes_to_the_topic_of_its_action(kafka_broker, kafka):
    cli = RawClient(kafka_broker.port, "c1", username="u1")
    assert cli.subscribed(1, [("a/1", 0), ("b/+", 1), ("c/#", 0)]) == [0, 1, 0]
    cli.publish("a/1", b"x&\xff<y", qos=2, pid=3)  # QoS 2 is not routed, still reported
    cli.unsubscribe(2, ["a/1", "never/held"])
    assert cli.until_pingresp()[-1].kind == 11  # UNSUBACK
    cli.disconnect()

    subs = kafka.records(TOPICS["onSubscribe"], 3)
    assert [v["topic"] for _, v, _ in subs] == ["a/1", "b/+", "c/#"]
    assert all(v["action"] == "subscribe" and k == b"u1" for k, v, _ in subs)
    ((_, pub, raw),) = kafka.records(TOPICS["onPublish"], 1)
    assert pub["action"] == "publish" and pub["topic"] == "a/1"
    assert pub["payload"] == "x&\ufffd<y"
    assert b'"payload":"x\\u0026\\ufffd\\u003cy"' in raw
    unsubs = kafka.records(TOPICS["onUnsubscribe"], 2)
    assert [v["topic"] for _, v, _ in unsubs] == ["a/1", "never/held"]
    ((_, gone, _),) = kafka.records(TOPICS["onDisconnect"], 1)
    assert gone["action"] == "disconnect" and gone["clientid"] == "c1" and gone["topic"] == ""


def test_no_user_name_is_an_empty_key(kafka_broker, kafka):
    cli = RawClient(kafka_broker.port, "anon")
    ((key, value, _),) = kafka.records(TOPICS["onConnect"], 1)
    assert key == b"" and value["username"] == ""
    cli.close()


def test_a_cluster_link_emits_nothing(kafka_broker, kafka):
    link = RawClient(kafka_broker.cport, "node-1", username="n")
    assert link.subscribed(1, [("link/#", 0)]) == [0]
    link.publish("link/x", "m")
    link.unsubscribe(2, ["link/#"])
    link.until_pingresp()
    link.close()
    # A client's events after the link's: each topic's first record is the client's.
    cli = RawClient(kafka_broker.port, "marker", username="m")
    assert cli.subscribed(1, [("m/1", 0)]) == [0]
    cli.publish("m/1", "x")
    cli.unsubscribe(2, ["m/1"])
    cli.until_pingresp()
    cli.close()
    for topic in TOPICS.values():
        ((_, value, _),) = kafka.records(topic, 1)
        assert value["clientid"] == "marker", (topic, value)


def test_a_missing_file_ends_the_broker(run_broker, tmp_path):
    (tmp_path / "broker.json").write_text(json.dumps({"port": str(free_port()), "plugins": ["kafka"]}))
    b = run_broker(["-c", "broker.json"], cwd=tmp_path)
    assert b.proc.wait(timeout=IO_TIMEOUT) == 1
    (record,) = [json.loads(l) for l in b.stderr().splitlines() if "Read config file error: " in l]
    assert record["level"] == "fatal" and record["logger"] == "kafka" and record["error"]
