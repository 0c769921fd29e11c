#!/usr/bin/env python3
"""What a cut costs an upload: velmorin-cli send of one file to a
velmorin-server on loopback through velmorin_testing.cut_proxy, uncut and
cut once at 50 % of the upload's bytes (the connection closed), alternating.

Prints, for each kind, the median time of the send (encryption included)
and the bytes that went up, and for the cut sends the bytes that went up
twice (beyond an uncut send: requests, framing and the container bytes sent
again) and the cut send's time against the uncut one's.

Usage: PYTHONPATH=tests/support bench/resume_upload_bench.py BUILD [MiB] [ROUNDS] [--reset]
(BUILD is a build folder with cli/velmorin-cli and server/velmorin-server;
with --reset the connection is reset instead of closed.)
"""

import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

from velmorin_testing.cut_proxy import Cut, CutProxy

MIB = 1024 * 1024


def start_server(binary, data):
    proc = subprocess.Popen([binary, "--port", "0", "--data", data, "--upload-limit", "0",
                             "--download-limit", "0", "--max-size", "8GiB", "--quota", "0"],
                            stderr=subprocess.PIPE, text=True)
    for line in proc.stderr:
        if "listening on" in line:
            port = int(line.rsplit(" data ", 1)[0].rsplit(":", 1)[1])
            # Keep reading, so that the server never blocks on its log.
            import threading
            threading.Thread(target=lambda: [None for _ in proc.stderr], daemon=True).start()
            return proc, port
    raise SystemExit("server did not start")


def send(cli, port, source, tmp, cut):
    proxy = CutProxy("127.0.0.1", port).start()
    try:
        if cut is not None:
            proxy.plan(cut)
        env = dict(os.environ, TMPDIR=tmp, VELMORIN_SERVER="http://127.0.0.1:%d" % proxy.port)
        started = time.monotonic()
        proc = subprocess.run([cli, "send", source], env=env, capture_output=True)
        elapsed = time.monotonic() - started
        if proc.returncode != 0:
            raise SystemExit("send failed: " + proc.stderr.decode()[-500:])
        return elapsed, proxy.sent["up"]
    finally:
        proxy.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("mib", nargs="?", type=int, default=256)
    parser.add_argument("rounds", nargs="?", type=int, default=5)
    parser.add_argument("--reset", action="store_true")
    args = parser.parse_args()
    cli = os.path.join(args.build, "cli", "velmorin-cli")
    server_bin = os.path.join(args.build, "server", "velmorin-server")
    work = tempfile.mkdtemp(prefix="velmorin-resume-bench-")
    try:
        source = os.path.join(work, "source.bin")
        with open(source, "wb") as f:
            for _ in range(args.mib):
                f.write(os.urandom(MIB))
        tmp = os.path.join(work, "tmp")
        os.mkdir(tmp)
        server, port = start_server(server_bin, os.path.join(work, "data"))
        try:
            _, whole = send(cli, port, source, tmp, None)  # warms the caches; its size
            uncut, cut = [], []
            for _ in range(args.rounds):
                uncut.append(send(cli, port, source, tmp, None))
                cut.append(send(cli, port, source, tmp,
                                Cut("up", whole // 2, reset=args.reset)))
        finally:
            server.terminate()
            server.wait()
        t_uncut = statistics.median(t for t, _ in uncut)
        t_cut = statistics.median(t for t, _ in cut)
        again = [sent - whole for _, sent in cut]
        print("%d MiB, %d rounds, cut at %d bytes (%s)" %
              (args.mib, args.rounds, whole // 2, "reset" if args.reset else "closed"))
        print("uncut: median %.3f s, %d bytes up" % (t_uncut, whole))
        print("cut:   median %.3f s (%.3fx uncut, +%.3f s), sent twice: min %d, max %d bytes" %
              (t_cut, t_cut / t_uncut, t_cut - t_uncut, min(again), max(again)))
        print("all uncut: " + " ".join("%.3f" % t for t, _ in uncut))
        print("all cut:   " + " ".join("%.3f" % t for t, _ in cut))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
