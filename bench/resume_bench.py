#!/usr/bin/env python3
"""velmorin-cli receive, uncut and cut at 50 %, against velmorin-server on
loopback (disk store), through the cutting proxy of the tests.

Figures, per round and as medians:
  uncut    seconds for `receive` of a MiB-sized file, and the bytes its
           download connection carried.
  resumed  the same with the download's connection closed (FIN) after half
           of its bytes: seconds, the bytes of all its download connections,
           and the bytes that crossed more than once (should stay under one
           64 KiB chunk plus an answer's head).
The resumed time should stay within 1.1x the uncut one plus the reconnect
(the client's first wait before the ranged request, 250 ms).

Usage: PYTHONPATH=tests/support bench/resume_bench.py SERVER_BINARY CLI_BINARY [--mib N] [--rounds R]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

from velmorin_testing import server_harness
from velmorin_testing.cut_proxy import Cut, CutProxy


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("cli")
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    server_harness.SERVER_BIN = args.server
    work = tempfile.mkdtemp(prefix="velmorin-resume-bench-")
    env = dict(os.environ, TMPDIR=work)
    source = os.path.join(work, "data.bin")
    with open(source, "wb") as f:
        for _ in range(args.mib):
            f.write(os.urandom(1 << 20))

    def cli(port, *words):
        started = time.monotonic()
        proc = subprocess.run([args.cli, "--server", "http://127.0.0.1:%d" % port, *words],
                              capture_output=True, text=True, env=env)
        if proc.returncode != 0:
            raise SystemExit("velmorin-cli failed: " + proc.stderr)
        return proc.stdout.strip(), time.monotonic() - started

    server = server_harness.Server("--download-limit", "0", "--upload-limit", "0")
    server.start()
    results = {"uncut": [], "resumed": []}
    whole = None
    try:
        for round_ in range(args.rounds):
            for kind in ("uncut", "resumed"):
                code, _ = cli(server.port, "send", source)
                target = os.path.join(work, "out.bin")
                with CutProxy("127.0.0.1", server.port) as proxy:
                    if kind == "resumed":
                        proxy.plan(Cut("down", 10 ** 15), Cut("down", whole // 2))
                    _, seconds = cli(proxy.port, "receive", code, "-o", target)
                    moved = sum(c["down"] for c in proxy.per_connection[1:])
                if kind == "uncut":
                    whole = moved
                os.remove(target)
                results[kind].append((seconds, moved))
                print("round %d %-8s %6.2f s %12d bytes" % (round_ + 1, kind, seconds, moved),
                      flush=True)
    finally:
        server.cleanup()
        shutil.rmtree(work, ignore_errors=True)
    uncut = statistics.median(s for s, _ in results["uncut"])
    resumed = statistics.median(s for s, _ in results["resumed"])
    twice = max(m for _, m in results["resumed"]) - whole
    print("median uncut %.2f s, resumed %.2f s (%.2fx); at most %d bytes moved twice"
          % (uncut, resumed, resumed / uncut, twice))


if __name__ == "__main__":
    main()
