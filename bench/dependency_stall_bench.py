#!/usr/bin/env python3
"""velmorin-server while a service it depends on is stopped (SIGSTOP), and
its memory with many uploads at once.

Figures:
  redis  one instance (--threads 1, transfers on the local disk, --redis):
         a 48 MiB download is read at ~6 MiB/s; Redis is stopped; N new
         uploads and downloads arrive at once. Prints the longest time the
         download received nothing while Redis was stopped, and when each
         new request was answered (status, seconds).
  s3     (with --s3) the same on an object store (a one-node Ceph cluster
         on loopback) with its gateway stopped: the streaming download
         waits for the store then; printed are the answer times of N new
         requests and of one that needs no store (GET /upload).
  memory (with --s3) M uploads at once, each sending 6 MiB of its file with
         5 MiB parts and then waiting: the server's peak resident memory
         and the answers they got.

Usage: PYTHONPATH=tests/support bench/dependency_stall_bench.py SERVER_BINARY [--requests N] [--s3]
       [--uploads M] [--no-redis] [--extra-flags "..."]
"""

import argparse
import os
import secrets
import socket
import statistics
import threading
import time


MIB = 1 << 20


def describe(answers):
    times = sorted(s for _, _, s in answers)
    statuses = {}
    for _, status, _ in answers:
        statuses[status] = statuses.get(status, 0) + 1
    return ("answered %s; seconds min %.2f median %.2f max %.2f"
            % (statuses, times[0], statistics.median(times), times[-1]))


def stall_figures(server, stop_pid, requests, probe=False):
    from velmorin_testing.stall_fixture import Stopped, StreamingDownload, burst
    token = secrets.token_hex(32)
    data = os.urandom(48 * MIB)
    status = server.upload(token, data)[0]
    if status != 200:
        raise RuntimeError("upload answered %s" % status)
    download = StreamingDownload(server.port, "/download?token=" + token, pause=0.01)
    download.start()
    download.wait_for_bytes(2 * MIB, 30)
    probe_seconds = None
    with Stopped(stop_pid) as stopped:
        answers = burst(server, requests)
        if probe:
            started = time.monotonic()
            try:
                probe_seconds = (server.request("GET", "/upload")[0],
                                 time.monotonic() - started)
            except OSError as e:
                probe_seconds = (type(e).__name__, time.monotonic() - started)
    gap = download.longest_gap(stopped.since, stopped.until)
    download.pause = 0
    download.join(120)
    return gap, stopped.until - stopped.since, answers, probe_seconds, download.received


def redis_figures(binary, requests, extra):
    from velmorin_testing import server_harness
    from velmorin_testing.cluster import Redis
    redis = Redis().start()
    server = server_harness.Server("--threads", "1", "--redis", redis.address, *extra).start()
    try:
        gap, stopped, answers, _, received = stall_figures(server, redis.proc.pid, requests)
        print("redis stopped %.1f s: longest stall of the streaming download %.2f s "
              "(received %d of %d bytes in all)" % (stopped, gap, received, 48 * MIB))
        print("redis stopped: %d new requests %s" % (requests, describe(answers)))
    finally:
        server.stop()
        server.cleanup()
        redis.cleanup()


def rss(pid):
    figures = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("VmRSS", "VmHWM")):
                name, value = line.split(":")
                figures[name] = int(value.split()[0]) // 1024  # MiB
    return figures


def memory_figures(server, uploads):
    from velmorin_testing import server_harness
    answers = []
    lock = threading.Lock()
    sent = threading.Barrier(uploads + 1, timeout=600)

    def one():
        boundary = secrets.token_hex(20)
        sock = None
        answer = "sent"
        try:
            sock = server_harness.raw_upload_start(server, secrets.token_hex(32), boundary)
            sock.settimeout(120)
            block = os.urandom(256 * 1024)
            for _ in range(24):  # 6 MiB
                server_harness.send_chunk(sock, block)
        except OSError as e:
            answer = "error: " + type(e).__name__
        try:
            sent.wait()
        except threading.BrokenBarrierError:
            pass
        if sock is not None:
            sock.settimeout(0.2)
            try:
                line = sock.recv(64).split(b"\r\n")[0].decode()
                if line:
                    answer = line
            except OSError:
                pass
            sock.close()
        with lock:
            answers.append(answer)

    threads = [threading.Thread(target=one, daemon=True) for _ in range(uploads)]
    started = time.monotonic()
    for t in threads:
        t.start()
    sent.wait()
    seconds = time.monotonic() - started
    time.sleep(1)
    figures = rss(server.proc.pid)
    for t in threads:
        t.join(30)
    counts = {}
    for a in answers:
        counts[a] = counts.get(a, 0) + 1
    print("memory: %d uploads holding 6 MiB each (sent in %.1f s): server resident %d MiB, "
          "peak %d MiB; answers %s" % (uploads, seconds, figures.get("VmRSS", -1),
                                       figures.get("VmHWM", -1), counts))


def s3_figures(binary, requests, uploads, extra):
    from velmorin_testing import server_harness
    server_harness.STORE = "s3"
    from velmorin_testing.object_store import ObjectStore
    store = ObjectStore(memory_bytes=6 << 30).start()
    server_harness._object_store = store
    try:
        server = server_harness.Server("--threads", "1", *extra).start()
        try:
            gap, stopped, answers, probe, _ = stall_figures(
                server, store.procs["client.rgw"].pid, requests, probe=True)
            print("gateway stopped %.1f s: %d new requests %s" % (stopped, requests,
                                                                  describe(answers)))
            print("gateway stopped: GET /upload (needs no store): %s after %.2f s" % probe)
        finally:
            server.stop()
            server.cleanup()
        if uploads:
            server = server_harness.Server(
                "--s3-part-size", "5MiB", "--upload-limit", "0", "--max-connections",
                str(uploads + 64), "--per-address-connections", str(uploads + 64),
                "--idle-timeout", "300s", *extra).start()
            try:
                memory_figures(server, uploads)
            finally:
                server.stop(timeout=60)
                server.cleanup()
    finally:
        store.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--requests", type=int, default=12)
    parser.add_argument("--s3", action="store_true")
    parser.add_argument("--uploads", type=int, default=512)
    parser.add_argument("--extra-flags", default="")
    parser.add_argument("--no-redis", action="store_true", help="skip the Redis figures")
    args = parser.parse_args()
    os.environ["VELMORIN_SERVER_BIN"] = os.path.abspath(args.binary)
    extra = args.extra_flags.split()
    print("load before: " + open("/proc/loadavg").read().strip())
    if not args.no_redis:
        redis_figures(args.binary, args.requests, extra)
    if args.s3:
        s3_figures(args.binary, args.requests, args.uploads, extra)
    print("load after: " + open("/proc/loadavg").read().strip())


if __name__ == "__main__":
    main()
