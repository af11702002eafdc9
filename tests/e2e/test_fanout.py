"""Fan-out to more subscribers than any inline buffer holds, from several
publishers at once, over real TCP. The test command also runs it against the
ThreadSanitizer build, where the broker's exit status tells of any race."""

import threading

from mqttraw import PUBACK, PUBLISH, RawClient

SUBSCRIBERS = 40     # above the count from which routing spreads its copies over the io threads
PUBLISHERS = 4
MESSAGES = 150       # per publisher
READ_TIMEOUT = 60.0  # a sanitizer build is many times slower


def publish_all(port, n, errors):
    try:
        pub = RawClient(port, f"fan-pub-{n}")
        for i in range(MESSAGES):
            qos = i % 2
            pub.publish(f"fan/{n}", f"{n}:{i}", qos=qos, pid=i + 1 if qos else 0)
        acks = [p for p in pub.until_pingresp() if p.kind == PUBACK]
        assert len(acks) == MESSAGES // 2, acks
        pub.disconnect()
    except Exception as e:  # reported by the main thread
        errors.append(e)


def test_many_publishers_reach_every_subscriber_in_order(broker):
    subs = []
    for s in range(SUBSCRIBERS):
        c = RawClient(broker.port, f"fan-sub-{s}")
        # Two matching filters for some: one copy for each.
        filters = [("fan/#", 0)] + ([("fan/+", 1)] if s % 4 == 0 else [])
        assert c.subscribed(1, filters) == [q for _, q in filters]
        subs.append((c, len(filters)))

    errors = []
    threads = [threading.Thread(target=publish_all, args=(broker.port, n, errors))
               for n in range(PUBLISHERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []

    for c, copies in subs:
        got = {n: [] for n in range(PUBLISHERS)}
        for _ in range(PUBLISHERS * MESSAGES * copies):
            p = c.read(timeout=READ_TIMEOUT)
            assert p.kind == PUBLISH and p.qos == 0, p
            n, i = p.payload.decode().split(":")
            got[int(n)].append(int(i))
        for n in range(PUBLISHERS):
            # Each publisher's messages in its order, each as many times as
            # the subscriber has matching filters.
            assert sorted(got[n]) == sorted(list(range(MESSAGES)) * copies)
            if copies == 1:
                assert got[n] == list(range(MESSAGES))
        assert c.until_pingresp() == []
        c.disconnect()

    assert broker.interrupt(timeout=30) == 0, broker.stderr()[-4000:]
