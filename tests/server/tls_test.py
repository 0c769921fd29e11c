"""The server over TLS with a certificate and key from files."""

import os
import shutil
import ssl
import subprocess
import tempfile
import unittest

from velmorin_testing.server_harness import ServerTestCase, new_token


class TlsTest(ServerTestCase):
    def test_round_trip_over_tls(self):
        cert, key = self.make_certificate()
        context = ssl.create_default_context(cafile=cert)  # verifies the server
        server = self.start_server(tls=(cert, key, context))
        self.assertIn("listening on https://", server.log())
        self.assertEqual(server.request("GET", "/upload")[0], 405)
        token, data = new_token(), os.urandom(3 * 1024 * 1024)
        self.assertEqual(server.upload(token, data)[0], 200)
        self.assertEqual(server.download(token, preview=True)[:2], (200, data))
        self.assertEqual(server.download(token)[:2], (200, data))
        self.assertEqual(server.download(token)[0], 404)
        # Plain HTTP gets no answer from the TLS port.
        plain = server.tls
        server.tls = None
        with self.assertRaises(Exception):
            server.request("GET", "/upload")
        server.tls = plain

    def test_oversize_upload_is_answered_over_tls_too(self):
        # The refusal goes out through the connection's TLS session while
        # the body still arrives; curl reads it while it sends.
        cert, key = self.make_certificate()
        server = self.start_server("--max-size", "1MiB",
                                   tls=(cert, key, ssl.create_default_context(cafile=cert)))
        folder = tempfile.mkdtemp(prefix="velmorin-tls-upload-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "big.bin")
        with open(path, "wb") as f:
            f.truncate(100 * 1000 * 1000)  # more than the server drains after its answer
        upload = subprocess.run(
            ["curl", "-sS", "--cacert", cert, "-o", "/dev/null", "-w", "%{http_code}", "-H",
             "Transfer-Encoding: chunked", "-F", "token=" + new_token(), "-F",
             "myFile=@%s;filename=encrypted.bin;type=application/octet-stream" % path,
             "https://127.0.0.1:%d/upload" % server.port],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(upload.stdout, "413", upload.stderr)
        self.assertTrue(server.wait_incoming_empty())
        self.assertEqual(server.stored(), [])

    def test_unreadable_key_stops_the_start(self):
        cert, _ = self.make_certificate()
        data = tempfile.mkdtemp(prefix="velmorin-tls-data-")
        self.addCleanup(shutil.rmtree, data, True)
        result = subprocess.run([os.environ["VELMORIN_SERVER_BIN"], "--port", "0", "--data", data,
                                 "--tls-cert", cert,
                                 "--tls-key", "/nonexistent/key.pem"],
                                capture_output=True, text=True, timeout=10)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("/nonexistent/key.pem", result.stderr)


if __name__ == "__main__":
    unittest.main()
