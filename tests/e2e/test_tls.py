"""MQTT over TLS: the TLS settings and their start-up errors, the TLS
listener, and client certificates, against the real binary with
certificates that openssl makes for the test run."""

import json
import os
import re
import socket
import ssl
import subprocess
import threading

import paho.mqtt.client as mqtt
import pytest

from conftest import free_port
from mqttraw import IO_TIMEOUT, PINGREQ_PACKET, PINGRESP, SUBACK, RawClient, subscribe_packet

FATAL_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d New Broker error: (.*)$")
KEY_PAIR_ERROR = "error parsing X509 certificate/key pair: "
EXIT_TIMEOUT = 10
DAYS = "2"
EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
CA_EXT = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
SERVER_EXT = "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
CLIENT_EXT = "extendedKeyUsage=clientAuth\n"


class Pki:
    """A root CA, an intermediate under it, a server certificate signed by
    the intermediate (its chain file holds both), and a client certificate
    signed by the root."""

    def __init__(self, folder):
        self.folder = folder
        self.ca, self.ca_key = self._self_signed("ca", "/CN=zubrik test root")
        self.intermediate, self.intermediate_key = self._signed(
            "intermediate", "/CN=zubrik test intermediate", self.ca, self.ca_key, CA_EXT)
        self.server, self.server_key = self._signed(
            "server", "/CN=localhost", self.intermediate, self.intermediate_key, SERVER_EXT)
        self.chain = self.write("server-chain.pem", self.read(self.server) + self.read(self.intermediate))
        self.client, self.client_key = self._signed(
            "client", "/CN=zubrik test client", self.ca, self.ca_key, CLIENT_EXT)

    def path(self, name):
        return os.path.join(self.folder, name)

    def read(self, path):
        with open(path) as f:
            return f.read()

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    def _self_signed(self, name, subject):
        cert, key = self.path(name + ".pem"), self.path(name + ".key")
        self.openssl("req", "-x509", *EC_KEY, "-nodes", "-keyout", key, "-out", cert, "-days", DAYS,
                     "-subj", subject, "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return cert, key

    def _signed(self, name, subject, issuer, issuer_key, extensions):
        cert, key, csr = (self.path(name + s) for s in (".pem", ".key", ".csr"))
        ext = self.write(name + ".ext", extensions)
        self.openssl("req", *EC_KEY, "-nodes", "-keyout", key, "-out", csr, "-subj", subject)
        self.openssl("x509", "-req", "-in", csr, "-CA", issuer, "-CAkey", issuer_key,
                     "-CAcreateserial", "-out", cert, "-days", DAYS, "-extfile", ext)
        return cert, key


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(str(tmp_path_factory.mktemp("pki")))


def tls_config(tmp_path, port, cert, key, verify=False, ca=None):
    info = {"certFile": cert, "keyFile": key, "verify": verify}
    if ca is not None:
        info["caFile"] = ca
    path = tmp_path / "zubrik.json"
    path.write_text(json.dumps({"tlsPort": str(port), "tlsInfo": info}))
    return str(path)


def start_tls(run_broker, tmp_path, pki, env=None, **kwargs):
    port = free_port()
    b = run_broker(["-c", tls_config(tmp_path, port, kwargs.pop("cert", pki.chain),
                                     kwargs.pop("key", pki.server_key), **kwargs)], env=env)
    b.wait_ready(port)
    b.port = port
    return b


def client_context(pki, cert=True):
    """Trusts only the root: the server must present the intermediate too."""
    ctx = ssl.create_default_context(cafile=pki.ca)
    if cert:
        ctx.load_cert_chain(pki.client, pki.client_key)
    return ctx


def refused(port, ctx):
    """True when the broker ends a connection of `ctx` before its CONNACK: a
    refused client certificate shows in the handshake or, with TLS 1.3, at
    the first read after it."""
    try:
        RawClient(port, "refused", tls=ctx)
    except (ssl.SSLError, ConnectionError):
        return True
    return False


# ---- start-up ----------------------------------------------------------------

def encrypted(pki, name, *args):
    out = pki.path(name)
    pki.openssl(*args, "-in", pki.server_key, "-out", out, "-aes256", "-passout", "pass:secret")
    return out


@pytest.mark.parametrize("case, text", [
    ("swapped", KEY_PAIR_ERROR + "no CERTIFICATE block in the certificate file, but a private key: "
                                 "are the certificate and key files swapped?"),
    ("other key", KEY_PAIR_ERROR + "private key does not match public key"),
    ("missing cert", KEY_PAIR_ERROR + "open {folder}/missing.pem: No such file or directory"),
    ("encrypted pkcs8", KEY_PAIR_ERROR + "the private key is encrypted: an unencrypted key is needed"),
    ("encrypted traditional", KEY_PAIR_ERROR + "the private key is encrypted: an unencrypted key is needed"),
    ("empty ca", "failed to parse root ca certificate"),
    ("key as ca", "failed to parse root ca certificate"),
    ("missing ca", "open {folder}/missing-ca.pem: No such file or directory"),
])
def test_bad_tls_files_end_start_up(run_broker, tmp_path, pki, case, text):
    cert, key, ca = pki.chain, pki.server_key, None
    if case == "swapped":
        cert, key = key, cert
    elif case == "other key":
        key = pki.client_key
    elif case == "missing cert":
        cert = pki.path("missing.pem")
    elif case == "encrypted pkcs8":
        key = encrypted(pki, "pkcs8-encrypted.key", "pkey")
    elif case == "encrypted traditional":
        key = encrypted(pki, "traditional-encrypted.key", "ec")
    elif case == "empty ca":
        ca = pki.write("empty.pem", "")
    elif case == "key as ca":
        ca = pki.server_key
    elif case == "missing ca":
        ca = pki.path("missing-ca.pem")
    b = run_broker(["-c", tls_config(tmp_path, free_port(), cert, key, ca=ca)])
    assert b.proc.wait(timeout=EXIT_TIMEOUT) == 1
    lines = b.stderr().splitlines()
    m = FATAL_LINE.match(lines[-1])
    assert m, lines
    assert m.group(1) == text.format(folder=pki.folder)
    record = json.loads(lines[-2])
    assert (record["msg"], record["error"]) == ("new tlsConfig error", m.group(1))


@pytest.mark.parametrize("key_format", ["SEC 1", "PKCS #8", "PKCS #1"])
def test_each_key_format_serves(run_broker, tmp_path, pki, key_format):
    cert, key, trusted = pki.chain, pki.server_key, pki.ca  # openssl writes PKCS #8
    if key_format == "SEC 1":
        key = pki.path("server-sec1.key")
        pki.openssl("ec", "-in", pki.server_key, "-out", key)
    elif key_format == "PKCS #1":
        key, cert = pki.path("rsa.key"), pki.path("rsa.pem")
        pki.openssl("genrsa", "-traditional", "-out", key, "2048")
        pki.openssl("req", "-x509", "-key", key, "-out", cert, "-days", DAYS, "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1")
        trusted = cert
    header = {"SEC 1": "EC PRIVATE KEY", "PKCS #8": "PRIVATE KEY", "PKCS #1": "RSA PRIVATE KEY"}
    assert pki.read(key).startswith(f"-----BEGIN {header[key_format]}-----")
    b = start_tls(run_broker, tmp_path, pki, cert=cert, key=key)
    RawClient(b.port, "c", tls=ssl.create_default_context(cafile=trusted)).disconnect()


# ---- the listener --------------------------------------------------------------

def test_publish_and_subscribe_over_tls_with_the_intermediate_presented(run_broker, tmp_path, pki):
    b = start_tls(run_broker, tmp_path, pki)
    log = b.wait_log("Start TLS Listening client on ")
    assert any(json.loads(line).get("hp") == f"0.0.0.0:{b.port}" for line in log.splitlines())

    got = []
    subscribed = threading.Event()
    arrived = threading.Event()

    def on_message(client, userdata, message):
        got.append((message.topic, message.payload))
        arrived.set()

    sub = mqtt.Client("sub")
    # The paho client trusts the root alone: it verifies only because the
    # broker presents the intermediate along with its own certificate.
    sub.tls_set(ca_certs=pki.ca, tls_version=ssl.PROTOCOL_TLS_CLIENT)
    sub.on_message = on_message
    sub.on_subscribe = lambda *args: subscribed.set()
    sub.connect("localhost", b.port)
    sub.loop_start()
    try:
        sub.subscribe("t/#", 1)
        assert subscribed.wait(IO_TIMEOUT)
        pub = mqtt.Client("pub")
        pub.tls_set(ca_certs=pki.ca, tls_version=ssl.PROTOCOL_TLS_CLIENT)
        pub.connect("localhost", b.port)
        pub.loop_start()
        large = bytes(range(256)) * 300  # spans several TLS records
        pub.publish("t/1", large, qos=1).wait_for_publish(IO_TIMEOUT)
        assert arrived.wait(IO_TIMEOUT)
        assert got == [("t/1", large)]
        pub.disconnect()
        pub.loop_stop()
    finally:
        sub.disconnect()
        sub.loop_stop()


def test_packets_in_one_record_are_all_handled(run_broker, tmp_path, pki):
    b = start_tls(run_broker, tmp_path, pki)
    # CONNECT, SUBSCRIBE and PINGREQ leave in one write, so in one TLS
    # record: what follows the CONNECT waits inside the TLS layer, not in
    # the socket.
    c = RawClient(b.port, "one-record", tls=client_context(pki, cert=False),
                  along=subscribe_packet(1, [("a", 0)]) + PINGREQ_PACKET)
    assert c.read().kind == SUBACK
    assert c.read().kind == PINGRESP
    c.disconnect()


def test_a_tls_1_1_client_is_refused(run_broker, tmp_path, pki):
    b = start_tls(run_broker, tmp_path, pki)
    # The client is allowed the old version and its ciphers, so the refusal
    # is the broker's.
    done = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{b.port}", "-tls1_1",
                           "-cipher", "DEFAULT@SECLEVEL=0"],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=EXIT_TIMEOUT)
    assert done.returncode != 0
    assert "alert protocol version" in done.stdout + done.stderr
    b.wait_log("unsupported protocol")
    RawClient(b.port, "modern", tls=client_context(pki, cert=False)).disconnect()


def test_verify_with_ca_requires_a_certificate_from_it(run_broker, tmp_path, pki):
    b = start_tls(run_broker, tmp_path, pki, verify=True, ca=pki.ca)
    assert refused(b.port, client_context(pki, cert=False))
    # A certificate of another authority (the server's own chain) is refused too.
    other = ssl.create_default_context(cafile=pki.ca)
    other.load_cert_chain(pki.chain, pki.server_key)
    assert refused(b.port, other)
    RawClient(b.port, "with-cert", tls=client_context(pki)).disconnect()


def test_verify_without_ca_trusts_the_hosts_authorities(run_broker, tmp_path, pki):
    env = dict(os.environ, SSL_CERT_FILE=pki.ca)
    b = start_tls(run_broker, tmp_path, pki, env=env, verify=True)
    assert refused(b.port, client_context(pki, cert=False))
    RawClient(b.port, "with-cert", tls=client_context(pki)).disconnect()


def test_ca_without_verify_asks_for_no_certificate(run_broker, tmp_path, pki):
    b = start_tls(run_broker, tmp_path, pki, ca=pki.ca)
    RawClient(b.port, "no-cert", tls=client_context(pki, cert=False)).disconnect()


def test_a_client_silent_mid_handshake_holds_up_no_one(run_broker, tmp_path, pki):
    b = start_tls(run_broker, tmp_path, pki)
    silent = [socket.create_connection(("127.0.0.1", b.port)) for _ in range(2)]
    # The start of a ClientHello record, and then nothing.
    silent[0].sendall(bytes([0x16, 0x03, 0x01, 0x01, 0x00, 0x01]))
    try:
        c = RawClient(b.port, "other", tls=client_context(pki, cert=False))
        c.subscribed(1, [("x", 0)])
        c.disconnect()
    finally:
        for s in silent:
            s.close()
