"""Every answer of the transfer server over real HTTP on loopback."""

import filecmp
import os
import secrets
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from velmorin_testing.server_harness import (RATE_LIMIT_TEXT, ServerTestCase, new_token,
                                             raw_upload_start, send_chunk)


class ProtocolTest(ServerTestCase):
    def test_round_trip_preview_keeps_download_consumes(self):
        server = self.start_server()
        self.assertEqual(server.request("GET", "/upload")[0], 405)
        token = new_token()
        data = os.urandom(1024 * 1024 + 17)
        status, body, _ = server.upload(token, data)
        self.assertEqual(status, 200, body)
        for _ in range(2):
            status, body, headers = server.download(token, preview=True)
            self.assertEqual(status, 200)
            self.assertEqual(body, data)
            self.assertEqual(headers["content-length"], str(len(data)))
        status, body, _ = server.download(token)
        self.assertEqual((status, body), (200, data))
        # The claim refuses a second download at once; the transfer itself is
        # removed once the client has acknowledged the last byte, which may
        # come a moment after the client has read it.
        self.assertEqual(server.download(token)[0], 404)
        self.assertTrue(server.wait_stored([]))
        self.assertEqual(server.download(token, preview=True)[0], 404)
        # One line per request; the token appears only as a prefix.
        deadline = time.monotonic() + 5
        while server.log().count("GET /download") < 5 and time.monotonic() < deadline:
            time.sleep(0.02)
        log = server.log()
        self.assertEqual(log.count("GET /download"), 5)
        self.assertIn("token=" + token[:8] + "…", log)
        self.assertNotIn(token, log)

    def test_requests_share_one_connection(self):
        server = self.start_server()
        token, data = new_token(), os.urandom(300000)
        self.assertEqual(server.upload(token, data)[0], 200)
        conn = server.connection()
        self.addCleanup(conn.close)
        sock = None
        for target, want_status, want_body in [
                ("/download?token=%s&preview=1" % token, 200, data),
                ("/download?token=" + token, 200, data),
                ("/download?token=" + token, 404, None),
                ("/upload", 405, None),
                ("/nothing", 404, None)]:
            with self.subTest(target=target):
                conn.request("GET", target)
                resp = conn.getresponse()
                body = resp.read()
                self.assertEqual(resp.status, want_status)
                if want_body is not None:
                    self.assertEqual(body, want_body)
                self.assertFalse(resp.will_close)
                sock = sock or conn.sock
                self.assertIs(conn.sock, sock)  # not reopened
        self.assertTrue(server.wait_stored([]))

    def test_round_trip_with_curl(self):
        server = self.start_server()
        folder = tempfile.mkdtemp(prefix="velmorin-curl-")
        self.addCleanup(shutil.rmtree, folder, True)
        source, target = os.path.join(folder, "in.bin"), os.path.join(folder, "out.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(2 * 1024 * 1024 + 3))
        token = new_token()
        base = "http://127.0.0.1:%d" % server.port
        upload = subprocess.run(
            ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
             "Transfer-Encoding: chunked", "-F", "token=" + token, "-F",
             "myFile=@%s;filename=encrypted.bin;type=application/octet-stream" % source,
             base + "/upload"], capture_output=True, text=True, timeout=30)
        self.assertEqual(upload.stdout, "200", upload.stderr)
        download = subprocess.run(
            ["curl", "-sS", "-o", target, "-w", "%{http_code}",
             base + "/download?token=" + token], capture_output=True, text=True, timeout=30)
        self.assertEqual(download.stdout, "200", download.stderr)
        self.assertTrue(filecmp.cmp(source, target, shallow=False))
        self.assertTrue(server.wait_stored([]))

    def test_upload_answers(self):
        server = self.start_server()
        taken = new_token()
        self.assertEqual(server.upload(taken, b"first")[0], 200)
        data = b"x" * 5000
        t = new_token()
        cases = [
            # (name, token, parts or None, expected status)
            ("taken token", taken, None, 409),
            ("uppercase token", t.upper(), None, 400),
            ("short token", t[:63], None, 400),
            ("long token", t + "0", None, 400),
            ("path in token", "../transfers/" + t[:51], None, 400),
            ("no token", None, [("file", "myFile", data)], 400),
            ("no file", t, [("field", "token", t)], 400),
            ("empty file", t, [("field", "token", t), ("file", "myFile", b"")], 400),
            ("two files", t, [("field", "token", t), ("file", "myFile", data),
                              ("file", "myFile", data)], 400),
            ("two tokens", t, [("field", "token", t), ("field", "token", t),
                               ("file", "myFile", data)], 400),
        ]
        for name, token, parts, expected in cases:
            with self.subTest(name):
                status, body, _ = server.upload(token, data, parts=parts)
                self.assertEqual(status, expected, body)
        # Not a multipart form; a form without its closing boundary.
        self.assertEqual(server.request("POST", "/upload", body=b"token=" + t.encode(), headers={
            "Content-Type": "application/x-www-form-urlencoded"})[0], 400)
        boundary = secrets.token_hex(30)
        truncated = (b"--" + boundary.encode() + b"\r\nContent-Disposition: form-data; "
                     b"name=\"token\"\r\n\r\n" + t.encode() + b"\r\n--" + boundary.encode()
                     + b"\r\nContent-Disposition: form-data; name=\"myFile\"; "
                     b"filename=\"e\"\r\n\r\n" + data)
        self.assertEqual(server.request("POST", "/upload", body=[truncated], headers={
            "Content-Type": "multipart/form-data; boundary=" + boundary,
            "Transfer-Encoding": "chunked"})[0], 400)
        self.assertEqual(server.stored(), [taken])
        self.assertTrue(server.wait_incoming_empty())
        self.assertEqual(server.download(taken)[1], b"first")

    def test_ambiguous_framing_is_refused_at_once(self):
        server = self.start_server("--idle-timeout", "30")
        t = new_token()
        form = "Content-Type: multipart/form-data; boundary=b\r\n"
        urlencoded = b"token=" + t.encode() + b"&myFile=data"
        cases = [
            ("two lengths", "GET /upload", "Content-Length: 5\r\nContent-Length: 7\r\n",
             b"abcdefg", 400),
            ("two lengths, one header", "POST /upload", form + "Content-Length: 5, 7\r\n",
             b"abcdefg", 400),
            ("length and chunked", "POST /upload",
             form + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n", 400),
            ("unknown coding", "POST /upload", form + "Transfer-Encoding: gzip\r\n", b"abc", 501),
            ("coding before chunked", "GET /download?token=" + t,
             "Transfer-Encoding: gzip, chunked\r\n", b"0\r\n\r\n", 501),
            ("not a multipart form", "POST /upload",
             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n"
             % len(urlencoded), urlencoded, 400),
        ]
        for name, start, headers, body, expected in cases:
            with self.subTest(name), socket.create_connection(
                    ("127.0.0.1", server.port), timeout=5) as sock:
                sock.sendall(("%s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (start, headers)).encode()
                             + body)
                answer = b""
                while b"\r\n" not in answer:  # well before the idle time-out
                    chunk = sock.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
                self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % expected), answer)
        self.assertEqual(server.stored(), [])

    def test_file_before_token_and_declared_length(self):
        server = self.start_server()
        token = new_token()
        data = os.urandom(300000)
        status, _, _ = server.upload(token, data, parts=[("file", "myFile", data),
                                                          ("field", "token", token)])
        self.assertEqual(status, 200)
        self.assertEqual(server.download(token)[1], data)
        token = new_token()
        self.assertEqual(server.upload(token, data, chunked=False)[0], 200)
        self.assertEqual(server.download(token)[1], data)

    def test_download_answers(self):
        server = self.start_server()
        token = new_token()
        self.assertEqual(server.upload(token, b"kept")[0], 200)
        for target in ["/download?token=" + token.upper(),
                       "/download?token=../transfers/" + token[:51],
                       "/download?token=%2e%2e%2ftransfers%2f" + token[:51],
                       "/download?token=" + token + "%00",
                       "/download"]:
            with self.subTest(target):
                self.assertEqual(server.request("GET", target)[0], 400)
        self.assertEqual(server.download(new_token())[0], 404)
        self.assertEqual(server.request("POST", "/download?token=" + token)[0], 405)
        # HEAD must not count as a delivered download.
        self.assertEqual(server.request("HEAD", "/download?token=" + token)[0], 405)
        self.assertEqual(server.request("GET", "/transfers/" + token)[0], 404)
        self.assertEqual(server.download(token)[:2], (200, b"kept"))

    def test_download_ranges(self):
        """Only an open-ended range of a download is served; other forms get
        the whole transfer, a preview is always whole, and a range that
        starts at or past the end is refused without consuming anything."""
        server = self.start_server()
        data = os.urandom(300000)
        cases = [  # (Range, preview, status, expected body)
            ("bytes=1000-", False, 206, data[1000:]),
            (" bytes = %d- " % (len(data) - 1), False, 206, data[-1:]),
            ("bytes=0-", False, 200, data),
            ("bytes=10-20", False, 200, data),
            ("bytes=-20", False, 200, data),
            ("bytes=5-,10-", False, 200, data),
            ("items=5-", False, 200, data),
            ("bytes=x-", False, 200, data),
            ("bytes=1000-", True, 200, data),
            ("bytes=%d-" % len(data), False, 416, None),
            ("bytes=99999999999999-", False, 416, None),
        ]
        for value, preview, want_status, want_body in cases:
            with self.subTest(range=value, preview=preview):
                token = new_token()
                self.assertEqual(server.upload(token, data)[0], 200)
                target = "/download?token=" + token + ("&preview=1" if preview else "")
                status, body, headers = server.request("GET", target, headers={"Range": value})
                self.assertEqual(status, want_status, body)
                if want_body is not None:
                    self.assertEqual(body, want_body)
                    self.assertEqual(headers["content-length"], str(len(want_body)))
                if status == 206:
                    start = len(data) - len(want_body)
                    self.assertEqual(headers["content-range"],
                                     "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
                else:
                    self.assertNotIn("content-range", headers)
                if want_status == 416 or preview:
                    self.assertEqual(server.download(token)[:2], (200, data))
                self.assertTrue(server.wait_stored([]))

    def test_size_limit(self):
        server = self.start_server("--max-size", "64KiB")
        exact, over = new_token(), new_token()
        self.assertEqual(server.upload(exact, os.urandom(65536))[0], 200)
        status, body, _ = server.upload(over, os.urandom(65537))
        self.assertEqual(status, 413, body)
        # A declared length past the limit is refused before the body is read.
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
            sock.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 200000000\r\n"
                         b"Content-Type: multipart/form-data; boundary=b\r\n\r\n")
            self.assertTrue(sock.recv(100).startswith(b"HTTP/1.1 413 "))
        big = os.urandom(3 * 1024 * 1024)  # far past the limit, still answered
        self.assertEqual(server.upload(over, big)[0], 413)
        self.assertEqual(server.stored(), [exact])
        self.assertTrue(server.wait_incoming_empty())

    def test_oversize_chunked_upload_is_answered_early_and_drained_briefly(self):
        server = self.start_server("--max-size", "1MiB")
        token, block = new_token(), os.urandom(256 * 1024)
        sock = raw_upload_start(server, token, secrets.token_hex(30))
        self.addCleanup(sock.close)
        sent = [0]
        sent_when_answered = []
        stop = threading.Event()

        def send():  # up to 1 GiB, as long as the server takes it
            try:
                while sent[0] < (1 << 30) and not stop.is_set():
                    send_chunk(sock, block)
                    sent[0] += len(block)
            except OSError:
                pass

        sender = threading.Thread(target=send)
        sender.start()
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = sock.recv(4096)
            self.assertTrue(chunk, "closed without an answer")
            answer += chunk
        sent_when_answered.append(sent[0])
        sender.join(30)
        stop.set()
        self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer)
        # Answered before the drain's end (limit + 64 MiB), not after the body;
        # the sender runs on while the answer travels, so what it counts then
        # includes the socket buffers and a scheduling slice. The rest of the
        # body is read only so far, not up to the client's 1 GiB.
        self.assertLess(sent_when_answered[0], 48 << 20)
        self.assertLess(sent[0], 100 << 20)
        self.assertTrue(server.wait_for_log("POST /upload"))
        self.assertIn("status=413", server.log())
        self.assertTrue(server.wait_incoming_empty())
        self.assertEqual(server.stored(), [])

    def test_rate_limits(self):
        server = self.start_server("--upload-limit", "2", "--download-limit", "4",
                                   "--miss-limit", "2")
        kept = new_token()
        self.assertEqual(server.upload(kept, b"a")[0], 200)
        self.assertEqual(server.upload(new_token(), b"b")[0], 200)
        status, body, headers = server.upload(new_token(), b"c")
        self.assertEqual(status, 429)
        self.assertEqual(body.decode(), RATE_LIMIT_TEXT)
        self.assertGreater(int(headers["retry-after"]), 0)
        # The probe is not an upload.
        self.assertEqual(server.request("GET", "/upload")[0], 405)

        # Guessing: two misses, then even a stored token is refused.
        self.assertEqual(server.download(new_token())[0], 404)
        self.assertEqual(server.download(new_token())[0], 404)
        status, body, headers = server.download(kept, preview=True)
        self.assertEqual(status, 429)
        self.assertEqual(body.decode(), RATE_LIMIT_TEXT)
        self.assertLessEqual(int(headers["retry-after"]), 300)
        # Another address has its own counts.
        self.assertEqual(server.download(kept, preview=True, source="127.0.0.3")[0], 200)
        for _ in range(3):
            self.assertEqual(server.download(kept, preview=True, source="127.0.0.3")[0], 200)
        self.assertEqual(server.download(kept, source="127.0.0.3")[0], 429)
        self.assertEqual(server.download(kept, source="127.0.0.4")[:2], (200, b"a"))

    def test_rate_limit_text_names_the_window(self):
        for window, wait in [("90", "90 seconds"), ("1m", "1 minute"), ("2h", "2 hours")]:
            with self.subTest(window=window):
                server = self.start_server("--download-limit", "1", "--rate-window", window)
                self.assertEqual(server.download(new_token())[0], 404)
                status, body, _ = server.download(new_token())
                self.assertEqual(status, 429)
                self.assertEqual(body.decode(), "Rate limit reached: Too many requests. "
                                 "Please wait %s." % wait)

    def test_listen_on_all_addresses_serves_ipv4_and_ipv6(self):
        server = self.start_server("--listen", "::", "--block", "127.0.0.2")
        token, data = new_token(), os.urandom(1000)
        self.assertEqual(server.upload(token, data, host="::1")[0], 200)
        self.assertEqual(server.download(token, preview=True, host="127.0.0.1")[:2], (200, data))
        # An IPv4 client is known by its IPv4 address: blocks and the log use it.
        self.assertEqual(server.download(token, source="127.0.0.2")[0], 403)
        self.assertEqual(server.download(token)[:2], (200, data))
        self.assertTrue(server.wait_for_log(" 127.0.0.2 GET /download"), server.log())

    def test_ipv6_clients_count_by_their_slash_64(self):
        # ::1 and ::2 share the /64 "::/64": blocking one blocks the other.
        server = self.start_server("--listen", "::", "--block", "::2")
        self.assertEqual(server.request("GET", "/upload", host="::1")[0], 403)
        self.assertEqual(server.request("GET", "/upload", host="127.0.0.1")[0], 405)

    def test_blocked_address(self):
        server = self.start_server("--block", "127.0.0.2,10.1.2.3", "--block", "::1")
        token = new_token()
        self.assertEqual(server.upload(token, b"z", source="127.0.0.2")[0], 403)
        self.assertEqual(server.request("GET", "/upload", source="127.0.0.2")[0], 403)
        self.assertEqual(server.upload(token, b"z")[0], 200)
        self.assertEqual(server.download(token, source="127.0.0.2")[0], 403)
        self.assertEqual(server.download(token)[:2], (200, b"z"))


if __name__ == "__main__":
    unittest.main()
