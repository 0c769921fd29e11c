"""velmorin-server instances on a shared object store (a real Ceph gateway,
started by velmorin_testing.object_store): transfers cross instances, the token
is taken once, expiry, outages of the store, and broken-off uploads.

Needs VELMORIN_SERVER_BIN (set by CTest) and the Ceph daemons.
"""

import http.client
import os
import secrets
import tempfile
import threading
import time
import unittest

from velmorin_testing import server_harness
from velmorin_testing.server_harness import ServerTestCase, new_token, raw_upload_start, send_chunk

server_harness.STORE = "s3"
MIB = 1 << 20
PART = "--s3-part-size=5MiB"


def setUpModule():
    server_harness.object_store()


def wait_for(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class S3StoreTest(ServerTestCase):
    def setUp(self):
        # One data name is one bucket: servers given the same one share it.
        self.shared = tempfile.mkdtemp(prefix="velmorin-s3-test-")
        self.addCleanup(os.rmdir, self.shared)
        self.store = server_harness.object_store()
        self.bucket = server_harness.bucket_for(self.shared)

    def instances(self, count, *flags):
        return [self.start_server(PART, *flags, data=self.shared) for _ in range(count)]

    def test_transfer_crosses_instances_and_token_is_taken_once(self):
        a, b = self.instances(2)
        cases = [("one part", 1000), ("several parts", 12 * MIB + 12345)]
        for name, size in cases:
            with self.subTest(name):
                token, data = new_token(), secrets.token_bytes(size)
                self.assertEqual(a.upload(token, data)[0], 200)
                # Taken on every instance, also with other bytes.
                self.assertEqual(b.upload(token, b"other")[0], 409)
                self.assertEqual(a.upload(token, b"other")[0], 409)
                status, body, headers = b.download(token, preview=True)
                self.assertEqual((status, body == data), (200, True))
                self.assertEqual(int(headers["content-length"]), size)
                status, body, _ = a.download(token)
                self.assertEqual((status, body == data), (200, True))
                self.assertTrue(a.wait_stored([]))
                self.assertEqual(b.download(token)[0], 404)
                self.assertEqual(b.download(token, preview=True)[0], 404)
        # Nothing is left behind: no uploads, no data.
        self.assertTrue(wait_for(lambda: self.store.unreferenced(self.bucket) == [], 10))
        self.assertEqual(self.store.list_objects(self.bucket, "data/"), {})

    def test_racing_uploads_of_one_token_one_wins(self):
        servers = self.instances(3)
        for round_ in range(3):
            token = new_token()
            payloads = [secrets.token_bytes(64 * 1024) for _ in range(6)]
            results = [None] * len(payloads)
            barrier = threading.Barrier(len(payloads))

            def upload(i):
                barrier.wait()
                results[i] = servers[i % 3].upload(token, payloads[i])[0]

            threads = [threading.Thread(target=upload, args=(i,)) for i in range(len(payloads))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(sorted(results), [200] + [409] * (len(payloads) - 1), results)
            winner = payloads[results.index(200)]
            status, body, _ = servers[round_].download(token, preview=True)
            self.assertEqual((status, body == winner), (200, True))
        # The losers' data is removed again.
        self.assertTrue(wait_for(lambda: self.store.unreferenced(self.bucket) == [], 10))

    def test_expiry_counts_from_the_upload(self):
        ttl = 3
        a, b = self.instances(2, "--ttl=%ds" % ttl)
        token, data = new_token(), secrets.token_bytes(5000)
        uploaded = time.monotonic()
        self.assertEqual(a.upload(token, data)[0], 200)
        status, _, _ = b.download(token, preview=True)
        if time.monotonic() - uploaded < ttl - 1:
            self.assertEqual(status, 200)
        # 404 once the TTL has passed, on every instance, and the sweep
        # removes it from the store.
        self.assertTrue(wait_for(lambda: b.download(token, preview=True)[0] == 404, ttl + 5))
        self.assertGreaterEqual(time.monotonic() - uploaded, ttl - 1)
        self.assertEqual(a.download(token)[0], 404)
        self.assertTrue(wait_for(lambda: a.stored() == [], 10))
        self.assertTrue(wait_for(lambda: self.store.list_objects(self.bucket, "data/") == {}, 10))
        # The token is free again.
        self.assertEqual(b.upload(token, b"new")[0], 200)
        self.assertEqual(a.download(token)[1], b"new")

    def test_store_outage_gives_503_and_service_resumes(self):
        a, b = self.instances(2)
        kept, kept_data = new_token(), secrets.token_bytes(7 * MIB)
        self.assertEqual(a.upload(kept, kept_data)[0], 200)
        self.store.stop_gateway()
        try:
            token = new_token()
            for name, answer in [("upload", a.upload(token, secrets.token_bytes(6 * MIB))),
                                 ("download", b.download(kept)),
                                 ("preview", a.download(kept, preview=True))]:
                with self.subTest(name):
                    self.assertEqual(answer[0], 503, answer[1])
                    self.assertEqual(answer[1], b"Storage unavailable\n")
                    self.assertIn("retry-after", answer[2])
        finally:
            self.store.start_gateway()
        # Same processes, no restart: the transfer from before is intact and
        # new uploads work.
        status, body, _ = b.download(kept)
        self.assertEqual((status, body == kept_data), (200, True))
        self.assertEqual(a.upload(token, b"after")[0], 200)
        self.assertEqual(b.download(token)[1], b"after")

    def test_download_cut_by_the_store_does_not_look_complete(self):
        (a,) = self.instances(1)
        token, data = new_token(), secrets.token_bytes(48 * MIB)
        self.assertEqual(a.upload(token, data)[0], 200)
        conn = a.connection()
        conn.request("GET", "/download?token=" + token)
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        self.assertEqual(int(resp.getheader("Content-Length")), len(data))
        first = resp.read(64 * 1024)
        self.store.stop_gateway()
        try:
            with self.assertRaises((http.client.IncompleteRead, ConnectionError)):
                resp.read()
        finally:
            conn.close()
            self.store.start_gateway()
        self.assertEqual(first, data[:len(first)])
        # The transfer was not delivered, so it is still there.
        status, body, _ = a.download(token)
        self.assertEqual((status, body == data), (200, True))

    def test_broken_off_upload_leaves_nothing(self):
        (a,) = self.instances(1)
        token = new_token()
        boundary = secrets.token_hex(20)
        sock = raw_upload_start(a, token, boundary)
        # Past two parts, so that a multipart upload is under way.
        for _ in range(12):
            send_chunk(sock, secrets.token_bytes(MIB))
        self.assertTrue(wait_for(lambda: self.store.multipart_uploads(self.bucket) != [], 10))
        sock.close()
        # The part under way is finished (or given up) before the upload is
        # aborted: on a busy machine that takes up to the part's budget.
        self.assertTrue(wait_for(lambda: self.store.unreferenced(self.bucket) == [], 45),
                        self.store.unreferenced(self.bucket))
        self.assertEqual(a.stored(), [])
        self.assertEqual(a.download(token, preview=True)[0], 404)
        self.assertEqual(a.upload(token, b"x")[0], 200)

    def test_upload_of_a_killed_instance_is_never_visible_and_is_aborted_by_the_lifecycle(self):
        # The engine runs a lifecycle day as 10 seconds (see velmorin_testing.object_store).
        a, b = self.instances(2)
        token = new_token()
        sock = raw_upload_start(a, token, secrets.token_hex(20))
        for _ in range(12):
            send_chunk(sock, secrets.token_bytes(MIB))
        self.assertTrue(wait_for(lambda: self.store.multipart_uploads(self.bucket) != [], 10))
        a.proc.kill()
        a.proc.wait()
        sock.close()
        self.assertEqual(b.download(token, preview=True)[0], 404)
        self.assertEqual(b.stored(), [])
        self.assertTrue(wait_for(lambda: self.store.multipart_uploads(self.bucket) == [], 120,
                                 step=1), self.store.multipart_uploads(self.bucket))
        self.assertEqual(b.upload(token, b"x")[0], 200)


if __name__ == "__main__":
    unittest.main()
