#!/usr/bin/env python3
"""What delivering exactly once costs on the object store, and what a failed
call costs: velmorin-server binaries one after another on one bucket of a
one-node Ceph cluster (its S3 gateway behind the counting proxy of
velmorin_testing.fault_proxy), with Redis, all on loopback.

For each binary: small transfers (1 MiB) uploaded and then downloaded one at
a time; prints the median and 90th percentile of each request's time and
the calls to the store per upload and per consuming download (by method).
Then, where the binary survives it, the time of an upload whose pointer
answer is lost, of one with a 503 on its part 2, and of a download whose
tombstone is refused once.

Usage: PYTHONPATH=tests/support bench/s3_delivery_bench.py BINARY [BINARY ...] [--count N]
Compare a build from before a change with one after it.
"""

import argparse
import collections
import os
import secrets
import statistics
import subprocess
import tempfile
import threading
import time

from velmorin_testing.cluster import Redis
from velmorin_testing.fault_proxy import FaultProxy, Rule
from velmorin_testing.object_store import ObjectStore
from s3_store_bench import MIB, download, load, upload  # noqa: E402


class Server:
    """One server; its address is read from its start line (lines before
    it, such as the one naming Redis, are passed over)."""

    def __init__(self, binary, args, env):
        self.proc = subprocess.Popen([binary, "--listen", "127.0.0.1", "--port", "0",
                                      "--quota", "0", "--upload-limit", "0", "--download-limit",
                                      "0", "--miss-limit", "0"] + args,
                                     stderr=subprocess.PIPE, text=True,
                                     env=dict(os.environ, **env))
        for line in self.proc.stderr:
            if "listening on" in line:
                self.port = int(line.split(" data ")[0].rsplit(":", 1)[1])
                break
        else:
            raise RuntimeError("server did not start")
        threading.Thread(target=lambda: [None for _ in self.proc.stderr], daemon=True).start()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


POINTER = r"^/[^/]+/transfers/[0-9a-f]{64}$"
DATA = r"^/[^/]+/data/[0-9a-f]{32}$"


def calls(log):
    return collections.Counter(method for method, _, _ in log)


def timed(job):
    start = time.monotonic()
    try:
        job()
        return "%.0f ms" % ((time.monotonic() - start) * 1000)
    except Exception as e:  # the figure is the failure
        return "failed (%s)" % e


def bench(binary, store, proxy, redis, count):
    bucket = "bench-" + secrets.token_hex(6)
    env = {"VELMORIN_S3_ACCESS_KEY": store.access_key, "VELMORIN_S3_SECRET_KEY": store.secret_key}
    server = Server(binary, ["--store", "s3", "--s3-endpoint", proxy.endpoint, "--s3-bucket",
                             bucket, "--s3-region", store.region, "--s3-part-size", "5MiB",
                             "--data", tempfile.mkdtemp(prefix="velmorin-bench-"),
                             "--redis", redis.address, "--redis-prefix", bucket + ":"],
                    env)
    try:
        print("== %s (load %s)" % (binary, load()), flush=True)
        payloads = [(secrets.token_hex(32), secrets.token_bytes(MIB)) for _ in range(count)]
        up, down = [], []
        proxy.clear()
        for token, data in payloads:
            start = time.monotonic()
            upload(server.port, token, data)
            up.append(time.monotonic() - start)
        upload_calls = calls(proxy.log)
        proxy.clear()
        for token, data in payloads:
            start = time.monotonic()
            download(server.port, token, len(data))
            down.append(time.monotonic() - start)
        time.sleep(1)  # the last removal follows the last acknowledgement
        download_calls = calls(proxy.log)
        for name, times in (("upload 1 MiB", up), ("download 1 MiB", down)):
            times = sorted(times)
            print("  %-16s median %5.1f ms, p90 %5.1f ms" % (
                name, statistics.median(times) * 1000, times[int(len(times) * 0.9)] * 1000))
        print("  store calls per upload:   %s" % {k: round(v / count, 1)
                                                  for k, v in sorted(upload_calls.items())})
        print("  store calls per download: %s" % {k: round(v / count, 1)
                                                  for k, v in sorted(download_calls.items())})

        def faulty_upload(rule, size):
            proxy.clear()
            proxy.add(rule)
            token = secrets.token_hex(32)
            upload(server.port, token, secrets.token_bytes(size))
            return token

        print("  upload, pointer's answer lost:   %s" % timed(lambda: faulty_upload(
            Rule("PUT", POINTER, header="if-none-match", action="drop_answer"), MIB)))
        print("  upload 12 MiB, 503 on part 2:    %s" % timed(lambda: faulty_upload(
            Rule("PUT", DATA, query="partNumber=2", action="status"), 12 * MIB)))
        token, data = secrets.token_hex(32), secrets.token_bytes(MIB)
        upload(server.port, token, data)
        proxy.clear()
        refuse = proxy.add(Rule("PUT", POINTER, header="x-amz-meta-gone", action="status"))
        download(server.port, token, len(data))
        start = time.monotonic()
        while refuse.hits == 0 and time.monotonic() - start < 5:
            time.sleep(0.01)
        while store.stored(bucket).count(token) and time.monotonic() - start < 30:
            time.sleep(0.05)
        gone = token not in store.stored(bucket)
        print("  tombstone refused once: %s" % ("removed %.0f ms after the delivery"
                                                % ((time.monotonic() - start) * 1000)
                                                if gone else "still stored after 30 s"))
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--count", type=int, default=30)
    args = parser.parse_args()
    with ObjectStore() as store:
        proxy = FaultProxy(store.endpoint).start()
        redis = Redis().start()
        try:
            for binary in args.binaries:
                bench(binary, store, proxy, redis, args.count)
        finally:
            proxy.stop()
            redis.cleanup()


if __name__ == "__main__":
    main()
