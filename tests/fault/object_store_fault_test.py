"""velmorin-server instances on a real object store (a one-node Ceph cluster,
velmorin_testing.object_store) and a real Redis, with a fault-injecting proxy
between the instances and the gateway (velmorin_testing.fault_proxy): calls whose answer
is lost or late, refused for now or met by a concurrent write; a removal
that the store keeps refusing after the delivery; a claim lost in Redis
while its download runs. A transfer is delivered once and whole, and
nothing stored is lost.

Needs VELMORIN_SERVER_BIN (set by CTest), the Ceph daemons and redis-server.
One cluster, one proxy and one Redis serve the whole module.
"""

import base64
import hashlib
import re
import secrets
import shutil
import socket
import tempfile
import time
import unittest

from velmorin_testing import server_harness
from velmorin_testing.server_harness import Server, new_token
from velmorin_testing.cluster import Redis, wait_until
from velmorin_testing.fault_proxy import FaultProxy, Rule

server_harness.STORE = "s3"
MIB = 1 << 20
LEASE = 2  # seconds

store = proxy = redis = None

# The requests the rules pick out (path-style: /<bucket>/<key>).
POINTER = r"^/[^/]+/transfers/[0-9a-f]{64}$"
DATA = r"^/[^/]+/data/[0-9a-f]{32}$"


def setUpModule():
    global store, proxy, redis
    if not server_harness.SERVER_BIN:
        raise unittest.SkipTest("VELMORIN_SERVER_BIN is not set")
    store = server_harness.object_store()
    proxy = FaultProxy(store.endpoint).start()
    redis = Redis().start()


def tearDownModule():
    if proxy is not None:
        proxy.stop()
    if redis is not None:
        redis.cleanup()


class RawDownload:
    """A consuming download read by hand: the head and `first` bytes now,
    the rest when asked."""

    def __init__(self, server, token, first):
        self.sock = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        self.sock.sendall(("GET /download?token=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                           % token).encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("no answer: %r" % data)
            data += chunk
        head, self.body = data.split(b"\r\n\r\n", 1)
        self.status = int(head.split(b" ", 2)[1])
        self.length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
        while len(self.body) < first:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.body += chunk

    def finish(self):
        """Reads until the server ends; answers the bytes of the body."""
        while len(self.body) < self.length:
            try:
                chunk = self.sock.recv(1 << 20)
            except OSError:
                break
            if not chunk:
                break
            self.body += chunk
        self.sock.close()
        return self.body


class ObjectStoreFaultTest(unittest.TestCase):
    def setUp(self):
        proxy.clear()
        self.shared = tempfile.mkdtemp(prefix="velmorin-fault-")
        self.addCleanup(shutil.rmtree, self.shared, True)
        self.bucket = server_harness.bucket_for(self.shared)
        self.prefix = "fault-%s:" % secrets.token_hex(4)

    def instances(self, count):
        servers = []
        for _ in range(count):
            # The tests ask for absent tokens on purpose: no rate limits.
            server = Server("--s3-part-size=5MiB", "--redis", redis.address,
                            "--redis-prefix", self.prefix, "--claim-lease", "%ds" % LEASE,
                            "--miss-limit", "0", "--download-limit", "0", "--upload-limit", "0",
                            "--s3-endpoint", proxy.endpoint, data=self.shared)
            self.addCleanup(server.cleanup)
            servers.append(server.start())
        return servers

    def stored(self):
        return store.stored(self.bucket)

    def test_calls_whose_answer_is_lost_late_or_refused_for_now(self):
        (server,) = self.instances(1)
        cases = [
            ("answer to the pointer's creation lost",
             Rule("PUT", POINTER, header="if-none-match", action="drop_answer")),
            ("pointer's creation answered after the attempt's time-out",
             Rule("PUT", POINTER, header="if-none-match", action="delay", seconds=3.5)),
            ("pointer's creation met a concurrent write (409)",
             Rule("PUT", POINTER, header="if-none-match", action="status", status=409,
                  code="ConditionalRequestConflict")),
            ("503 once on part 2",
             Rule("PUT", DATA, query="partNumber=2", action="status", status=503)),
            ("answer to the upload's completion lost",
             Rule("POST", DATA, query="uploadId=", action="drop_answer")),
            ("503 once on the data's download",
             Rule("GET", DATA, action="status", status=503, code="SlowDown")),
            ("slow first byte of the data's download",
             Rule("GET", DATA, action="delay", seconds=1.5)),
            ("503 once on the tombstone",
             Rule("PUT", POINTER, header="x-amz-meta-gone", action="status", status=503)),
        ]
        for name, rule in cases:
            with self.subTest(name):
                proxy.clear()
                proxy.add(rule)
                token, data = new_token(), secrets.token_bytes(12 * MIB + 4321)
                status, body, _ = server.upload(token, data)
                self.assertEqual(status, 200, body)
                status, body, _ = server.download(token)
                self.assertEqual((status, body == data), (200, True))
                # (A tombstone is written once the last byte is acknowledged.)
                self.assertTrue(wait_until(lambda: rule.hits == 1, 10), proxy.log)
                # Delivered once: removed from the store, refused afterwards.
                self.assertTrue(wait_until(lambda: token not in self.stored(), 10))
                self.assertEqual(server.download(token)[0], 404)

    def test_delivered_transfer_stays_blocked_while_its_removal_fails(self):
        a, b = self.instances(2)
        token, data = new_token(), secrets.token_bytes(3 * MIB)
        self.assertEqual(a.upload(token, data)[0], 200)
        refuse = proxy.add(Rule("PUT", POINTER, header="x-amz-meta-gone", action="status",
                                status=503, times=None))
        status, body, _ = a.download(token)
        self.assertEqual((status, body == data), (200, True))
        self.assertTrue(wait_until(lambda: refuse.hits > 0, 10))
        # Even with its claim lost in Redis meanwhile, the delivery's final
        # mark on the pointer keeps another instance away.
        redis.command("DEL", self.prefix + "claim:" + token)
        self.assertEqual(b.download(token)[0], 404)
        # For longer than the lease of every claim and mark, on every instance.
        deadline = time.monotonic() + 3 * LEASE + 1
        answers = set()
        while time.monotonic() < deadline:
            for server in (a, b):
                answers.add(server.download(token)[0])
            time.sleep(0.2)
        self.assertEqual(answers, {404})
        self.assertIn(token, self.stored())
        # The store recovers: the removal is tried again until it holds.
        refuse.times = refuse.hits
        self.assertTrue(wait_until(lambda: token not in self.stored(), 30, interval=0.5))
        self.assertEqual(store.unreferenced(self.bucket), [])
        self.assertTrue(a.wait_for_log("removed after", 5), a.log())

    def test_download_whose_claim_was_lost_is_cut_before_its_end(self):
        a, b = self.instances(2)
        token, data = new_token(), secrets.token_bytes(48 * MIB)
        self.assertEqual(a.upload(token, data)[0], 200)
        first = RawDownload(a, token, first=MIB)
        self.assertEqual(first.status, 200)
        # Redis forgets the claim (a failover to a replica that had not
        # received it, a restart without its append-only file).
        self.assertEqual(redis.command("DEL", self.prefix + "claim:" + token), 1)
        status, body, _ = b.download(token)
        self.assertEqual((status, body == data), (200, True))
        # The first download may no longer end: its client gets a cut body.
        received = first.finish()
        self.assertLess(len(received), first.length)
        self.assertEqual(received, data[:len(received)])
        self.assertTrue(a.wait_for_log("stopped before its end", 5), a.log())
        self.assertTrue(wait_until(lambda: token not in self.stored(), 10))

    def test_bucket_set_up_keeps_the_operators_rules_and_refuses_versions(self):
        own = ("<LifecycleConfiguration><Rule><ID>operators-logs</ID><Filter><Prefix>logs/"
               "</Prefix></Filter><Status>Enabled</Status><Expiration><Days>7</Days>"
               "</Expiration></Rule></LifecycleConfiguration>").encode()
        md5 = base64.b64encode(hashlib.md5(own).digest()).decode()
        self.assertEqual(store.request("PUT", self.bucket)[0], 200)
        status, body, _ = store.request("PUT", self.bucket, query={"lifecycle": ""}, body=own,
                                        headers={"Content-MD5": md5})
        self.assertEqual(status, 200, body)
        self.instances(1)
        _, rules, _ = store.request("GET", self.bucket, query={"lifecycle": ""})
        for rule in (b"operators-logs", b"abandoned-uploads", b"expired-transfers"):
            self.assertIn(b"<ID>" + rule + b"</ID>", rules)

        versioned = self.bucket + "-v"
        self.assertEqual(store.request("PUT", versioned)[0], 200)
        status, body, _ = store.request(
            "PUT", versioned, query={"versioning": ""},
            body=b"<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>")
        self.assertEqual(status, 200, body)
        server = Server("--s3-endpoint", proxy.endpoint, "--s3-bucket", versioned,
                        data=self.shared)
        self.addCleanup(server.cleanup)
        with self.assertRaises(AssertionError):
            server.start()
        self.assertEqual(server.proc.wait(timeout=10), 1)
        self.assertIn("versioning is enabled", server.log())


if __name__ == "__main__":
    unittest.main()
