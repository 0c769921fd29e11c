"""Restarts, crashes, shutdown, expiry and a full disk: nothing partial is
ever served and stored transfers are not harmed."""

import os
import resource
import secrets
import signal
import socket
import struct
import time
import unittest

from velmorin_testing.server_harness import (Server, ServerTestCase, new_token,
                                             raw_upload_start, send_chunk)


class DurabilityTest(ServerTestCase):
    def start_partial_upload(self, server, token):
        """A chunked upload whose first MiB has reached the disk."""
        sock = raw_upload_start(server, token, secrets.token_hex(30))
        self.addCleanup(sock.close)
        send_chunk(sock, os.urandom(1024 * 1024))
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            names = server.incoming()
            if names and os.path.getsize(os.path.join(server.data, "incoming", names[0])) > 0:
                return sock
            time.sleep(0.02)
        self.fail("the upload never reached the disk")

    def test_restart_keeps_transfers(self):
        server = self.start_server()
        token, data = new_token(), os.urandom(200000)
        self.assertEqual(server.upload(token, data)[0], 200)
        self.assertEqual(server.stop(), 0)
        again = self.start_server(data=server.data)
        self.assertEqual(again.download(token)[:2], (200, data))

    def test_killed_mid_upload_leaves_nothing_after_restart(self):
        server = self.start_server()
        kept, cut = new_token(), new_token()
        self.assertEqual(server.upload(kept, b"kept")[0], 200)
        self.start_partial_upload(server, cut)
        server.stop(signal.SIGKILL)
        self.assertEqual(len(server.incoming()), 1)  # the crash left the partial file
        again = self.start_server(data=server.data)
        self.assertEqual(again.incoming(), [])
        self.assertEqual(again.stored(), [kept])
        self.assertEqual(again.download(cut, preview=True)[0], 404)
        self.assertEqual(again.download(kept)[:2], (200, b"kept"))

    def test_graceful_shutdown_discards_running_upload(self):
        server = self.start_server("--shutdown-grace", "1")
        token = new_token()
        self.start_partial_upload(server, token)
        started = time.monotonic()
        self.assertEqual(server.stop(signal.SIGINT), 0)
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(server.incoming(), [])
        self.assertEqual(server.stored(), [])
        self.assertIn("status=0", server.log())  # the cut-off upload got no answer

    def test_abandoned_upload_ends_at_once(self):
        server = self.start_server()  # default grace: 10 s
        for how in ("close", "reset"):
            with self.subTest(how=how):
                token = new_token()
                sock = self.start_partial_upload(server, token)
                if how == "reset":
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.close()
                self.assertTrue(server.wait_for_log("token=%s… status=0" % token[:8], 3),
                                server.log())
                line = [l for l in server.log().splitlines() if token[:8] in l][-1]
                self.assertTrue(line.endswith(" aborted"), line)
                self.assertTrue(server.wait_incoming_empty())
        # No request is left running: the stop does not wait out the grace.
        started = time.monotonic()
        self.assertEqual(server.stop(), 0)
        self.assertLess(time.monotonic() - started, 3)
        self.assertEqual(server.stored(), [])

    def test_expiry_on_download_and_by_sweeper(self):
        server = self.start_server("--ttl", "3")
        fetched, left = new_token(), new_token()
        self.assertEqual(server.upload(fetched, b"1")[0], 200)
        self.assertEqual(server.upload(left, b"2")[0], 200)
        self.assertEqual(server.download(fetched, preview=True)[0], 200)
        # A preview consumes nothing: it is asked until the TTL has run out.
        deadline = time.monotonic() + 15
        while server.download(fetched, preview=True)[0] == 200 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(server.download(fetched)[0], 404)
        deadline = time.monotonic() + 10
        while server.stored() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(server.stored(), [])
        self.assertTrue(server.wait_for_log("expired"))
        # An expired token can be used again.
        self.assertEqual(server.upload(left, b"3")[0], 200)
        self.assertEqual(server.download(left)[:2], (200, b"3"))

    def test_full_disk_answers_507_and_harms_nothing(self):
        # A file-size limit on the server process stands in for a full disk:
        # writes past 1 MiB fail like writes to a full device.
        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

        server = self.start_server(preexec_fn=limit_file_size)
        kept = new_token()
        self.assertEqual(server.upload(kept, b"k" * 100000)[0], 200)
        status, body, _ = server.upload(new_token(), os.urandom(2 * 1024 * 1024))
        self.assertEqual(status, 507, body)
        self.assertTrue(server.wait_incoming_empty())
        self.assertEqual(server.stored(), [kept])
        small = new_token()
        self.assertEqual(server.upload(small, b"s")[0], 200)
        self.assertEqual(server.download(kept)[:2], (200, b"k" * 100000))

    def test_quota(self):
        server = self.start_server("--quota", "1MiB")
        first = new_token()
        self.assertEqual(server.upload(first, os.urandom(600000))[0], 200)
        self.assertEqual(server.upload(new_token(), os.urandom(600000))[0], 507)
        self.assertTrue(server.wait_incoming_empty())
        self.assertEqual(server.stored(), [first])
        self.assertEqual(server.download(first)[0], 200)  # frees its space
        self.assertTrue(server.wait_stored([]))
        self.assertEqual(server.upload(new_token(), os.urandom(600000))[0], 200)


if __name__ == "__main__":
    unittest.main()
