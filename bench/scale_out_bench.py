#!/usr/bin/env python3
"""Three velmorin-server instances on one object-store bucket (a one-node
Ceph cluster with its S3 gateway), sharing a Redis, behind HAProxy, against
one velmorin-server on a local folder (DiskStore). All on this machine, on
loopback.

For 1 MiB and 256 MiB containers: uploads, then consuming downloads, through
the balancer (round-robin over the three) and through the single instance.
Prints per set-up and size: throughput (MiB/s), requests per second, the
peak resident memory of every process (the servers, balancer and Redis are
fresh for each size, so a flat figure shows that memory does not grow with
the container; the Ceph daemons run through the whole benchmark), and the
CPU seconds each process spent in each phase (where the time goes), with the
machine's load before and after.

Usage: PYTHONPATH=tests/support bench/scale_out_bench.py [SERVER_BINARY] [--small-count N] [--large-count N]
       [--large-mib N] [--parallel N] [--data-dir DIR]
The gateway's storage (memstore) is memory, the folder store's is DIR
(default /tmp): read the figures with that in mind.
"""

import argparse
import os
import secrets
import shutil
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
from velmorin_testing import server_harness
from velmorin_testing.cluster import Cluster, SharedBucket
from velmorin_testing.object_store import ObjectStore
from s3_store_bench import (MIB, Server, cpu_seconds, download, load,  # noqa: E402
                            peak_rss_mib, run_parallel, self_cpu, upload)

# What the benchmark must not run into: size, quota and rate limits.
OPEN_LIMITS = ["--max-size", "4GiB", "--quota", "0", "--upload-limit", "0",
               "--download-limit", "0", "--miss-limit", "0", "--per-address-connections", "64"]


def measure(name, port, procs, size_mib, count, parallel, payload):
    """Uploads `count` containers through `port`, then downloads them;
    prints the figures of each phase and every process's peak memory."""
    size = size_mib * MIB
    tokens = [secrets.token_hex(32) for _ in range(count)]
    for phase, jobs in (("upload", [lambda t=t: upload(port, t, payload) for t in tokens]),
                        ("download", [lambda t=t: download(port, t, size) for t in tokens])):
        cpu_before = {k: cpu_seconds(p) for k, p in procs.items()}
        client_before = self_cpu()
        seconds = run_parallel(jobs, parallel)
        cpu = {k: cpu_seconds(p) - cpu_before[k] for k, p in procs.items()}
        cpu["bench client"] = self_cpu() - client_before
        print("%-7s %4d MiB x%-3d %-8s %7.1f MiB/s %7.1f req/s  %6.2f s  cpu: %s" % (
            name, size_mib, count, phase, size_mib * count / seconds, count / seconds, seconds,
            ", ".join("%s %.2f" % kv for kv in cpu.items())), flush=True)
    print("%-7s %4d MiB peak memory: %s" % (
        name, size_mib, ", ".join("%s %.0f MiB" % (k, peak_rss_mib(p)) for k, p in procs.items())),
        flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?",
                        default=os.path.join(HERE, "..", "build", "default", "server",
                                             "velmorin-server"))
    parser.add_argument("--small-count", type=int, default=128)
    parser.add_argument("--large-count", type=int, default=4)
    parser.add_argument("--large-mib", type=int, default=256)
    parser.add_argument("--parallel", type=int, default=4)
    parser.add_argument("--data-dir", default="/tmp")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)

    print("load before: %s" % load(), flush=True)
    # Real lifecycle days: a large upload must not count as abandoned.
    store = ObjectStore(bucket="bench", memory_bytes=4 << 30, lifecycle_day_seconds=None).start()
    # The cluster's instances are the test harness's servers on this store.
    server_harness.SERVER_BIN = binary
    server_harness.STORE = "s3"
    server_harness._object_store = store
    try:
        engine = {"radosgw": store.procs["client.rgw"].pid, "ceph-osd": store.procs["osd.0"].pid,
                  "ceph-mon": store.procs["mon.a"].pid}
        for size_mib, count in ((1, args.small_count), (args.large_mib, args.large_count)):
            payload = os.urandom(size_mib * MIB)
            data = tempfile.mkdtemp(prefix="velmorin-bench-", dir=args.data_dir)
            server = Server(binary, ["--data", data])
            try:
                measure("disk", server.port, {"server": server.proc.pid}, size_mib, count,
                        args.parallel, payload)
            finally:
                server.stop()
                shutil.rmtree(data, ignore_errors=True)
            # The instances' default part size, as an operator runs them.
            bucket = SharedBucket(part_size="8MiB")
            try:
                with Cluster(*OPEN_LIMITS, store=bucket, lease="10s") as cluster:
                    procs = {"instance%d" % i: s.proc.pid
                             for i, s in enumerate(cluster.instances)}
                    procs.update(haproxy=cluster.balancer.proc.pid,
                                 redis=cluster.redis.proc.pid, **engine)
                    measure("cluster", cluster.balancer.port, procs, size_mib, count,
                            args.parallel, payload)
            finally:
                bucket.cleanup()
    finally:
        store.stop()
    print("load after: %s" % load(), flush=True)


if __name__ == "__main__":
    main()
