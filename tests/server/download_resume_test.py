"""velmorin-cli receiving through a proxy that cuts the download: the client
goes on with the rest by itself, the saved file is the original, the server
keeps nothing, and nothing crosses twice in full.

Runs against one server on the disk store, or with VELMORIN_TEST_STORE=s3 on
the object store, or with VELMORIN_TEST_CLUSTER=1 against three instances
behind HAProxy (see server_harness.py); the slow set-ups take one case.
"""

import json
import math
import os
import shutil
import subprocess
import tempfile
import unittest

from velmorin_testing.server_harness import CLUSTER, STORE, ServerTestCase

from velmorin_testing.cut_proxy import Cut, CutProxy

CLI_BIN = os.environ.get("VELMORIN_CLI_BIN", "")
CHUNK = 65536


def container_size(name, size):
    metadata = json.dumps({"filename": name, "size": size, "is_dir": False},
                          separators=(",", ":"))
    return 47 + len(metadata) + 16 + size + 21 * math.ceil(size / CHUNK)


@unittest.skipIf(not CLI_BIN, "VELMORIN_CLI_BIN does not name velmorin-cli")
class ResumeTest(ServerTestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velmorin-resume-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.env = dict(os.environ, TMPDIR=self.work)

    def cli(self, port, *args):
        proc = subprocess.run([CLI_BIN, "--server", "http://127.0.0.1:%d" % port, *args],
                              capture_output=True, env=self.env, timeout=120)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def test_download_cut_goes_on_by_itself(self):
        server = self.start_server("--download-limit", "0", "--miss-limit", "0")
        # Behind the balancer the instance sees the balancer's
        # acknowledgements: the file must be larger than what the balancer
        # and the sockets hold, or a cut download counts as delivered there.
        size = (32 if CLUSTER else 3) * 1024 * 1024 + 123
        total = container_size("data.bin", size)
        source = os.path.join(self.work, "data.bin")
        # (name, where the download's connection is cut, reset)
        cases = [("mid-chunk, reset", lambda head: head + total // 2 + 1000, True),
                 ("mid-chunk, closed", lambda head: head + total // 3 + 7, False)]
        if CLUSTER or STORE != "disk":
            cases = cases[:1]
        # A whole receive first: the download's connection (the second; the
        # preview's is the first) carries its answer's head and the container.
        head = None
        for name, cut_at, reset in [("whole", None, False)] + cases:
            with self.subTest(name):
                data = os.urandom(size)
                with open(source, "wb") as f:
                    f.write(data)
                status, out, err = self.cli(server.port, "send", source)
                self.assertEqual(status, 0, err)
                code = out.strip()
                [token] = server.stored()
                target = os.path.join(self.work, "out-%s.bin" % name.replace(" ", "-"))
                with CutProxy("127.0.0.1", server.port) as proxy:
                    if head is None:
                        status, out, err = self.cli(proxy.port, "receive", code, "-o", target)
                        self.assertEqual(status, 0, err)
                        self.assertEqual(len(proxy.per_connection), 2)
                        head = proxy.per_connection[1]["down"] - total
                        self.assertTrue(server.wait_stored([]))
                        continue
                    # The preview's connection goes whole; the download's is cut.
                    proxy.plan(Cut("down", 10 ** 12), Cut("down", cut_at(head), reset))
                    status, out, err = self.cli(proxy.port, "receive", code, "-o", target)
                    self.assertEqual(status, 0, err)
                    with open(target, "rb") as f:
                        self.assertTrue(f.read() == data, "the saved file differs")
                    self.assertTrue(server.wait_stored([]))
                    # Nothing twice in full: after the first, the download's
                    # connections carried only the rest. A cut with a FIN
                    # loses nothing on the way, so the container crossed
                    # once, plus at most a chunk and the heads; a reset drops
                    # what waited unread in the client's socket buffers, which
                    # is then fetched again.
                    downloads = [c["down"] for c in proxy.per_connection[1:]]
                    self.assertGreaterEqual(len(downloads), 2, downloads)
                    self.assertGreaterEqual(sum(downloads), total)
                    self.assertLess(downloads[-1], total, downloads)
                    limit = 2 * total if reset else total + CHUNK + 4096
                    self.assertLess(sum(downloads), limit, downloads)

if __name__ == "__main__":
    unittest.main()
