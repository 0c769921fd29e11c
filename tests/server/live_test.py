"""Live pickup: a download or preview of a token whose upload is still
arriving follows the upload's bytes as they come, ends with the upload, and
the one-time rule holds for it as for a stored transfer."""

import http.client
import os
import secrets
import socket
import threading
import time
import unittest

from velmorin_testing.server_harness import ServerTestCase, multipart_head, new_token, send_chunk

KIB = 1024


class LiveUpload:
    """An upload sent by hand, piece by piece."""

    def __init__(self, server, token, target="/upload"):
        self.boundary = secrets.token_hex(30)
        self.sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        self.sock.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: multipart/form-data; boundary=%s\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n"
                           % (target, self.boundary)).encode())
        send_chunk(self.sock, multipart_head(self.boundary, "field", "token") + token.encode()
                   + b"\r\n" + multipart_head(self.boundary, "file", "myFile"))

    def send(self, data):
        send_chunk(self.sock, data)

    def finish(self):
        """Ends the form and the body; answers the status."""
        send_chunk(self.sock, ("\r\n--%s--\r\n" % self.boundary).encode())
        self.sock.sendall(b"0\r\n\r\n")
        status = int(self.sock.recv(4096).split(b" ")[1])
        self.sock.close()
        return status

    def reset(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                             b"\x01\x00\x00\x00\x00\x00\x00\x00")
        self.sock.close()


class Reader:
    """A download read on a thread of its own as it arrives."""

    def __init__(self, server, token, preview=False):
        self.conn = server.connection(timeout=20)
        self.conn.request("GET", "/download?token=%s%s" % (token, "&preview=1" if preview else ""))
        self.resp = self.conn.getresponse()
        self.received = bytearray()
        self.error = None
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)
        if self.resp.status == 200:
            self.thread.start()

    def _run(self):
        try:
            while True:
                piece = self.resp.read1(64 * KIB)
                if not piece:
                    break
                with self.lock:
                    self.received += piece
        except (http.client.HTTPException, OSError) as e:
            self.error = e

    def wait_for(self, size, timeout=10.0):
        """Waits for `size` bytes, less the few the server's form parser
        keeps back until it knows they are not the start of a boundary."""
        size -= KIB
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.received) >= size:
                    return True
            time.sleep(0.01)
        return False

    def join(self):
        self.thread.join(20)
        self.conn.close()
        return bytes(self.received)


class LiveTest(ServerTestCase):
    def start_server(self, *flags, **kwargs):
        # A reader may come just before the upload's first field has been
        # read, as a receiver typing the code does: the default wait.
        return super().start_server("--upload-wait", "3s", *flags, **kwargs)

    def test_download_follows_the_upload_and_consumes_it_once(self):
        server = self.start_server()
        token = new_token()
        data = os.urandom(768 * KIB)
        upload = LiveUpload(server, token)
        upload.send(data[:256 * KIB])
        reader = Reader(server, token)
        self.assertEqual(reader.resp.status, 200)
        # The first bytes arrive before the upload has ended.
        self.assertTrue(reader.wait_for(256 * KIB))
        # A second consuming download gets nothing; a preview follows too.
        status, _, _ = server.download(token)
        self.assertEqual(status, 404)
        preview = Reader(server, token, preview=True)
        self.assertEqual(preview.resp.status, 200)
        self.assertTrue(preview.wait_for(256 * KIB))
        upload.send(data[256 * KIB:])
        self.assertEqual(upload.finish(), 200)
        self.assertEqual(reader.join(), data)
        self.assertIsNone(reader.error)
        self.assertEqual(preview.join(), data)
        # Delivered: the transfer is gone, nothing is left in incoming/.
        self.assertTrue(server.wait_stored([]))
        self.assertTrue(server.wait_incoming_empty())
        self.assertEqual(server.download(token)[0], 404)

    def test_a_failed_upload_cuts_its_readers(self):
        server = self.start_server()
        for target in ("/upload", None):
            with self.subTest(resumable=target is None):
                token = new_token()
                upload = LiveUpload(server, token,
                                    target or "/upload?token=%s&resumable=1" % token)
                upload.send(os.urandom(128 * KIB))
                reader = Reader(server, token)
                self.assertTrue(reader.wait_for(128 * KIB))
                upload.reset()
                reader.join()
                self.assertIsInstance(reader.error, http.client.IncompleteRead)
                self.assertEqual(server.stored(), [])

    def test_a_reader_that_leaves_keeps_the_transfer(self):
        server = self.start_server()
        token = new_token()
        data = os.urandom(300 * KIB)
        upload = LiveUpload(server, token)
        upload.send(data[:100 * KIB])
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        sock.sendall(("GET /download?token=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                      % token).encode())
        received = b""
        while len(received) < 64 * KIB:
            received += sock.recv(64 * KIB)
        self.assertTrue(received.startswith(b"HTTP/1.1 200"))
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        sock.close()
        upload.send(data[100 * KIB:])
        self.assertEqual(upload.finish(), 200)
        self.assertEqual(server.stored(), [token])
        # Its claim is let go of once its request has ended.
        self.assertTrue(server.wait_for_log("aborted"))
        status, body, _ = server.download(token)
        self.assertEqual((status, body), (200, data))

    def test_download_just_before_the_upload_begins(self):
        server = self.start_server()
        token = new_token()
        data = os.urandom(64 * KIB)
        got = {}

        def fetch():
            got["answer"] = server.download(token)

        fetching = threading.Thread(target=fetch)
        fetching.start()
        time.sleep(0.5)  # the download waits on the server
        upload = LiveUpload(server, token)
        upload.send(data)
        self.assertEqual(upload.finish(), 200)
        fetching.join(10)
        self.assertEqual(got["answer"][:2], (200, data))
        # A token nobody uploads is still unknown, after the wait.
        started = time.monotonic()
        self.assertEqual(server.download(new_token())[0], 404)
        self.assertGreaterEqual(time.monotonic() - started, 2.9)
        self.assertLess(time.monotonic() - started, 10)


if __name__ == "__main__":
    unittest.main()
