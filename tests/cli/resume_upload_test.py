"""velmorin-cli send through a proxy that cuts the upload's connection: the
client asks the real velmorin-server how much arrived and sends the rest.
The received file equals the original, the server keeps nothing partial
afterwards, and the container does not go up twice.

Binaries come from the environment (set by CTest): VELMORIN_CLI_BIN and
VELMORIN_SERVER_BIN. VELMORIN_TEST_STORE=s3 runs the server on the object
store; VELMORIN_TEST_CLUSTER=1 runs three instances behind HAProxy
(velmorin_testing.cluster), the cut proxy in front of the balancer.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

from velmorin_testing.cli_helpers import CODE_PATTERN
from velmorin_testing.cut_proxy import Cut, CutProxy
from velmorin_testing.server_harness import CLUSTER, RESUMABLE_FLAGS, STORE, Server, partials

CLI = os.environ.get("VELMORIN_CLI_BIN", "")
MIB = 1024 * 1024
SIZE = 12 * MIB + 4321
# What a cut may send again beyond the requests: the bytes the server had
# not yet written (the form parser's buffer), on the object store the part
# being received as well (5 MiB parts here).
AGAIN_PER_CUT = 160 * 1024 + (5 * MIB if STORE == "s3" else 0)


class ResumedUploadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not CLI or not os.path.exists(CLI):
            raise unittest.SkipTest("VELMORIN_CLI_BIN not set")
        flags = ["--upload-limit", "0", "--download-limit", "0", "--miss-limit", "0"]
        if CLUSTER:
            from velmorin_testing.cluster import Cluster
            cls.server = Cluster(*flags).start().front
        else:
            cls.server = Server(*RESUMABLE_FLAGS, *flags).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velmorin-resume-test-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.source = os.path.join(self.work, "film.bin")
        self.data = os.urandom(SIZE)
        with open(self.source, "wb") as f:
            f.write(self.data)

    def cli(self, port, *args):
        env = dict(os.environ, TMPDIR=self.work, VELMORIN_SERVER="http://127.0.0.1:%d" % port)
        proc = subprocess.run([CLI, *args], cwd=self.work, env=env, capture_output=True,
                              timeout=120)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def send_through(self, *cuts):
        """Sends the source through a proxy planned with `cuts`; answers the
        pickup code and the bytes that went up to the server."""
        proxy = CutProxy("127.0.0.1", self.server.port).start()
        self.addCleanup(proxy.stop)
        proxy.plan(*cuts)
        status, out, err = self.cli(proxy.port, "send", self.source)
        self.assertEqual(status, 0, err + self.server.log()[-3000:])
        self.assertRegex(out.strip(), CODE_PATTERN)
        self.assertEqual(proxy.pending(), 0)  # every cut happened
        return out.strip(), proxy.sent["up"]

    def receive(self, code):
        target = os.path.join(self.work, "received.bin")
        status, _, err = self.cli(self.server.port, "receive", code, "-o", target)
        self.assertEqual(status, 0, err)
        with open(target, "rb") as f:
            received = f.read()
        os.remove(target)
        return received

    def assert_nothing_left(self):
        self.assertEqual(partials(self.server), [])
        self.assertTrue(self.server.wait_incoming_empty(timeout=15), self.server.incoming())
        self.assertTrue(self.server.wait_stored([]))

    def test_cuts_of_the_upload(self):
        # What an uncut upload sends up, requests and framing included.
        code, whole = self.send_through()
        self.assertEqual(self.receive(code), self.data)
        cases = [
            ("in the request header", Cut("up", 100)),
            ("in the middle of a chunk", Cut("up", whole // 2 + 1001)),
            ("in the middle, reset", Cut("up", whole // 2 + 1001, reset=True)),
            ("at the last byte", Cut("up", whole - 1)),
            ("in the answer", Cut("down", 10)),
            ("twice", Cut("up", whole // 3), Cut("down", 0), Cut("up", whole // 2)),
        ]
        for what, *cuts in cases:
            with self.subTest(what):
                code, sent = self.send_through(*cuts)
                self.assertEqual(self.receive(code), self.data)
                self.assert_nothing_left()
                again = sent - whole
                if any(cut.reset for cut in cuts):
                    # A reset throws away what waited in the server's socket
                    # buffers unread: that goes again (on the object store,
                    # at worst all that came before the cut), not the whole.
                    self.assertLess(again, min(cut.at for cut in cuts) + 4096, sent)
                else:
                    # The rest only: beyond the uncut upload, what the server
                    # had not stored when the connection broke and the
                    # requests that asked.
                    self.assertLess(again, len(cuts) * AGAIN_PER_CUT, sent)


if __name__ == "__main__":
    unittest.main()
