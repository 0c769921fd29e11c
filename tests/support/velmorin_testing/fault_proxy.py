"""An HTTP proxy on loopback in front of the object store's gateway that
misbehaves on purpose, as a table of rules says.

    proxy = FaultProxy(store.endpoint).start()
    proxy.add(Rule("PUT", r"^/[^/]+/transfers/", action="drop_answer"))
    ... the servers use proxy.endpoint ...
    proxy.stop()

Every client connection carries one request: the proxy reads it whole,
finds the first rule that matches it and has uses left, and then

    forward        passes it on and the answer back (no rule matches);
    drop_answer    passes it on, lets the store apply it, and closes the
                   client's connection without an answer;
    status         answers `status` with an S3 error body of `code` itself,
                   without passing it on;
    delay          passes it on and holds the answer back for `seconds`
                   (a slow first byte).

The requests stay signed as the client signed them: the proxy changes only
the Connection header, which no signature covers. `hits` counts what each
rule did; `log` lists (method, target, action) of every request.
"""

import re
import socket
import threading
import time


class Rule:
    def __init__(self, method, path, query=None, header=None, action="forward", status=503,
                 code="ServiceUnavailable", seconds=0.0, times=1):
        self.method = method
        self.path = re.compile(path)
        self.query = query  # a text the query must hold, or None
        self.header = header  # a header name the request must carry (lower case), or None
        self.action = action
        self.status = status
        self.code = code
        self.seconds = seconds
        self.times = times  # uses left; None: every time
        self.hits = 0

    def matches(self, method, path, query, headers):
        return (method == self.method and self.path.search(path) is not None
                and (self.query is None or self.query in query)
                and (self.header is None or self.header in headers)
                and (self.times is None or self.hits < self.times))


def _read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def _header_map(lines):
    headers = {}
    for line in lines:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return headers


def _with_connection_close(head_lines):
    kept = [line for line in head_lines if not line.lower().startswith("connection:")]
    return ("\r\n".join(kept + ["Connection: close"]) + "\r\n\r\n").encode("latin-1")


class FaultProxy:
    def __init__(self, upstream):
        host_port = upstream.split("://", 1)[1].rstrip("/")
        host, port = host_port.rsplit(":", 1)
        self.upstream = (host, int(port))
        self.rules = []
        self.log = []
        self._lock = threading.Lock()
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(128)
        self.port = self._listener.getsockname()[1]
        self.endpoint = "http://127.0.0.1:%d" % self.port
        self._stopped = False

    def start(self):
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def stop(self):
        self._stopped = True
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()

    def add(self, rule):
        with self._lock:
            self.rules.append(rule)
        return rule

    def clear(self):
        with self._lock:
            self.rules = []
            self.log = []

    def _accept(self):
        while not self._stopped:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        upstream = None
        try:
            client.settimeout(60)
            head, rest = _read_head(client)
            if head is None:
                return
            lines = head.split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            headers = _header_map(lines[1:])
            length = int(headers.get("content-length", "0") or 0)
            body = rest
            while len(body) < length:
                chunk = client.recv(min(1 << 20, length - len(body)))
                if not chunk:
                    return
                body += chunk
            path, _, query = target.partition("?")
            with self._lock:
                rule = next((r for r in self.rules if r.matches(method, path, query, headers)),
                            None)
                if rule is not None:
                    rule.hits += 1
                self.log.append((method, target, rule.action if rule else "forward"))
            action = rule.action if rule else "forward"
            if action == "status":
                text = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>%s</Code>"
                        "<Message>injected</Message></Error>" % rule.code).encode()
                client.sendall(("HTTP/1.1 %d Injected\r\nContent-Type: application/xml\r\n"
                                "Content-Length: %d\r\nConnection: close\r\n\r\n"
                                % (rule.status, len(text))).encode() + text)
                return
            upstream = socket.create_connection(self.upstream, timeout=60)
            upstream.sendall(_with_connection_close(lines) + body)
            answer_head, answer_rest = _read_head(upstream)
            if answer_head is None:
                return
            if action == "drop_answer":
                # Let the store finish the request before the client hears nothing.
                while upstream.recv(65536):
                    pass
                return
            if action == "delay":
                time.sleep(rule.seconds)
            client.sendall(_with_connection_close(answer_head.split("\r\n")) + answer_rest)
            while True:
                chunk = upstream.recv(1 << 20)
                if not chunk:
                    break
                client.sendall(chunk)
        except OSError:
            pass
        finally:
            if upstream is not None:
                upstream.close()
            client.close()
