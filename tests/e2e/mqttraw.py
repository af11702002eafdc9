"""A minimal MQTT 3.1.1 client over a raw socket, for tests that must see or
send packets exactly: packet identifiers, flags, QoS values paho refuses."""

import socket
import struct

IO_TIMEOUT = 10.0

CONNECT, CONNACK, PUBLISH, PUBACK, PUBREC, PUBREL, PUBCOMP = 1, 2, 3, 4, 5, 6, 7
SUBSCRIBE, SUBACK, UNSUBSCRIBE, UNSUBACK = 8, 9, 10, 11
PINGREQ, PINGRESP, DISCONNECT = 12, 13, 14

# The packets that carry nothing but their kind.
PINGREQ_PACKET = bytes([PINGREQ << 4, 0])
PINGRESP_PACKET = bytes([PINGRESP << 4, 0])
DISCONNECT_PACKET = bytes([DISCONNECT << 4, 0])


def mqtt_string(text):
    data = text.encode() if isinstance(text, str) else bytes(text)
    return struct.pack(">H", len(data)) + data


def remaining_length(n):
    out = bytearray()
    while True:
        byte, n = n % 128, n // 128
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def frame(first_byte, body):
    return bytes([first_byte]) + remaining_length(len(body)) + body


class Packet:
    """One packet read back; PUBLISH packets are decoded into their fields."""

    def __init__(self, first, body):
        self.kind = first >> 4
        self.dup = bool(first & 0x08)
        self.qos = (first >> 1) & 0x03
        self.retain = bool(first & 0x01)
        self.body = body
        if self.kind == PUBLISH:
            (n,) = struct.unpack(">H", body[:2])
            self.topic = body[2:2 + n].decode("utf-8", "replace")
            rest = body[2 + n:]
            self.pid = 0
            if self.qos:
                (self.pid,) = struct.unpack(">H", rest[:2])
                rest = rest[2:]
            self.payload = rest
        elif self.kind in (PUBACK, SUBACK, UNSUBACK):
            (self.pid,) = struct.unpack(">H", body[:2])
            self.codes = list(body[2:])
        elif self.kind in (SUBSCRIBE, UNSUBSCRIBE):
            (self.pid,) = struct.unpack(">H", body[:2])
            self.filters, rest = [], body[2:]
            while rest:
                (n,) = struct.unpack(">H", rest[:2])
                topic, rest = rest[2:2 + n].decode("utf-8", "replace"), rest[2 + n:]
                if self.kind == SUBSCRIBE:
                    self.filters.append((topic, rest[0]))
                    rest = rest[1:]
                else:
                    self.filters.append(topic)

    def __repr__(self):
        if self.kind == PUBLISH:
            return (f"PUBLISH(topic={self.topic!r}, payload={self.payload!r}, qos={self.qos}, "
                    f"pid={self.pid}, retain={self.retain}, dup={self.dup})")
        return f"Packet(kind={self.kind}, body={self.body!r})"


def connect_packet(client_id, username=None, password=None, will=None, keepalive=0,
                   clean=True, protocol="MQTT", level=4):
    """A CONNECT; `will` is (topic, message, qos, retain)."""
    flags = 0x02 if clean else 0
    payload = mqtt_string(client_id)
    if will is not None:
        topic, message, qos, retain = will
        flags |= 0x04 | (qos << 3) | (0x20 if retain else 0)
        payload += mqtt_string(topic) + mqtt_string(message)
    if username is not None:
        flags |= 0x80
        payload += mqtt_string(username)
    if password is not None:
        flags |= 0x40
        payload += mqtt_string(password)
    body = mqtt_string(protocol) + bytes([level, flags]) + struct.pack(">H", keepalive) + payload
    return frame(CONNECT << 4, body)


def connack_packet(session_present=False, code=0):
    return frame(CONNACK << 4, bytes([1 if session_present else 0, code]))


def ack_packet(kind, pid):
    """PUBACK, PUBREC, PUBREL, PUBCOMP or UNSUBACK for packet identifier `pid`."""
    return frame(kind << 4 | (0x02 if kind == PUBREL else 0), struct.pack(">H", pid))


def suback_packet(pid, codes):
    return frame(SUBACK << 4, struct.pack(">H", pid) + bytes(codes))


def publish_packet(topic, payload, qos=0, retain=False, pid=0):
    data = payload.encode() if isinstance(payload, str) else bytes(payload)
    body = mqtt_string(topic) + (struct.pack(">H", pid) if qos else b"") + data
    return frame(PUBLISH << 4 | (qos << 1) | (1 if retain else 0), body)


def subscribe_packet(pid, filters):
    body = struct.pack(">H", pid)
    for topic, qos in filters:
        body += mqtt_string(topic) + bytes([qos])
    return frame(SUBSCRIBE << 4 | 0x02, body)


def cluster_connect(client_id):
    """The CONNECT that opens a link between nodes: no protocol name, level 0,
    Clean Session, keep-alive 60."""
    return connect_packet(client_id, keepalive=60, protocol="", level=0)


class RawClient:
    """Connects on construction and checks the CONNACK."""

    def __init__(self, port, client_id, username=None, will=None, keepalive=0, clean=True,
                 rcvbuf=None, tls=None, along=b""):
        """`tls`: an ssl.SSLContext to speak TLS with; `along`: bytes sent in the
        same write as the CONNECT."""
        if rcvbuf is None:
            self.sock = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
        else:
            # A small receive buffer, set before the handshake so that the
            # window stays small: a reader that stops holds up little.
            self.sock = socket.socket()
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            self.sock.settimeout(IO_TIMEOUT)
            self.sock.connect(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls is not None:
            self.sock = tls.wrap_socket(self.sock, server_hostname="localhost")
        self.buf = b""
        self._connect(client_id, username, will, keepalive, clean, along)

    @classmethod
    def over(cls, sock):
        """Speaks MQTT over a socket that is already connected, sending nothing."""
        peer = cls.__new__(cls)
        peer.sock, peer.buf = sock, b""
        return peer

    def _connect(self, client_id, username, will, keepalive, clean, along):
        packet = connect_packet(client_id, username=username, will=will, keepalive=keepalive,
                                clean=clean)
        self.sock.sendall(packet + along)
        ack = self.read()
        assert ack.kind == CONNACK and ack.body[1] == 0, ack

    def send(self, data):
        self.sock.sendall(data)

    def subscribe(self, pid, filters):
        self.send(subscribe_packet(pid, filters))

    def subscribed(self, pid, filters):
        """Subscribes and returns the SUBACK's return codes."""
        self.subscribe(pid, filters)
        ack = self.read()
        assert ack.kind == SUBACK and ack.pid == pid, ack
        return ack.codes

    def unsubscribe(self, pid, filters):
        body = struct.pack(">H", pid) + b"".join(mqtt_string(t) for t in filters)
        self.send(frame(UNSUBSCRIBE << 4 | 0x02, body))

    def publish(self, topic, payload, qos=0, retain=False, pid=0):
        self.send(publish_packet(topic, payload, qos, retain, pid))

    def disconnect(self):
        self.send(DISCONNECT_PACKET)
        self.close()

    def close(self):
        self.sock.close()

    def read(self, timeout=IO_TIMEOUT):
        self.sock.settimeout(timeout)
        while True:
            packet = self._take()
            if packet is not None:
                return packet
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("connection closed by the broker")
            self.buf += chunk

    def _take(self):
        if len(self.buf) < 2:
            return None
        n, mult, i = 0, 1, 1
        while True:
            if i >= len(self.buf):
                return None
            byte = self.buf[i]
            n += (byte & 0x7F) * mult
            mult *= 128
            i += 1
            if not byte & 0x80:
                break
        if len(self.buf) < i + n:
            return None
        packet = Packet(self.buf[0], self.buf[i:i + n])
        self.buf = self.buf[i + n:]
        return packet

    def until_pingresp(self):
        """Sends PINGREQ and returns every packet that arrives before its PINGRESP.

        The broker handles one connection's packets in order, so whatever an
        earlier packet of this connection makes the broker send comes first."""
        self.send(PINGREQ_PACKET)
        seen = []
        while True:
            packet = self.read()
            if packet.kind == PINGRESP:
                return seen
            seen.append(packet)

    def publishes_until(self, topic):
        """Reads PUBLISH packets up to and including the first one on `topic`."""
        seen = []
        while True:
            packet = self.read()
            assert packet.kind == PUBLISH, packet
            seen.append(packet)
            if packet.topic == topic:
                return seen
