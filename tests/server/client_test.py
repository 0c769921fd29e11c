"""The real client (velmorin-cli) against the real server: what the user
sees when the server refuses an upload while the client is still sending."""

import os
import shutil
import subprocess
import tempfile
import unittest

from velmorin_testing.server_harness import ServerTestCase

CLI_BIN = os.environ.get("VELMORIN_CLI_BIN", "")


@unittest.skipIf(not CLI_BIN, "VELMORIN_CLI_BIN does not name velmorin-cli")
class ClientTest(ServerTestCase):
    def test_oversize_upload_reports_the_413_text(self):
        # 100 MB against 1 MiB: far more than the server drains after its
        # answer, so the client must take the answer while it is sending.
        server = self.start_server("--max-size", "1MiB")
        folder = tempfile.mkdtemp(prefix="velmorin-client-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "big.bin")
        with open(path, "wb") as f:
            f.truncate(100 * 1000 * 1000)
        sent = subprocess.run([CLI_BIN, "--server", "http://127.0.0.1:%d" % server.port,
                               "send", path], capture_output=True, text=True, timeout=120)
        self.assertEqual(sent.returncode, 1, sent.stderr)
        # The message for a refused upload names the status (and is not the
        # one for an unreachable server).
        self.assertIn("The server refused the upload (status 413).", sent.stderr)
        self.assertTrue(server.wait_for_log("POST /upload"))
        self.assertIn("status=413", server.log())
        self.assertTrue(server.wait_incoming_empty())
        self.assertEqual(server.stored(), [])


if __name__ == "__main__":
    unittest.main()
