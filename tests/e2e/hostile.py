"""Helpers for the hostile-client tests: the broker's memory, a canary
publisher/subscriber pair that must keep being served, and raw sockets."""

import itertools
import resource
import socket
import struct
import time

from mqttraw import PUBLISH, RawClient

# Sockets the tests open at once, with room for the broker's own.
OPEN_FILES_NEEDED = 8192


def raise_open_file_limit():
    """Lifts this process's soft limit on open files (and so the broker's,
    which inherits it) as far as the hard limit allows."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = OPEN_FILES_NEEDED if hard == resource.RLIM_INFINITY else min(hard, OPEN_FILES_NEEDED)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def sanitized(pid):
    """True for a broker built with AddressSanitizer, whose quarantine keeps
    freed memory: its RSS says nothing about what the broker holds."""
    with open(f"/proc/{pid}/maps") as f:
        return "libasan" in f.read()


def fnv1a(text):
    h = 14695981039346656037
    for byte in text.encode():
        h = ((h ^ byte) * 1099511628211) % (1 << 64)
    return h


def same_worker_id(other, workers, prefix):
    """A client identifier that the broker's pool of `workers` maps to the
    same worker as `other`."""
    want = fnv1a(other) % workers
    for n in itertools.count():
        candidate = f"{prefix}{n}"
        if fnv1a(candidate) % workers == want:
            return candidate


class Canary:
    """A subscriber and a publisher that every hostile test checks on."""

    def __init__(self, port):
        self.sub = RawClient(port, "canary-sub")
        assert self.sub.subscribed(1, [("canary/#", 0)]) == [0]
        self.pub = RawClient(port, "canary-pub")
        self.count = 0

    def served(self):
        """Publishes one message and waits for the subscriber to get it."""
        self.count += 1
        token = f"tweet {self.count}".encode()
        self.pub.publish("canary/t", token)
        while True:
            packet = self.sub.read()
            if packet.kind == PUBLISH and packet.payload == token:
                return True


class Memory:
    """Prints the broker's RSS before and after a test, with a label."""

    def __init__(self, broker, capsys, label):
        self.pid = broker.proc.pid
        self.capsys = capsys
        self.label = label
        self.before = rss_kib(self.pid)

    def now(self):
        return rss_kib(self.pid)

    def report(self, extra=""):
        after = self.now()
        with self.capsys.disabled():
            print(f"\n[{self.label}] RSS before {self.before} KiB, after {after} KiB {extra}")
        return after


def closed_by_peer(sock, timeout=10.0):
    """True once the broker has closed `sock` (EOF or reset) within `timeout`,
    reading away whatever it still sends."""
    sock.settimeout(timeout)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if not sock.recv(65536):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False
    return False


def reset(sock):
    """Closes with a reset rather than a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()
