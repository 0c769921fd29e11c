#!/usr/bin/env python3
"""Send + receive of one file with velmorin-cli through a local
velmorin-server: the Linux client against velmorin-cli.exe under Wine, in
one run on the same machine, the two clients taking turns. Prints the median
seconds and MB/s per phase over the runs, the ratio Linux time / Windows time
of the median send + receive (1.0: as fast; the target is at least 0.7) and
the machine's load averages before and after.

Not a test (run by hand; it writes about 4 times the size to disk):

    export WINEPREFIX=$(mktemp -d)
    wineserver -p && wineboot -i     # a persistent server: no shutdown per run
    PYTHONPATH=tests/support python3 bench/cli_transfer_wine.py [--size-mib 1024] [--runs 3]

Binaries: build/default/{cli/velmorin-cli,server/velmorin-server} and
build/windows/cli/velmorin-cli.exe, or VELMORIN_CLI_BIN, VELMORIN_SERVER_BIN
and VELMORIN_WIN_CLI_BIN. WINEPREFIX must name an initialised prefix.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("VELMORIN_SERVER_BIN",
                      os.path.join(ROOT, "build", "default", "server", "velmorin-server"))
from velmorin_testing.server_harness import Server

LINUX_CLI = os.environ.get("VELMORIN_CLI_BIN",
                           os.path.join(ROOT, "build", "default", "cli", "velmorin-cli"))
WIN_CLI = os.environ.get("VELMORIN_WIN_CLI_BIN",
                         os.path.join(ROOT, "build", "windows", "cli", "velmorin-cli.exe"))


def windows_path(unix_path):
    return "Z:" + unix_path.replace("/", "\\")


def timed(command, env, cwd):
    started = time.monotonic()
    proc = subprocess.run(command, env=env, cwd=cwd, capture_output=True)
    seconds = time.monotonic() - started
    if proc.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(command), proc.stderr.decode()))
    return seconds, proc.stdout.decode().strip()


def round_trip(prefix, source, inbox, env, work, windows):
    """Send then receive with the client `prefix`; answers (send s, receive s)."""
    path = windows_path if windows else (lambda p: p)
    send_s, code = timed(prefix + ["send", path(source)], env, work)
    target = os.path.join(inbox, "received.bin")
    receive_s, _ = timed(prefix + ["receive", code, "-o", path(target), "--force"], env, work)
    if os.path.getsize(target) != os.path.getsize(source):
        sys.exit("received size differs")
    os.remove(target)
    return send_s, receive_s


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if not os.environ.get("WINEPREFIX"):
        sys.exit("set WINEPREFIX to an initialised throwaway prefix")

    work = tempfile.mkdtemp(prefix="velmorin-cli-bench-")
    server = Server("--upload-limit", "0", "--download-limit", "0", "--miss-limit", "0",
                    "--max-size", "4GiB").start()
    try:
        source = os.path.join(work, "payload.bin")
        with open(source, "wb") as f:
            for _ in range(args.size_mib):
                f.write(os.urandom(1 << 20))
        inbox = os.path.join(work, "inbox")
        os.makedirs(inbox)
        env = dict(os.environ, VELMORIN_SERVER="http://127.0.0.1:%d" % server.port,
                   WINEDEBUG="-all")
        mb = args.size_mib * (1 << 20) / 1e6
        load_before = os.getloadavg()
        results = {"linux": [], "wine": []}
        for _ in range(args.runs):
            results["linux"].append(round_trip([LINUX_CLI], source, inbox, env, work, False))
            results["wine"].append(round_trip(["wine", WIN_CLI], source, inbox, env, work, True))
        print("%d MiB, %d runs, medians" % (args.size_mib, args.runs))
        for name, runs in results.items():
            send = statistics.median(r[0] for r in runs)
            receive = statistics.median(r[1] for r in runs)
            total = statistics.median(r[0] + r[1] for r in runs)
            print("%-6s send %7.2f s (%6.1f MB/s)  receive %7.2f s (%6.1f MB/s)  total %7.2f s"
                  % (name, send, mb / send, receive, mb / receive, total))
        linux = statistics.median(r[0] + r[1] for r in results["linux"])
        wine = statistics.median(r[0] + r[1] for r in results["wine"])
        print("ratio Linux/Windows-under-Wine (send + receive): %.2f" % (linux / wine))
        print("load average before %.2f %.2f %.2f, after %.2f %.2f %.2f"
              % (load_before + os.getloadavg()))
    finally:
        server.cleanup()
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
