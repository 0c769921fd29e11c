"""The real HAProxy as a test's load balancer, and stopping child processes.

    balancer = Haproxy([port_a, port_b], source="127.0.0.2")
    ... connect to 127.0.0.1:balancer.port ...
    balancer.cleanup()
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time

HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_process(proc, timeout=10):
    """SIGTERM, then SIGKILL when `proc` has not ended after `timeout` s."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Haproxy:
    """HAProxy in TCP mode on a free port of 127.0.0.1 (and of ::1 with
    `ipv6`), spreading connections round-robin over the loopback `ports`,
    connecting from `source`, with `send` before each connection's bytes
    ("send-proxy-v2", "send-proxy" or "")."""

    def __init__(self, ports, source, send="send-proxy-v2", ipv6=False):
        if not os.access(HAPROXY, os.X_OK):
            raise AssertionError("haproxy is not installed (scripts/setup.sh)")
        self.dir = tempfile.mkdtemp(prefix="velmorin-haproxy-")
        self.port = free_port()
        binds = "  bind 127.0.0.1:%d\n" % self.port
        if ipv6:
            binds += "  bind [::1]:%d\n" % self.port
        servers = "".join("  server s%d 127.0.0.1:%d %s source %s\n" % (i, port, send, source)
                          for i, port in enumerate(ports))
        config = os.path.join(self.dir, "haproxy.cfg")
        with open(config, "w") as f:
            f.write("defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n"
                    "  timeout server 60s\n"
                    "frontend front\n%s  default_backend servers\n"
                    "backend servers\n  balance roundrobin\n%s" % (binds, servers))
        self.proc = subprocess.Popen([HAPROXY, "-db", "-f", config], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                output = self.proc.stdout.read().decode()
                self.cleanup()
                raise AssertionError("haproxy exited: %s" % output)
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        self.cleanup()
        raise AssertionError("haproxy did not start listening")

    def cleanup(self):
        stop_process(self.proc)
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)
