"""Downloads racing for one token, and transfers broken off in the middle."""

import os
import secrets
import socket
import struct
import subprocess
import threading
import time
import unittest

from velmorin_testing import server_harness
from velmorin_testing.server_harness import (CLUSTER, ServerTestCase, new_token, raw_upload_start,
                                             send_chunk)


def server_written(port, sock):
    """Bytes the server's end of `sock` has written: acknowledged by this side
    plus still queued (`ss` shows both)."""
    out = subprocess.run(["ss", "-tinH", "state", "established", "( sport = :%d and dport = :%d )"
                          % (port, sock.getsockname()[1])],
                         capture_output=True, text=True, check=True).stdout
    fields = out.split()
    if not fields:
        return 0
    acked = [f for f in fields if f.startswith("bytes_acked:")]
    return int(fields[1]) + (int(acked[0].split(":")[1]) if acked else 0)


class RaceTest(ServerTestCase):
    def test_concurrent_downloads_exactly_one_wins(self):
        server = self.start_server("--per-address-connections", "64", "--miss-limit", "0")
        for size in (100, 4 * 1024 * 1024):
            with self.subTest(size=size):
                token, data = new_token(), os.urandom(size)
                self.assertEqual(server.upload(token, data)[0], 200)
                barrier = threading.Barrier(16)
                results = []
                lock = threading.Lock()

                def fetch():
                    conn = server.connection()
                    conn.connect()
                    barrier.wait()
                    conn.request("GET", "/download?token=" + token)
                    resp = conn.getresponse()
                    body = resp.read()
                    conn.close()
                    with lock:
                        results.append((resp.status, body))

                threads = [threading.Thread(target=fetch) for _ in range(16)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(30)
                statuses = sorted(status for status, _ in results)
                self.assertEqual(statuses, [200] + [404] * 15)
                self.assertEqual([b for s, b in results if s == 200], [data])
                self.assertTrue(server.wait_stored([]))

    def test_broken_off_download_can_be_fetched_again(self):
        server = self.start_server()
        token, data = new_token(), os.urandom(32 * 1024 * 1024)
        self.assertEqual(server.upload(token, data)[0], 200)
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            sock.sendall(("GET /download?token=%s HTTP/1.1\r\nHost: x\r\n\r\n" % token).encode())
            received = 0
            while received < 1024 * 1024:
                received += len(sock.recv(65536))
        self.assertTrue(server.wait_for_log("status=200 ms="), server.log())
        cut = [line for line in server.lines if "GET /download" in line]
        self.assertFalse(cut[0].endswith(" ok"), cut)
        self.assertEqual(server.stored(), [token])
        status, body, _ = server.download(token)
        self.assertEqual(status, 200)
        self.assertEqual(body, data)

    def test_ranged_downloads_consume_only_once_the_end_went_out(self):
        """A download cut off mid-body goes on with a ranged request, which is
        cut again; the transfer stays until a request has sent the last byte."""
        server = self.start_server()
        token, data = new_token(), os.urandom(32 * 1024 * 1024)
        self.assertEqual(server.upload(token, data)[0], 200)
        received = b""
        for attempt in range(2):
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
                range_line = "Range: bytes=%d-\r\n" % len(received) if received else ""
                sock.sendall(("GET /download?token=%s HTTP/1.1\r\nHost: x\r\n%s\r\n"
                              % (token, range_line)).encode())
                answer = b""
                while b"\r\n\r\n" not in answer:
                    answer += sock.recv(65536)
                head, body = answer.split(b"\r\n\r\n", 1)
                want = 206 if received else 200
                self.assertIn(b" %d " % want, head.split(b"\r\n")[0])
                while len(body) < 1024 * 1024:
                    body += sock.recv(65536)
                received += body
            self.assertTrue(server.wait_for_log("status=%d ms=" % want), server.log())
            self.assertEqual(server.stored(), [token])
        status, body, headers = server.request(
            "GET", "/download?token=" + token, headers={"Range": "bytes=%d-" % len(received)})
        self.assertEqual(status, 206)
        self.assertEqual(headers["content-range"],
                         "bytes %d-%d/%d" % (len(received), len(data) - 1, len(data)))
        self.assertEqual(received + body, data)
        self.assertTrue(server.wait_stored([]))
        self.assertEqual(server.download(token)[0], 404)

    @unittest.skipIf(CLUSTER, "behind a TCP balancer the instance sees the balancer's "
                     "acknowledgements, not the client's")
    def test_small_download_reset_after_200_bytes_keeps_the_transfer(self):
        server = self.start_server()
        token, data = new_token(), os.urandom(128 * 1024)  # fits in the socket buffers
        self.assertEqual(server.upload(token, data)[0], 200)
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(10)
        sock.connect(("127.0.0.1", server.port))
        sock.sendall(("GET /download?token=%s HTTP/1.1\r\nHost: x\r\n\r\n" % token).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += sock.recv(200 - len(head))
        total = head.index(b"\r\n\r\n") + 4 + len(data)
        # Wait until the server has handed the whole answer to its kernel.
        deadline = time.monotonic() + 10
        while server_written(server.port, sock) < total and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(server_written(server.port, sock), total)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()  # reset
        self.assertTrue(server.wait_for_log("GET /download"), server.log())
        line = [l for l in server.lines if "GET /download" in l][0]
        self.assertTrue(line.endswith(" aborted"), line)
        self.assertEqual(server.stored(), [token])
        self.assertEqual(server.download(token)[:2], (200, data))
        self.assertTrue(server.wait_stored([]))

    def test_preview_outlives_the_consuming_download(self):
        server = self.start_server("--idle-timeout", "5")
        token, data = new_token(), os.urandom(16 * 1024 * 1024)
        self.assertEqual(server.upload(token, data)[0], 200)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
            # Far less than the container fits in the socket buffers.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024 * 1024)
            sock.settimeout(10)
            sock.connect(("127.0.0.1", server.port))
            sock.sendall(("GET /download?token=%s&preview=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                          % token).encode())
            received = bytearray(sock.recv(65536))
            # The consuming download ends while the preview is still being sent.
            self.assertEqual(server.download(token)[:2], (200, data))
            self.assertTrue(server.wait_stored([]))
            self.assertTrue(server.wait_for_log("status=200 bytes=%d" % len(data)))
            head_end = received.index(b"\r\n\r\n") + 4
            while len(received) < head_end + len(data):
                chunk = sock.recv(1 << 20)
                if not chunk:
                    break
                received += chunk
            self.assertTrue(received[head_end:] == data, "the preview was cut short: %d of %d"
                            % (len(received) - head_end, len(data)))

    def test_broken_off_upload_leaves_nothing(self):
        server = self.start_server()
        token = new_token()
        sock = raw_upload_start(server, token, secrets.token_hex(30))
        send_chunk(sock, os.urandom(512 * 1024))
        # The partial file is there (an object store holds this much in memory).
        if server_harness.STORE == "disk":
            deadline = time.monotonic() + 5
            while not server.incoming() and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertEqual(len(server.incoming()), 1)
        sock.close()
        self.assertTrue(server.wait_for_log("POST /upload"))
        self.assertTrue(server.wait_incoming_empty())
        self.assertEqual(server.stored(), [])
        self.assertEqual(server.download(token)[0], 404)
        # The token is still free.
        self.assertEqual(server.upload(token, b"later")[0], 200)


if __name__ == "__main__":
    unittest.main()
