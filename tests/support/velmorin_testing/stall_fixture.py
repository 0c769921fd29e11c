"""What the dependency-stall tests and bench/dependency_stall_bench.py share:
a download read at a steady pace, which records when its bytes arrive, and
a burst of new requests whose answers and answer times are collected.
"""

import hashlib
import os
import secrets
import signal
import socket
import threading
import time


MIB = 1 << 20


class StreamingDownload(threading.Thread):
    """GET `target`, read `chunk` bytes every `pause` seconds through a small
    receive buffer, so that the server's side of the stream shows at once
    when it stops sending."""

    def __init__(self, port, target, chunk=64 * 1024, pause=0.01):
        super().__init__(daemon=True)
        self.port = port
        self.target = target
        self.chunk = chunk
        self.pause = pause
        self.status = None
        self.length = None
        self.received = 0
        self.arrivals = []  # (monotonic time, bytes so far)
        self.digest = hashlib.sha256()
        self.error = None
        self._changed = threading.Condition()

    def run(self):
        try:
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            sock.settimeout(120)
            sock.connect(("127.0.0.1", self.port))
            sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % self.target).encode())
            head = b""
            while b"\r\n\r\n" not in head:
                data = sock.recv(4096)
                if not data:
                    raise OSError("closed before the headers")
                head += data
            head, body = head.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            self.status = int(lines[0].split()[1])
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    self.length = int(value)
            self._add(body)
            while self.length is not None and self.received < self.length:
                data = sock.recv(self.chunk)
                if not data:
                    break
                self._add(data)
                if self.pause:
                    time.sleep(self.pause)
            sock.close()
        except OSError as e:
            self.error = e
        finally:
            with self._changed:
                self._changed.notify_all()

    def _add(self, data):
        self.digest.update(data)
        with self._changed:
            self.received += len(data)
            self.arrivals.append((time.monotonic(), self.received))
            self._changed.notify_all()

    def wait_for_bytes(self, count, timeout):
        """True once `count` bytes have arrived, waiting at most `timeout`."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while self.received < count and self.is_alive():
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._changed.wait(left)
            return self.received >= count

    def longest_gap(self, start, end):
        """The longest time between two arrivals within [start, end]."""
        with self._changed:
            times = [t for t, _ in self.arrivals if start <= t <= end]
        points = [start] + times + [end]
        return max(b - a for a, b in zip(points, points[1:]))


def burst(server, count, upload_size=1024, timeout=60):
    """Sends `count` new requests at once, uploads and downloads alternately.
    Answers a list of (kind, status, seconds until answered); status None
    when the connection failed."""
    results = [None] * count
    start = time.monotonic()

    def one(i):
        kind = "upload" if i % 2 == 0 else "download"
        try:
            if kind == "upload":
                status, _, _ = server.upload(secrets.token_hex(32), os.urandom(upload_size))
            else:
                status, _, _ = server.download(secrets.token_hex(32))
        except OSError:
            status = None
        results[i] = (kind, status, time.monotonic() - start)

    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    return [r for r in results if r is not None]


class Stopped:
    """Stops a process with SIGSTOP for the `with` block, SIGCONT after."""

    def __init__(self, pid):
        self.pid = pid

    def __enter__(self):
        os.kill(self.pid, signal.SIGSTOP)
        self.since = time.monotonic()
        return self

    def __exit__(self, *exc):
        os.kill(self.pid, signal.SIGCONT)
        self.until = time.monotonic()
