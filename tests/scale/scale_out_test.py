"""Three velmorin-server instances behind HAProxy sharing one store and one
Redis (see velmorin_testing.cluster): what must hold across instances. The store is a
shared folder, or with VELMORIN_TEST_STORE=s3 one bucket of an object store
started once for the whole module."""

import http.client
import os
import socket
import threading
import time
import unittest


from velmorin_testing import server_harness
from velmorin_testing.cluster import BALANCER, wait_until
from velmorin_testing.server_harness import (ServerTestCase, new_token, raw_upload_start,
                                             send_chunk)

CLIENT = "127.0.0.6"
BLOCKED = "127.0.0.5"
MIB = 1024 * 1024
# More than an object store's first part: past it, an upload's bytes are
# in the store (see SharedBucket); a shared folder has them at once.
UNDER_WAY = 6 * MIB


def setUpModule():
    if server_harness.STORE == "s3":
        server_harness.object_store()  # started once, stopped at exit


def fetch(server, token, preview=False, source=CLIENT):
    """A download that tells a body cut short from a complete one: answers
    (status, body), with status "short" when the body ended early."""
    conn = server.connection(source)
    try:
        conn.request("GET", "/download?token=%s%s" % (token, "&preview=1" if preview else ""))
        resp = conn.getresponse()
        try:
            return resp.status, resp.read()
        except http.client.IncompleteRead as cut:
            return "short", cut.partial
    finally:
        conn.close()


class ScaleOutTest(ServerTestCase):
    def start_cluster(self, *flags, **options):
        return super().start_cluster("--miss-limit", "0", "--per-address-connections", "64",
                                     *flags, **options)

    def test_upload_on_one_instance_preview_and_download_on_others(self):
        cluster = self.start_cluster()
        a, b, c = cluster.instances
        token, data = new_token(), os.urandom(3 * 1024 * 1024 + 17)
        self.assertEqual(a.upload(token, data)[0], 200)
        self.assertEqual(b.download(token, preview=True)[:2], (200, data))
        # Taken across instances: the same token again through another one.
        self.assertEqual(c.upload(token, b"other")[0], 409)
        self.assertEqual(c.download(token)[:2], (200, data))
        for instance in (a, b, c):
            self.assertEqual(instance.download(token)[0], 404)
        # The shared byte count follows the transfer in and out.
        self.assertTrue(wait_until(lambda: cluster.redis.command("GET", "velmorin:quota:used")
                                   == "0", 5), cluster.redis.command("GET", "velmorin:quota:used"))
        # And through the balancer, which spreads requests over all three.
        token, data = new_token(), os.urandom(1024)
        self.assertEqual(cluster.front.upload(token, data)[0], 200)
        self.assertEqual(cluster.front.download(token, preview=True)[:2], (200, data))
        self.assertEqual(cluster.front.download(token)[:2], (200, data))
        self.assertEqual(cluster.front.download(token)[0], 404)

    def test_racing_downloads_through_all_instances_exactly_one_wins(self):
        cluster = self.start_cluster()
        for size in (100, 4 * 1024 * 1024):
            with self.subTest(size=size):
                token, data = new_token(), os.urandom(size)
                self.assertEqual(cluster.front.upload(token, data)[0], 200)
                racers = 12
                barrier = threading.Barrier(racers)
                results = []
                lock = threading.Lock()

                def race():
                    barrier.wait()
                    result = fetch(cluster.front, token)
                    with lock:
                        results.append(result)

                threads = [threading.Thread(target=race) for _ in range(racers)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(60)
                statuses = sorted(str(status) for status, _ in results)
                self.assertEqual(statuses, ["200"] + ["404"] * (racers - 1))
                self.assertEqual([body for status, body in results if status == 200], [data])
                self.assertEqual(fetch(cluster.front, token)[0], 404)

    def test_a_download_that_outlasts_the_lease_keeps_its_claim(self):
        cluster = self.start_cluster()  # lease 2 s
        a, b = cluster.instances[0], cluster.instances[1]
        token, data = new_token(), os.urandom(32 * 1024 * 1024)
        self.assertEqual(a.upload(token, data)[0], 200)
        sock = socket.create_connection(("127.0.0.1", a.port), timeout=10)
        self.addCleanup(sock.close)
        # (More than the socket buffers hold, so that the sending lasts.)
        sock.sendall(("GET /download?token=%s HTTP/1.1\r\nHost: x\r\n\r\n" % token).encode())
        received = b""
        while b"\r\n\r\n" not in received:
            received += sock.recv(65536)
        head, start = received.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        body = bytearray(start)
        # Read slowly for well over two leases; the claim must hold all along.
        started = time.monotonic()
        while time.monotonic() - started < 5:
            self.assertEqual(fetch(b, token)[0], 404)
            body += sock.recv(65536)
            time.sleep(0.25)
        self.assertLess(len(body), len(data))
        while len(body) < len(data):
            chunk = sock.recv(1 << 20)
            self.assertTrue(chunk, "the download broke off")
            body += chunk
        self.assertEqual(body, data)
        self.assertTrue(a.wait_stored([]))
        self.assertEqual(fetch(b, token)[0], 404)

    def test_instance_killed_mid_download_frees_the_transfer_after_the_lease(self):
        cluster = self.start_cluster()
        a = cluster.instances[0]
        token, data = new_token(), os.urandom(32 * 1024 * 1024)
        self.assertEqual(a.upload(token, data)[0], 200)
        sock = socket.create_connection(("127.0.0.1", a.port), timeout=10)
        self.addCleanup(sock.close)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        sock.sendall(("GET /download?token=%s HTTP/1.1\r\nHost: x\r\n\r\n" % token).encode())
        self.assertTrue(sock.recv(65536).startswith(b"HTTP/1.1 200"))
        a.proc.kill()
        a.proc.wait()
        killed_at = time.monotonic()
        # The dead instance's claim still holds...
        self.assertEqual(fetch(cluster.instances[1], token)[0], 404)
        # ... until its lease (2 s) runs out; then the transfer is whole.
        results = []

        def downloaded():
            results.append(fetch(cluster.instances[1 + len(results) % 2], token))
            return results[-1][0] == 200

        self.assertTrue(wait_until(downloaded, 15, interval=0.2), results[-3:])
        self.assertGreaterEqual(time.monotonic() - killed_at, 1.0)
        self.assertEqual(results[-1][1], data)
        self.assertTrue({status for status, _ in results} <= {200, 404}, results)

    def test_upload_cut_off_by_a_killed_instance_is_never_visible_and_cleaned_up(self):
        # On a folder an upload with no byte for twice the idle time-out is
        # abandoned; on an object store its lifecycle rule aborts it (the test
        # store runs a lifecycle day in seconds).
        cluster = self.start_cluster("--idle-timeout", "2")
        a, b = cluster.instances[0], cluster.instances[1]
        token = new_token()
        sock = raw_upload_start(a, token, "cut")
        self.addCleanup(sock.close)
        send_chunk(sock, os.urandom(UNDER_WAY))
        self.assertTrue(wait_until(cluster.store.upload_started, 10))
        a.proc.kill()
        a.proc.wait()
        self.assertEqual(fetch(b, token, preview=True)[0], 404)
        self.assertEqual(fetch(b, token)[0], 404)
        cleanup_time = 15 if server_harness.STORE == "disk" else 120
        self.assertTrue(wait_until(lambda: b.incoming() == [], cleanup_time, interval=0.5),
                        b.incoming())
        self.assertEqual(b.stored(), [])
        # The token was never taken.
        self.assertEqual(cluster.front.upload(token, b"x")[0], 200)

    def test_quota_reserved_by_a_killed_instance_is_freed_after_its_lease(self):
        cluster = self.start_cluster("--quota", "3MiB")
        a, b = cluster.instances[0], cluster.instances[1]
        sock = raw_upload_start(a, new_token(), "held")
        self.addCleanup(sock.close)
        send_chunk(sock, os.urandom(2 * 1024 * 1024))

        def reserved():
            return sum(int(v) for v in cluster.redis.command("HVALS", "velmorin:quota:uploads"))

        # (the form parser may hold back the last bytes: they could be a boundary)
        self.assertTrue(wait_until(lambda: reserved() > 1024 * 1024, 10))
        a.proc.kill()
        a.proc.wait()
        blob = os.urandom(2 * 1024 * 1024)
        results = []

        def stored():
            results.append(b.upload(new_token(), blob)[0])
            return results[-1] == 200

        self.assertTrue(wait_until(stored, 15, interval=0.3), results)
        self.assertEqual(results[0], 507)  # while the dead instance's reservation counts

    def test_a_starting_instance_leaves_other_instances_uploads_alone(self):
        cluster = self.start_cluster()
        b = cluster.instances[1]
        token, data = new_token(), os.urandom(UNDER_WAY + 512 * 1024)
        sock = raw_upload_start(b, token, "running")
        self.addCleanup(sock.close)
        send_chunk(sock, data[:UNDER_WAY])
        self.assertTrue(wait_until(cluster.store.upload_started, 10))
        cluster.instances[0].stop()
        cluster.restart(0)
        send_chunk(sock, data[UNDER_WAY:] + b"\r\n--running--\r\n")
        sock.sendall(b"0\r\n\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = sock.recv(4096)
            if not chunk:
                break
            answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:200])
        self.assertEqual(fetch(cluster.front, token), (200, data))

    def test_expired_transfers_leave_every_instance_and_the_shared_quota(self):
        cluster = self.start_cluster("--ttl", "2s")
        used = lambda: cluster.redis.command("GET", "velmorin:quota:used")  # noqa: E731
        token = new_token()
        self.assertEqual(cluster.front.upload(token, b"x" * 1000)[0], 200)
        self.assertEqual(used(), "1000")
        self.assertTrue(wait_until(lambda: all(
            fetch(instance, token, preview=True)[0] == 404 for instance in cluster.instances),
            10, interval=0.2))
        self.assertTrue(wait_until(lambda: used() == "0", 10), used())
        self.assertTrue(cluster.front.wait_stored([], timeout=10))

    def test_the_shared_quota_is_brought_back_in_line_with_the_store(self):
        # Sweeps every 2 s (the idle time-out), reconciling at most every second.
        cluster = self.start_cluster("--reconcile-interval", "1s", "--idle-timeout", "2")
        redis = cluster.redis
        used = lambda: redis.command("GET", "velmorin:quota:used")  # noqa: E731
        kept, gone = new_token(), new_token()
        self.assertEqual(cluster.front.upload(kept, b"x" * 1000)[0], 200)
        # As instances leave it that died between storing `kept` and counting
        # it, and between removing `gone` and subtracting it.
        redis.command("HDEL", "velmorin:quota:stored", kept)
        redis.command("ZREM", "velmorin:quota:expiry", kept)
        redis.command("DECRBY", "velmorin:quota:used", 1000)
        redis.command("HSET", "velmorin:quota:stored", gone, "5000 %d" % (time.time() - 600))
        redis.command("INCRBY", "velmorin:quota:used", 5000)
        self.assertEqual(used(), "5000")
        self.assertTrue(wait_until(lambda: used() == "1000", 20), used())
        self.assertEqual(redis.command("HEXISTS", "velmorin:quota:stored", kept), 1)
        self.assertEqual(redis.command("HLEN", "velmorin:quota:stored"), 1)
        self.assertEqual(fetch(cluster.front, kept), (200, b"x" * 1000))
        self.assertTrue(wait_until(lambda: used() == "0", 10), used())

    def test_redis_outage_answers_503_and_service_resumes(self):
        cluster = self.start_cluster()
        front = cluster.front
        kept, data = new_token(), os.urandom(256 * 1024)
        self.assertEqual(front.upload(kept, data)[0], 200)
        cluster.redis.stop()
        for _ in range(3):  # every instance, whichever the balancer picks
            self.assertEqual(fetch(front, kept)[0], 503)
            self.assertEqual(fetch(front, kept, preview=True)[0], 503)
            self.assertEqual(front.upload(new_token(), b"x")[0], 503)
        status, _, headers = front.download(kept)
        self.assertEqual((status, headers.get("retry-after")), (503, "5"))
        cluster.redis.start()
        # Nothing lost: the transfer is delivered once, new uploads work.
        self.assertEqual(fetch(front, kept, preview=True), (200, data))
        self.assertEqual(fetch(front, kept), (200, data))
        self.assertEqual(fetch(front, kept)[0], 404)
        token = new_token()
        self.assertEqual(front.upload(token, b"after")[0], 200)
        self.assertEqual(fetch(front, token), (200, b"after"))
        self.assertTrue(front.wait_stored([]))
        self.assertTrue(wait_until(lambda: cluster.redis.command("GET", "velmorin:quota:used")
                                   == "0", 5))

    def test_store_outage_answers_503_and_service_resumes(self):
        if server_harness.STORE != "s3":
            self.skipTest("a shared folder has no outage of its own")
        cluster = self.start_cluster()
        store, front = cluster.store.object_store, cluster.front
        kept, data = new_token(), os.urandom(UNDER_WAY)
        self.assertEqual(front.upload(kept, data)[0], 200)
        store.stop_gateway()
        try:
            token = new_token()
            for _ in range(3):  # every instance, whichever the balancer picks
                for name, answer in (("download", front.download(kept)),
                                     ("preview", front.download(kept, preview=True)),
                                     ("upload", front.upload(token, os.urandom(UNDER_WAY)))):
                    with self.subTest(name):
                        self.assertEqual(answer[:2], (503, b"Storage unavailable\n"))
                        self.assertEqual(answer[2].get("retry-after"), "5")
        finally:
            store.start_gateway()
        # The same processes: the transfer is delivered once, at once (no
        # claim left behind by the failed downloads), and uploads work again.
        self.assertEqual(fetch(front, kept, preview=True), (200, data))
        self.assertEqual(fetch(front, kept), (200, data))
        self.assertEqual(fetch(front, kept)[0], 404)
        self.assertEqual(front.upload(token, b"after")[0], 200)
        self.assertEqual(fetch(front, token), (200, b"after"))
        self.assertTrue(front.wait_stored([], timeout=10))
        self.assertTrue(wait_until(lambda: cluster.redis.command("GET", "velmorin:quota:used")
                                   == "0", 5))

    def test_rate_limits_and_quota_count_across_instances(self):
        cluster = self.start_cluster("--download-limit", "4", "--upload-limit", "3",
                                     "--quota", "3MiB", "--rate-window", "1h")
        front = cluster.front
        # Four downloads reach four instances round-robin; the fifth is
        # refused wherever it lands. Another client has its own budget.
        for _ in range(4):
            self.assertEqual(fetch(front, new_token())[0], 404)
        for _ in range(3):
            self.assertEqual(fetch(front, new_token())[0], 429)
        self.assertEqual(fetch(front, new_token(), source="127.0.0.7")[0], 404)
        # The quota holds two 1.2 MiB containers, whichever instance stored them.
        blob = os.urandom(1200 * 1024)
        uploads = [front.upload(new_token(), blob, source="127.0.0.8")[0] for _ in range(3)]
        self.assertEqual(uploads, [200, 200, 507])
        self.assertEqual(front.upload(new_token(), b"x", source="127.0.0.8")[0], 429)

    def test_space_freed_on_one_instance_is_free_on_all(self):
        # Only the shared count holds the quota: an instance's store that
        # kept a count of its own would still hold the first transfer.
        cluster = self.start_cluster("--quota", "3MiB")
        a, b = cluster.instances[0], cluster.instances[1]
        blob = os.urandom(2 * MIB)
        for attempt in range(2):
            with self.subTest(attempt=attempt):
                token = new_token()
                self.assertEqual(a.upload(token, blob)[0], 200)
                self.assertEqual(a.upload(new_token(), blob)[0], 507)
                self.assertEqual(fetch(b, token), (200, blob))
                # The transfer is consumed, and its bytes given back, once the
                # client has acknowledged the last byte: a moment after it has
                # the body.
                self.assertTrue(wait_until(
                    lambda: cluster.redis.command("GET", "velmorin:quota:used") == "0", 10))

    def test_forged_proxy_header_from_a_client_is_ignored(self):
        cluster = self.start_cluster("--block", BLOCKED)
        front = cluster.front
        self.assertEqual(fetch(front, new_token(), source=BLOCKED)[0], 403)
        for source, claimed in ((BLOCKED, CLIENT), (CLIENT, BLOCKED)):
            with self.subTest(source=source, claimed=claimed):
                forged = ("PROXY TCP4 %s 127.0.0.1 40000 8765\r\n"
                          "GET /download?token=%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                          % (claimed, new_token())).encode()
                with socket.create_connection(("127.0.0.1", front.port), timeout=10,
                                              source_address=(source, 0)) as sock:
                    sock.sendall(forged)
                    answer = b""
                    while chunk := sock.recv(65536):
                        answer += chunk
                # The balancer's header counts; the client's is a bad request.
                self.assertTrue(answer == b"" or answer.startswith(b"HTTP/1.1 400"), answer[:100])
        self.assertTrue(front.wait_for_log(" %s GET" % BLOCKED), front.log())
        self.assertNotIn(" %s GET" % BALANCER, front.log())


if __name__ == "__main__":
    unittest.main()
