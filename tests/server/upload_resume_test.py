"""Resumable uploads: a cut-off upload that asked for it is held, its status
tells how much arrived, and a continuation completes it. Held bytes are
never downloadable, count against the quota and expire."""

import os
import secrets
import socket
import subprocess
import time
import unittest

from velmorin_testing.server_harness import (RESUMABLE_FLAGS, ServerTestCase, multipart_chunks,
                                             multipart_head, new_token, partials, send_chunk)

MIB = 1024 * 1024
# Uploads cut after more than one part (see RESUMABLE_FLAGS).
CUT = 7 * MIB


def resumable_target(token, offset=None):
    target = "/upload?token=%s&resumable=1" % token
    if offset is not None:
        target += "&offset=%d" % offset
    return target


def wait_read(port, sock, timeout=20.0):
    """Waits until the server has read every byte sent on `sock`: nothing
    queued in either direction's socket buffers."""
    local = sock.getsockname()[1]
    query = "( sport = :%d and dport = :%d ) or ( sport = :%d and dport = :%d )" % (
        port, local, local, port)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        out = subprocess.run(["ss", "-tnH", "state", "established", query],
                             capture_output=True, text=True, check=True).stdout
        queues = [line.split()[:2] for line in out.splitlines() if line.strip()]
        if len(queues) == 2 and all(q == ["0", "0"] for q in queues):
            return
        time.sleep(0.02)
    sock.setblocking(False)
    try:
        answer = sock.recv(4096)
    except BlockingIOError:
        answer = b""
    raise AssertionError("the server did not read what was sent: %s; it answered %r" %
                         (out, answer))


def cut_upload(server, target, token, data, closing=False):
    """Sends the head and the form with `data` as the file (and with
    `closing`, the form's end, but not the chunked body's end), then resets
    the connection."""
    boundary = secrets.token_hex(30)
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    try:
        sock.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Content-Type: multipart/form-data; boundary=%s\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n" % (target, boundary)).encode())
        send_chunk(sock, multipart_head(boundary, "field", "token") + token.encode() + b"\r\n"
                   + multipart_head(boundary, "file", "myFile"))
        for i in range(0, len(data), 256 * 1024):
            send_chunk(sock, data[i:i + 256 * 1024])
        if closing:
            send_chunk(sock, ("\r\n--%s--\r\n" % boundary).encode())
        wait_read(server.port, sock)
    finally:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        sock.close()


def post(server, target, token, data, form_token=None):
    boundary = secrets.token_hex(30)
    parts = [("field", "token", form_token or token), ("file", "myFile", data)]
    body = b"".join(multipart_chunks(boundary, parts))
    return server.request("POST", target, body=body,
                          headers={"Content-Type": "multipart/form-data; boundary=" + boundary})


def held_status(server, token, timeout=10.0):
    """The status of `token`'s upload once its cut-off request has ended
    (423 until then)."""
    deadline = time.monotonic() + timeout
    while True:
        status, body, headers = server.request("GET", "/upload?token=" + token)
        if status != 423 or time.monotonic() > deadline:
            return status, body, headers
        time.sleep(0.05)


class ResumeTest(ServerTestCase):
    def start_server(self, *flags, **kwargs):
        return super().start_server(*RESUMABLE_FLAGS, *flags, **kwargs)

    def hold(self, server, token, data):
        """Cuts a resumable upload of `data` off and answers the bytes held."""
        cut_upload(server, resumable_target(token), token, data)
        status, body, headers = held_status(server, token)
        self.assertEqual(status, 200, body)
        held = int(headers["upload-offset"])
        self.assertEqual(body, b"%d\n" % held)
        self.assertTrue(0 < held <= len(data), held)
        return held

    def test_status_answers(self):
        server = self.start_server()
        stored = new_token()
        self.assertEqual(server.upload(stored, b"x" * 1000)[0], 200)
        for target, expected in [("/upload", 405),
                                 ("/upload?token=" + "A" * 64, 400),
                                 ("/upload?token=" + new_token(), 404),
                                 ("/upload?token=" + stored, 409)]:
            with self.subTest(target=target):
                self.assertEqual(server.request("GET", target)[0], expected)

    def test_cut_upload_is_held_hidden_and_resumed_after_a_restart(self):
        server = self.start_server()
        token, data = new_token(), os.urandom(CUT + 3 * MIB + 12345)
        held = self.hold(server, token, data[:CUT])
        self.assertEqual(partials(server), [token])
        self.assertEqual(server.download(token, preview=True)[0], 404)
        self.assertEqual(server.download(token)[0], 404)
        # Held durably: a new process finds it.
        self.assertEqual(server.stop(), 0)
        server = self.start_server(data=server.data)
        self.assertEqual(held_status(server, token)[2].get("upload-offset"), str(held))
        # A continuation from elsewhere than the held size, or under another
        # token in its form, changes nothing.
        self.assertEqual(post(server, resumable_target(token, held + 1), token, data[held + 1:])[0],
                         409)
        self.assertEqual(post(server, resumable_target(token, held), token, data[held:],
                              form_token=new_token())[0], 400)
        self.assertEqual(held_status(server, token)[2].get("upload-offset"), str(held))
        self.assertEqual(post(server, resumable_target(token, held), token, data[held:])[0], 200)
        status, body, _ = server.download(token)
        self.assertEqual((status, body), (200, data))
        self.assertEqual(partials(server), [])
        self.assertTrue(server.wait_incoming_empty())

    def test_cut_after_the_last_file_byte(self):
        # Everything but the end of the chunked body arrived: the rest to
        # send may be empty, and the held bytes are the file's alone.
        server = self.start_server()
        data = os.urandom(CUT)
        for closing in (False, True):
            with self.subTest(closing=closing):
                # A token of its own: the previous one's transfer is removed
                # only once its download has been acknowledged.
                token = new_token()
                cut_upload(server, resumable_target(token), token, data, closing=closing)
                status, _, headers = held_status(server, token)
                self.assertEqual(status, 200)
                held = int(headers["upload-offset"])
                self.assertLessEqual(held, len(data))
                self.assertEqual(post(server, resumable_target(token, held), token,
                                      data[held:])[0], 200)
                self.assertEqual(server.download(token)[:2], (200, data))

    def test_plain_upload_is_not_held_and_replaces_a_partial_one(self):
        server = self.start_server()
        plain = new_token()
        cut_upload(server, "/upload", plain, os.urandom(MIB))
        self.assertEqual(held_status(server, plain)[0], 404)
        self.assertTrue(server.wait_incoming_empty())
        # A plain upload of a token with a partial upload held, and a new
        # resumable one from 0, both leave nothing of it.
        for target in ("/upload", resumable_target):
            token, data = new_token(), os.urandom(CUT)
            self.hold(server, token, data)
            if callable(target):
                target = target(token)
            self.assertEqual(post(server, target, token, data)[0], 200)
            self.assertEqual(partials(server), [])
            self.assertEqual(server.download(token)[:2], (200, data))

    def test_partial_upload_expires(self):
        server = self.start_server("--partial-ttl", "2")
        token = new_token()
        held = self.hold(server, token, os.urandom(CUT))
        deadline = time.monotonic() + 10
        while partials(server) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(partials(server), [])
        self.assertTrue(server.wait_incoming_empty())  # its data too
        self.assertEqual(held_status(server, token)[0], 404)
        self.assertEqual(post(server, resumable_target(token, held), token, b"rest")[0], 409)

    def test_partial_upload_counts_against_the_quota(self):
        quota = 10 * MIB
        server = self.start_server("--quota", str(quota), "--partial-ttl", "3")
        held = self.hold(server, new_token(), os.urandom(CUT))
        more = quota - held + MIB // 2  # fits the quota, not beside what is held
        self.assertEqual(server.upload(new_token(), os.urandom(more))[0], 507)
        # Once it has expired, the room is back.
        deadline = time.monotonic() + 10
        while partials(server) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(server.upload(new_token(), os.urandom(more))[0], 200)

    def test_malformed_resumable_requests(self):
        server = self.start_server()
        token = new_token()
        for target in ["/upload?token=%s&resumable=1" % ("A" * 64),
                       "/upload?resumable=1",
                       resumable_target(token) + "&offset=-5",
                       "/upload?token=%s&resumable=1&offset=1x" % token]:
            with self.subTest(target=target):
                self.assertEqual(post(server, target, token, b"data")[0], 400)
        # Nothing held to go on from.
        self.assertEqual(post(server, resumable_target(token, 100), token, b"data")[0], 409)


if __name__ == "__main__":
    unittest.main()
