"""Expiry with the state in Redis: instances take turns (a lock with a
lease in Redis), and the sweep reads only the entries that are due, from an
index of upload times, which also takes in entries stored before it was
kept.
"""

import time
import unittest

from velmorin_testing.server_harness import ServerTestCase, new_token
from velmorin_testing.cluster import Redis, wait_until


class SweepTest(ServerTestCase):
    def setUp(self):
        self.redis = Redis().start()
        self.addCleanup(self.redis.cleanup)

    def test_one_instance_sweeps_at_a_time_from_the_expiry_index(self):
        redis = self.redis
        used = lambda: redis.command("GET", "velmorin:quota:used")  # noqa: E731
        # Counted before the index was kept, uploaded long ago.
        earlier = new_token()
        redis.command("HSET", "velmorin:quota:stored", earlier, "100 1000")
        redis.command("INCRBY", "velmorin:quota:used", 100)
        # Another instance is sweeping.
        redis.command("SET", "velmorin:sweep", "elsewhere", "PX", 60000)
        server = self.start_server("--redis", redis.address, "--ttl", "2s")
        token = new_token()
        self.assertEqual(server.upload(token, b"x" * 1000)[0], 200)
        self.assertIsNotNone(redis.command("ZSCORE", "velmorin:quota:expiry", token))

        # Sweeps run every second; while the lock is held elsewhere, this
        # instance removes nothing, expired or not.
        time.sleep(4)
        self.assertEqual(used(), "1100")
        self.assertEqual(server.stored(), [token])

        redis.command("DEL", "velmorin:sweep")
        self.assertTrue(wait_until(lambda: used() == "0" and server.stored() == [], 10),
                        (used(), server.stored()))
        self.assertEqual(redis.command("HLEN", "velmorin:quota:stored"), 0)
        self.assertEqual(redis.command("ZCARD", "velmorin:quota:expiry"), 0)
        # Released after each sweep (they run every second and take
        # milliseconds), not held until its lease ends.
        self.assertTrue(wait_until(lambda: redis.command("GET", "velmorin:sweep") is None, 5))


if __name__ == "__main__":
    unittest.main()
