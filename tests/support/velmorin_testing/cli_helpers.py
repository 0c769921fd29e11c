"""What the tests that drive velmorin-cli share: the form of a pickup code, a
relay that holds a transfer in the middle, and waits on a running client.
"""

import os
import re
import signal
import socket
import threading
import time

CODE_PATTERN = re.compile(r"^[A-HJ-NP-Z2-9]{12}$")


class HoldingProxy:
    """A TCP relay to the server that stops forwarding one direction of each
    connection after a number of bytes, until released. It stands for a slow
    or stalled network, so a transfer can be caught in the middle."""

    def __init__(self, upstream_port, hold_up_after=None, hold_down_after=None):
        self.upstream_port = upstream_port
        self.limits = (hold_up_after, hold_down_after)
        self.held = threading.Event()
        self.release = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sockets = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
            with self.lock:
                self.sockets += [client, upstream]
            threading.Thread(target=self._pump, args=(client, upstream, self.limits[0]),
                             daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, self.limits[1]),
                             daemon=True).start()

    def _pump(self, src, dst, limit):
        sent = 0
        try:
            while True:
                if limit is not None and sent >= limit:
                    self.held.set()
                    self.release.wait()
                    return
                want = 65536 if limit is None else min(65536, limit - sent)
                data = src.recv(want)
                if not data:
                    dst.shutdown(socket.SHUT_WR)
                    return
                dst.sendall(data)
                sent += len(data)
        except OSError:
            return

    def close(self):
        self.release.set()
        self.listener.close()
        with self.lock:
            for s in self.sockets:
                # shutdown() ends a recv() blocked in a pump thread and sends
                # the peer its end of stream; close() alone would wait for it.
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()


class TransferWaits:
    """Helpers for test cases that watch a running client and interrupt it."""

    # How long an interrupted client may take to exit.
    interrupt_timeout = 20

    def interrupt(self, proc):
        """Sends Ctrl-C; answers (status, stdout, stderr, seconds to exit)."""
        started = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=self.interrupt_timeout)
        return proc.returncode, out.decode(), err.decode(), time.monotonic() - started

    @staticmethod
    def partial_plaintext(folder):
        """Bytes in the hidden files that downloads into `folder` write."""
        total = 0
        for name in os.listdir(folder):
            if name.startswith(".velmorin-") and name.endswith(".part"):
                try:
                    total += os.path.getsize(os.path.join(folder, name))
                except OSError:
                    pass
        return total

    def wait_until(self, condition, timeout=20.0, what="condition"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.01)
        self.fail("timed out waiting for " + what)
