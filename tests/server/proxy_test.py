"""velmorin-server behind a load balancer: the real HAProxy on loopback
forwards to one server with a PROXY protocol header, and clients connect
both through it and directly.

Loopback holds all of 127.0.0.0/8, so every party gets an address of its
own: HAProxy connects to the server from 127.0.0.2, clients from 127.0.0.5
(blocked) and 127.0.0.6.
"""

import copy
import os
import socket
import ssl
import struct
import unittest

from velmorin_testing.balancer import Haproxy
from velmorin_testing.server_harness import ServerTestCase, new_token

BALANCER = "127.0.0.2"
BLOCKED = "127.0.0.5"
CLIENT = "127.0.0.6"


def raw_exchange(port, data, source, timeout=10):
    """Sends `data` from `source` and answers everything the server sends
    until it closes (b"" when it closes without an answer)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                  source_address=(source, 0)) as sock:
        sock.sendall(data)
        answer = b""
        while True:
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            answer += chunk
    return answer


def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.") else None


def get(target):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % target).encode()


def v1_header(source, port=40000):
    return ("PROXY TCP4 %s 127.0.0.1 %d 8765\r\n" % (source, port)).encode()


def v2_header(source, port=40000):
    signature = b"\r\n\r\n\x00\r\nQUIT\n"
    addresses = socket.inet_aton(source) + socket.inet_aton("127.0.0.1") + struct.pack(
        "!HH", port, 8765)
    return signature + bytes([0x21, 0x11]) + struct.pack("!H", len(addresses)) + addresses


def start_haproxy(test, port, send="send-proxy-v2"):
    """HAProxy forwarding to `port` from BALANCER, stopped with the test."""
    balancer = Haproxy([port], source=BALANCER, send=send)
    test.addCleanup(balancer.cleanup)
    return balancer


def through(server, balancer):
    """The server as seen through `balancer`: the harness's requests go to it."""
    front = copy.copy(server)
    front.port = balancer.port
    return front


class ProxyTest(ServerTestCase):
    def start_balanced(self, *flags, **kwargs):
        return self.start_server("--proxy-from", "127.0.0.2/32,::1", "--block", BLOCKED, *flags,
                                 **kwargs)

    def test_balancer_passes_the_client_address(self):
        server = self.start_balanced()
        front = through(server, start_haproxy(self, server.port))
        # The block names the client behind the balancer, not the balancer.
        self.assertEqual(front.download(new_token(), source=BLOCKED)[0], 403)
        self.assertEqual(front.download(new_token(), source=CLIENT)[0], 404)
        self.assertTrue(server.wait_for_log(" %s GET /download" % CLIENT), server.log())
        self.assertNotIn(" %s GET" % BALANCER, server.log())
        token, data = new_token(), os.urandom(1024 * 1024)
        self.assertEqual(front.upload(token, data, source=CLIENT)[0], 200)
        self.assertEqual(front.download(token, source=CLIENT)[:2], (200, data))

    def test_balancer_reaches_a_dual_stack_listener(self):
        # On "::" an IPv4 balancer connects as an address mapped into IPv6.
        server = self.start_balanced("--listen", "::")
        front = through(server, start_haproxy(self, server.port))
        self.assertEqual(front.download(new_token(), source=BLOCKED)[0], 403)
        self.assertEqual(front.download(new_token(), source=CLIENT)[0], 404)
        self.assertTrue(server.wait_for_log(" %s GET /download" % CLIENT), server.log())

    def test_rate_limits_count_the_client_behind_the_balancer(self):
        server = self.start_balanced("--miss-limit", "2")
        front = through(server, start_haproxy(self, server.port, send="send-proxy"))
        for _ in range(2):
            self.assertEqual(front.download(new_token(), source=CLIENT)[0], 404)
        self.assertEqual(front.download(new_token(), source=CLIENT)[0], 429)
        # Another client behind the same balancer has its own budget.
        self.assertEqual(front.download(new_token(), source="127.0.0.7")[0], 404)

    def test_balancer_header_is_required_and_parsed(self):
        server = self.start_balanced()
        cases = [  # (what the balancer's connection starts with, expected status)
            (v1_header(BLOCKED), 403),
            (v1_header(CLIENT), 404),
            (v2_header(BLOCKED), 403),
            (v2_header(CLIENT), 404),
            (b"PROXY UNKNOWN\r\n", 404),  # no client address: the balancer counts
            (b"", None),  # no header: closed without an answer
            (b"PROXY TCP4 127.0.0.5 nonsense\r\n", None),
        ]
        for start, expected in cases:
            with self.subTest(start=start):
                answer = raw_exchange(server.port, start + get("/download?token=" + new_token()),
                                      BALANCER)
                self.assertEqual(status_of(answer), expected, answer[:200])

    def test_direct_clients_headers_are_not_honoured(self):
        server = self.start_balanced()
        # A blocked client that claims another address stays refused, and
        # a client that claims a blocked address is not taken for it.
        for source, claimed in ((BLOCKED, CLIENT), (CLIENT, BLOCKED)):
            for header in (v1_header(claimed), v2_header(claimed)):
                with self.subTest(source=source, header=header):
                    answer = raw_exchange(server.port,
                                          header + get("/download?token=" + new_token()), source)
                    # Refused as a malformed request (the binary form may
                    # just get the connection closed), never served.
                    self.assertIn(status_of(answer), (400, None), answer[:200])
        # Without a header a direct client is served under its own address.
        self.assertEqual(server.download(new_token(), source=BLOCKED)[0], 403)
        self.assertEqual(server.download(new_token(), source=CLIENT)[0], 404)
        self.assertTrue(server.wait_for_log(" %s GET /download" % CLIENT), server.log())

    def test_without_balancers_no_header_is_honoured(self):
        server = self.start_server("--block", BLOCKED)
        answer = raw_exchange(server.port, v2_header(CLIENT) + get("/download?token=x"), BLOCKED)
        self.assertNotIn(status_of(answer), (403, 404))
        # The balancer's connection is an ordinary client's: its header is
        # no request.
        front = through(server, start_haproxy(self, server.port))
        with self.assertRaises(Exception):
            front.download(new_token(), source=CLIENT)
        self.assertEqual(server.download(new_token(), source=BLOCKED)[0], 403)
        self.assertEqual(server.download(new_token(), source=BALANCER)[0], 404)

    def test_tls_through_the_balancer(self):
        cert, key = self.make_certificate()
        server = self.start_balanced(tls=(cert, key, ssl.create_default_context(cafile=cert)))
        front = through(server, start_haproxy(self, server.port))
        self.assertEqual(front.download(new_token(), source=BLOCKED)[0], 403)
        token, data = new_token(), os.urandom(256 * 1024)
        self.assertEqual(front.upload(token, data, source=CLIENT)[0], 200)
        self.assertEqual(front.download(token, source=CLIENT)[:2], (200, data))
        self.assertEqual(server.download(new_token(), source=CLIENT)[0], 404)  # direct


if __name__ == "__main__":
    unittest.main()
