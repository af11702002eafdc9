"""Shared fixtures: start the real broker binary on free loopback ports."""

import json
import os
import signal
import socket
import subprocess
import tempfile
import time

import pytest

BIN = os.environ.get("ZUBRIK_BIN", os.path.join(os.path.dirname(__file__), "../../build/release/zubrik"))
ROUTER_BIN = os.environ.get("ZUBRIK_ROUTER_BIN",
                            os.path.join(os.path.dirname(BIN), "tools/router/zubrik-router"))
READY_TIMEOUT = 15.0


def free_port():
    """A TCP port on the loopback interface that nobody listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, timeout=READY_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"broker exited early with status {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.02)
    raise TimeoutError(f"port {port} did not open")


class Broker:
    """One broker process; its standard error is kept in a file for assertions."""

    def __init__(self, args, cwd=None, env=None, binary=BIN):
        self.args = list(args)
        self.errfile = tempfile.NamedTemporaryFile(prefix="zubrik-stderr-", delete=False)
        self.outfile = tempfile.NamedTemporaryFile(prefix="zubrik-stdout-", delete=False)
        self.proc = subprocess.Popen([binary] + self.args, stdout=self.outfile, stderr=self.errfile,
                                     stdin=subprocess.DEVNULL, cwd=cwd, env=env)

    def wait_ready(self, port):
        wait_for_port(port, self.proc)
        return self

    def stderr(self):
        with open(self.errfile.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stdout(self):
        with open(self.outfile.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, text, timeout=10.0):
        """Polls standard error until `text` appears; returns the whole log."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            log = self.stderr()
            if text in log:
                return log
            time.sleep(0.02)
        raise AssertionError(f"{text!r} not logged; log:\n{self.stderr()}")

    def interrupt(self, timeout=10.0):
        self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        for f in (self.errfile, self.outfile):
            f.close()
            os.unlink(f.name)


@pytest.fixture
def run_broker():
    """Factory: run_broker(args) starts a broker; every one started is killed afterwards."""
    started = []

    def start(args, cwd=None, env=None, binary=BIN):
        b = Broker(args, cwd=cwd, env=env, binary=binary)
        started.append(b)
        return b

    yield start
    for b in started:
        b.stop()


@pytest.fixture
def broker(run_broker):
    """A broker with default settings on a free client port; `.port` is that port."""
    port = free_port()
    b = run_broker(["-p", str(port)]).wait_ready(port)
    b.port = port
    return b


def start_plugin_broker(run_broker, cwd, plugins):
    """A broker run in `cwd` from a configuration file that lists `plugins`,
    with a client and a cluster port on loopback (`.port`, `.cport`)."""
    port, cport = free_port(), free_port()
    config = {"host": "127.0.0.1", "port": str(port),
              "cluster": {"host": "127.0.0.1", "port": str(cport)}, "plugins": plugins}
    with open(os.path.join(cwd, "broker.json"), "w") as f:
        json.dump(config, f)
    # The cluster listener logs its start before it listens: wait for the port.
    b = run_broker(["-c", "broker.json"], cwd=cwd).wait_ready(port).wait_ready(cport)
    b.port, b.cport = port, cport
    return b
