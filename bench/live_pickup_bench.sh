#!/usr/bin/env bash
# One file from `velmorin-cli send` to the file saved by `velmorin-cli
# receive` through a local velmorin-server, on loopback: the receiver started
# once the sender has finished (sequential) or as soon as the sender has
# printed the code (live), alternating, in one run. Prints each round and
# the medians.
# Usage: bench/live_pickup_bench.sh BUILD_DIR [MiB=1024] [ROUNDS=5]
#   (BUILD_DIR holds server/velmorin-server and cli/velmorin-cli)
set -euo pipefail
B=$(readlink -f "$1"); MIB=${2:-1024}; ROUNDS=${3:-5}
SERVER=$B/server/velmorin-server; CLI=$B/cli/velmorin-cli
for x in "$SERVER" "$CLI"; do [ -x "$x" ] || { echo "missing $x"; exit 2; }; done
W=$(mktemp -d /tmp/velmorin-live-bench.XXXXXX)
trap 'kill $sp 2>/dev/null; wait 2>/dev/null; rm -rf "$W"' EXIT
head -c $((MIB * 1048576)) /dev/urandom >"$W/data.bin"
PORT=$((20000 + RANDOM % 20000))
"$SERVER" --listen 127.0.0.1 --port $PORT --data "$W/store" --max-size 64GiB --quota 256GiB \
  --upload-limit 0 --download-limit 0 >"$W/server.log" 2>&1 &
sp=$!
URL=http://127.0.0.1:$PORT
for i in $(seq 1 200); do curl -s -o /dev/null "$URL/upload" && break; sleep 0.05; done
now() { date +%s%N; }
one() {  # $1 = live|sequential; prints milliseconds from start to saved file
  rm -f "$W/out.bin" "$W/code.txt"
  local t0 t1 code sndp
  t0=$(now)
  if [ "$1" = live ]; then
    "$CLI" --server "$URL" send "$W/data.bin" >"$W/code.txt" 2>/dev/null &
    sndp=$!
    code=""
    while [ -z "$code" ]; do
      code=$(grep -m1 -E "^[A-Z0-9]{12}$" "$W/code.txt" 2>/dev/null || true)
      [ -n "$code" ] || sleep 0.002
    done
    "$CLI" --server "$URL" receive "$code" -o "$W/out.bin" >/dev/null 2>&1
    wait $sndp
  else
    code=$("$CLI" --server "$URL" send "$W/data.bin" 2>/dev/null)
    "$CLI" --server "$URL" receive "$code" -o "$W/out.bin" >/dev/null 2>&1
  fi
  t1=$(now)
  cmp -s "$W/data.bin" "$W/out.bin" || { echo "received file differs ($1)" >&2; exit 1; }
  echo $(((t1 - t0) / 1000000))
}
S=(); L=()
for r in $(seq 1 "$ROUNDS"); do
  s=$(one sequential); l=$(one live)
  echo "round $r: sequential ${s} ms, live ${l} ms"
  S+=("$s"); L+=("$l")
done
med() { printf "%s\n" "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
s=$(med "${S[@]}"); l=$(med "${L[@]}")
echo "median: sequential ${s} ms ($((MIB * 1048576 / 1000 / s)) MB/s), live ${l} ms ($((MIB * 1048576 / 1000 / l)) MB/s), live/sequential speed $(awk "BEGIN{printf \"%.2f\", $s/$l}")"
