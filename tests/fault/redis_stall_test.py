"""velmorin-server while its Redis stalls (SIGSTOP): one network thread, the
transfers on the local disk. A download already streaming keeps streaming,
and every new request that needs Redis is answered 503 in bounded time,
not one after another; once Redis runs again, so does the server.
"""

import hashlib
import os
import secrets
import threading
import unittest

from velmorin_testing.stall_fixture import MIB, Stopped, StreamingDownload, burst
from velmorin_testing.server_harness import ServerTestCase
from velmorin_testing.cluster import Redis

# Far above the few seconds a stalled call may take, far below the time
# the requests take when each waits for the one before.
ANSWER_BOUND = 8.0


class RedisStallTest(ServerTestCase):
    def setUp(self):
        self.redis = Redis().start()
        self.addCleanup(self.redis.cleanup)

    def test_streaming_download_and_new_requests_while_redis_is_stopped(self):
        server = self.start_server("--threads", "1", "--redis", self.redis.address)
        token = secrets.token_hex(32)
        data = os.urandom(48 * MIB)
        self.assertEqual(server.upload(token, data)[0], 200)

        download = StreamingDownload(server.port, "/download?token=" + token)
        download.start()
        self.assertTrue(download.wait_for_bytes(2 * MIB, 30), download.error)
        with Stopped(self.redis.proc.pid):
            moved_from = download.received
            answers = []
            asking = threading.Thread(target=lambda: answers.extend(burst(server, 12)))
            asking.start()
            # More than the socket buffers hold: the server kept sending.
            self.assertTrue(download.wait_for_bytes(moved_from + 16 * MIB, ANSWER_BOUND),
                            "the download stalled at %d bytes" % download.received)
            asking.join(60)
            self.assertEqual(len(answers), 12, answers)
            for kind, status, seconds in answers:
                self.assertEqual(status, 503, (kind, answers))
                self.assertLess(seconds, ANSWER_BOUND, (kind, answers))
        download.join(60)
        self.assertEqual(download.received, len(data), download.error)
        self.assertEqual(download.digest.digest(), hashlib.sha256(data).digest())

        # Redis is back: so are uploads and downloads.
        again = secrets.token_hex(32)
        self.assertEqual(server.upload(again, b"x" * 1000)[0], 200)
        self.assertEqual(server.download(again)[:2], (200, b"x" * 1000))


if __name__ == "__main__":
    unittest.main()
