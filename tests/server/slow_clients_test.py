"""Slow clients (slow headers, slow body, slow reads) do not starve a real
transfer from another address, and a client that dribbles its headers is cut
off at the header deadline even though it is never idle."""

import os
import shutil
import socket
import subprocess
import time
import unittest

from velmorin_testing.server_harness import ServerTestCase, new_token

ATTACK_SECONDS = 4


class SlowClientsTest(ServerTestCase):
    def start_attack(self, *args):
        proc = subprocess.Popen(["slowhttptest", "-l", str(ATTACK_SECONDS), "-r", "200",
                                 "-p", "1", *args],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.wait()

        self.addCleanup(stop)
        return proc

    @unittest.skipIf(shutil.which("slowhttptest") is None, "slowhttptest is not installed")
    def test_transfer_completes_during_slow_attacks(self):
        server = self.start_server("--header-timeout", "2", "--per-address-connections", "8",
                                   "--download-limit", "0", "--miss-limit", "0",
                                   "--upload-limit", "0")
        target, big = new_token(), os.urandom(8 * 1024 * 1024)
        self.assertEqual(server.upload(target, big)[0], 200)
        base = "http://127.0.0.1:%d" % server.port
        self.start_attack("-H", "-c", "300", "-i", "1", "-u", base + "/upload")
        # Slow bodies and slow reads hold their connections for the whole run;
        # they share the address's connection slots, so one of them may get
        # none and end early, but not both.
        holding = [
            self.start_attack("-B", "-c", "300", "-i", "1", "-s", "100000000", "-u",
                              base + "/upload", "-f", "multipart/form-data; boundary=x"),
            self.start_attack("-X", "-c", "100", "-n", "1", "-w", "1", "-y", "16", "-z", "8",
                              "-u", base + "/download?token=%s&preview=1" % target),
        ]
        time.sleep(1.5)
        self.assertTrue(any(a.poll() is None for a in holding), "the attacks ended early")

        started = time.monotonic()
        token, data = new_token(), os.urandom(1024 * 1024)
        self.assertEqual(server.upload(token, data, source="127.0.0.2")[0], 200)
        self.assertEqual(server.download(token, source="127.0.0.2")[:2], (200, data))
        elapsed = time.monotonic() - started
        self.assertLess(elapsed, 3.0)
        self.assertTrue(any(a.poll() is None for a in holding), "the attacks stopped first")
        for attack in holding:
            attack.wait(ATTACK_SECONDS + 10)
        # The server is still whole afterwards.
        self.assertEqual(server.download(target, source="127.0.0.3")[:2], (200, big))

    def test_header_deadline_cuts_a_dribbling_client(self):
        server = self.start_server("--header-timeout", "1", "--idle-timeout", "30")
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
            sock.sendall(b"GET /upload HTTP/1.1\r\nHost: x\r\n")
            started = time.monotonic()
            closed_after = None
            sock.settimeout(0.3)
            while time.monotonic() - started < 5:
                try:
                    sock.sendall(b"X-Slow: 1\r\n")
                    if sock.recv(100) == b"":
                        closed_after = time.monotonic() - started
                        break
                except socket.timeout:
                    continue
                except OSError:
                    closed_after = time.monotonic() - started
                    break
        self.assertIsNotNone(closed_after, "the dribbling client was never cut off")
        self.assertGreater(closed_after, 0.5)
        self.assertLess(closed_after, 3.0)
        # A normal request right after is served.
        self.assertEqual(server.request("GET", "/upload")[0], 405)


if __name__ == "__main__":
    unittest.main()
