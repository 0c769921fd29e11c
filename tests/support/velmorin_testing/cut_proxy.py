"""A TCP proxy on loopback that cuts connections at chosen byte counts.

    proxy = CutProxy("127.0.0.1", server_port).start()
    proxy.plan(Cut("down", 1_000_000))       # the next connection is cut once
                                             # 1,000,000 bytes went to the client
    proxy.plan(Cut("up", 300, reset=True))   # the one after that is reset once
                                             # 300 bytes went to the server
    ... the client talks to 127.0.0.1:proxy.port ...
    proxy.stop()

Each accepted connection takes the next planned cut, in order; once the
plan is used up, connections are passed on whole. A cut forwards exactly
`at` bytes in its direction (the bytes before it go on unchanged), then
closes both sides: with a FIN, or with a reset when `reset` is set.

`sent["up"]` and `sent["down"]` count every byte forwarded in each direction
over all connections, so that a test can tell how much went twice;
`connections` counts the connections accepted, and `per_connection[i]`
holds the same two counts for the i-th of them alone.
"""

import socket
import struct
import threading


class Cut:
    def __init__(self, direction, at, reset=False):
        if direction not in ("up", "down"):
            raise ValueError("direction is 'up' (to the server) or 'down' (to the client)")
        self.direction = direction
        self.at = at
        self.reset = reset


class CutProxy:
    def __init__(self, host, port):
        self.target = (host, port)
        self.port = 0
        self.connections = 0
        self.sent = {"up": 0, "down": 0}
        self.per_connection = []
        self._plans = []
        self._lock = threading.Lock()
        self._listener = None
        self._stopped = threading.Event()
        self._open = set()

    def start(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def plan(self, *cuts):
        with self._lock:
            self._plans.extend(cuts)

    def pending(self):
        """Cuts not yet taken by a connection."""
        with self._lock:
            return len(self._plans)

    def stop(self):
        self._stopped.set()
        try:
            self._listener.close()
        except OSError:
            pass
        with self._lock:
            sockets = list(self._open)
        for sock in sockets:
            _close(sock)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _accept(self):
        while not self._stopped.is_set():
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.target, timeout=10)
                server.settimeout(None)
            except OSError:
                _close(client, reset=True)
                continue
            counts = {"up": 0, "down": 0}
            with self._lock:
                self.connections += 1
                self.per_connection.append(counts)
                cut = self._plans.pop(0) if self._plans else None
                self._open.update((client, server))
            link = _Link(self, client, server, cut, counts)
            threading.Thread(target=link.pump, args=(client, server, "up"), daemon=True).start()
            threading.Thread(target=link.pump, args=(server, client, "down"), daemon=True).start()

    def _count(self, direction, n, counts):
        with self._lock:
            self.sent[direction] += n
            counts[direction] += n

    def _forget(self, *sockets):
        with self._lock:
            for sock in sockets:
                self._open.discard(sock)


class _Link:
    """One client connection and its connection to the server."""

    def __init__(self, proxy, client, server, cut, counts):
        self.proxy = proxy
        self.counts = counts
        self.client = client
        self.server = server
        self.cut = cut
        self.lock = threading.Lock()
        self.closed = False
        self.finished = 0  # pumps that saw their source end

    def pump(self, source, sink, direction):
        left = self.cut.at if self.cut is not None and self.cut.direction == direction else None
        try:
            while True:
                if left == 0:
                    self.close(reset=self.cut.reset)
                    return
                data = source.recv(65536 if left is None else min(65536, left))
                if not data:
                    # One side finished sending: pass the half-close on.
                    try:
                        sink.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    with self.lock:
                        self.finished += 1
                        both = self.finished == 2
                    if both:
                        self.close()
                    return
                sink.sendall(data)
                self.proxy._count(direction, len(data), self.counts)
                if left is not None:
                    left -= len(data)
        except OSError:
            self.close(reset=True)

    def close(self, reset=False):
        with self.lock:
            if self.closed:
                return
            self.closed = True
        _close(self.client, reset)
        _close(self.server, reset)
        self.proxy._forget(self.client, self.server)


def _close(sock, reset=False):
    try:
        if reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass
