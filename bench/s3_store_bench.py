#!/usr/bin/env python3
"""velmorin-server on the object store (S3Store, a one-node Ceph cluster with
its S3 gateway on loopback) against velmorin-server on a local folder
(DiskStore).

For 1 MiB and 256 MiB containers: uploads, then consuming downloads, through
one instance of each. Prints per store and size: throughput (MiB/s),
requests per second, the peak resident memory of every process (a fresh
server per size, so a flat figure shows memory does not grow with the
container), and the CPU seconds each process spent in each phase (where the
time goes), with the machine's load before and after.

Usage: PYTHONPATH=tests/support bench/s3_store_bench.py [SERVER_BINARY] [--small-count N] [--large-count N]
       [--large-mib N] [--parallel N] [--data-dir DIR]
The gateway's storage (memstore) is memory, the folder store's is DIR
(default /tmp): read the figures with that in mind.
"""

import argparse
import http.client
import os
import resource
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
from velmorin_testing.object_store import ObjectStore

MIB = 1 << 20
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def peak_rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def self_cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Server:
    def __init__(self, binary, args, env=None):
        self.proc = subprocess.Popen([binary, "--listen", "127.0.0.1", "--port", "0",
                                      "--max-size", "4GiB", "--quota", "0", "--upload-limit", "0",
                                      "--download-limit", "0", "--miss-limit", "0",
                                      "--per-address-connections", "64"] + args,
                                     stderr=subprocess.PIPE, text=True,
                                     env=dict(os.environ, **(env or {})))
        line = self.proc.stderr.readline()
        if "listening on" not in line:
            raise RuntimeError("server did not start: " + line + self.proc.stderr.read())
        self.port = int(line.split(" data ")[0].rsplit(":", 1)[1])
        self.log = []
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.proc.stderr:
            self.log.append(line)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def upload(port, token, data):
    boundary = secrets.token_hex(16)
    head = ("--%s\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n%s\r\n"
            "--%s\r\nContent-Disposition: form-data; name=\"myFile\"; filename=\"c\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" % (boundary, token, boundary))
    tail = "\r\n--%s--\r\n" % boundary
    view = memoryview(data)
    body = [head.encode()] + [view[i:i + MIB] for i in range(0, len(data), MIB)] + [tail.encode()]
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    conn.request("POST", "/upload", body=iter(body), encode_chunked=True,
                 headers={"Content-Type": "multipart/form-data; boundary=" + boundary,
                          "Transfer-Encoding": "chunked"})
    resp = conn.getresponse()
    resp.read()
    conn.close()
    if resp.status != 200:
        raise RuntimeError("upload: %d" % resp.status)


def download(port, token, size):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    conn.request("GET", "/download?token=" + token)
    resp = conn.getresponse()
    got = 0
    buf = bytearray(MIB)
    while True:
        n = resp.readinto(buf)
        if not n:
            break
        got += n
    conn.close()
    if resp.status != 200 or got != size:
        raise RuntimeError("download: %d, %d of %d bytes" % (resp.status, got, size))


def run_parallel(jobs, parallel):
    """Runs the callables `jobs` on `parallel` threads; answers the seconds taken."""
    lock = threading.Lock()
    pending = list(jobs)
    errors = []

    def worker():
        while True:
            with lock:
                if not pending or errors:
                    return
                job = pending.pop()
            try:
                job()
            except Exception as e:  # reported below
                with lock:
                    errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(parallel)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return time.monotonic() - start


def measure(name, server, others, size_mib, count, parallel, payload):
    size = size_mib * MIB
    tokens = [secrets.token_hex(32) for _ in range(count)]
    procs = {"server": server.proc.pid, **others}
    results = []
    for phase, jobs in (("upload", [lambda t=t: upload(server.port, t, payload) for t in tokens]),
                        ("download", [lambda t=t: download(server.port, t, size)
                                      for t in tokens])):
        cpu_before = {k: cpu_seconds(p) for k, p in procs.items()}
        client_before = self_cpu()
        seconds = run_parallel(jobs, parallel)
        cpu = {k: cpu_seconds(p) - cpu_before[k] for k, p in procs.items()}
        cpu["bench client"] = self_cpu() - client_before
        results.append((phase, seconds, cpu))
        print("%-5s %4d MiB x%-3d %-8s %7.1f MiB/s %7.1f req/s  %5.2f s  cpu: %s" % (
            name, size_mib, count, phase, size_mib * count / seconds, count / seconds, seconds,
            ", ".join("%s %.2f s" % kv for kv in cpu.items())), flush=True)
    peaks = {k: peak_rss_mib(p) for k, p in procs.items()}
    print("%-5s %4d MiB peak memory: %s" % (
        name, size_mib, ", ".join("%s %.0f MiB" % kv for kv in peaks.items())), flush=True)
    return results, peaks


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

    print("load before: %s" % load(), flush=True)
    # Real lifecycle days: a large upload must not count as abandoned.
    store = ObjectStore(bucket="bench", memory_bytes=4 << 30, lifecycle_day_seconds=None).start()
    try:
        engine = {"radosgw": store.procs["client.rgw"].pid, "ceph-osd": store.procs["osd.0"].pid,
                  "ceph-mon": store.procs["mon.a"].pid}
        flags, env = store.settings()
        for size_mib, count in ((1, args.small_count), (args.large_mib, args.large_count)):
            payload = os.urandom(size_mib * MIB)
            for name in ("disk", "s3"):
                data = tempfile.mkdtemp(prefix="velmorin-bench-", dir=args.data_dir)
                try:
                    if name == "disk":
                        server = Server(args.binary, ["--data", data])
                        others = {}
                    else:
                        server = Server(args.binary, flags, env)
                        others = engine
                    try:
                        measure(name, server, others, size_mib, count, args.parallel, payload)
                    except Exception:
                        print("".join(server.log[-20:]), file=sys.stderr)
                        raise
                    finally:
                        server.stop()
                finally:
                    shutil.rmtree(data, ignore_errors=True)
    finally:
        store.stop()
    print("load after: %s" % load(), flush=True)


if __name__ == "__main__":
    main()
