"""velmorin-server on an object store (a one-node Ceph cluster with its S3
gateway on loopback, started once for this module) while the gateway is
stopped with SIGSTOP, and the memory budget of its upload buffers.
"""

import hashlib
import os
import secrets
import time
import unittest

from velmorin_testing.stall_fixture import MIB, Stopped, StreamingDownload, burst
from velmorin_testing import server_harness
from velmorin_testing.server_harness import ServerTestCase, new_token
from velmorin_testing import object_store

ANSWER_BOUND = 8.0  # see redis_stall_test.py

server_harness.STORE = "s3"


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


@unittest.skipUnless(object_store.available(), "the Ceph daemons are not installed")
class ObjectStoreStallTest(ServerTestCase):
    def gateway_pid(self):
        return server_harness.object_store().procs["client.rgw"].pid

    def test_other_connections_are_served_while_the_gateway_is_stopped(self):
        server = self.start_server("--threads", "1")
        token = new_token()
        data = os.urandom(48 * MIB)
        self.assertEqual(server.upload(token, data)[0], 200)

        download = StreamingDownload(server.port, "/download?token=" + token)
        download.start()
        self.assertTrue(download.wait_for_bytes(2 * MIB, 30), download.error)
        with Stopped(self.gateway_pid()):
            answers = burst(server, 12)
            # What needs no store is answered at once, though the download
            # on the same network thread waits for the store.
            started = time.monotonic()
            self.assertEqual(server.request("GET", "/upload")[0], 405)
            probe = time.monotonic() - started
        self.assertLess(probe, ANSWER_BOUND)
        self.assertEqual(len(answers), 12, answers)
        for kind, status, seconds in answers:
            self.assertEqual(status, 503, (kind, answers))
            self.assertLess(seconds, ANSWER_BOUND, (kind, answers))
        # The gateway is back: the stream goes on to its end.
        download.pause = 0
        download.join(120)
        self.assertEqual(download.received, len(data), download.error)
        self.assertEqual(download.digest.digest(), hashlib.sha256(data).digest())

    def test_upload_buffers_share_one_memory_budget(self):
        # Room for the two parts of one upload, not for a second one.
        server = self.start_server("--max-memory", "10MiB", "--s3-part-size", "5MiB")
        bucket = server_harness.bucket_for(server.data)
        store = server_harness.object_store()
        boundary = secrets.token_hex(20)
        holder_token = new_token()
        holder = server_harness.raw_upload_start(server, holder_token, boundary)
        held = os.urandom(6 * MIB)
        server_harness.send_chunk(holder, held)
        # Its first part is on its way to the store: more than 5 MiB taken.
        self.assertTrue(wait_until(lambda: store.multipart_uploads(bucket), 30))

        status, body, headers = server.upload(new_token(), os.urandom(6 * MIB))
        self.assertEqual((status, headers.get("retry-after")), (503, "5"), body)

        server_harness.send_chunk(holder, ("\r\n--%s--\r\n" % boundary).encode())
        server_harness.send_chunk(holder, b"")
        answer = holder.makefile("rb").readline()
        holder.close()
        self.assertIn(b" 200 ", answer)
        # Given back when the upload ended.
        self.assertEqual(server.upload(new_token(), os.urandom(6 * MIB))[0], 200)


if __name__ == "__main__":
    unittest.main()
