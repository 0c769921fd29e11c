#!/usr/bin/env bash
# Loopback benchmark of velmorin-server against nginx moving the same bytes.
#
# For 1 MiB and 256 MiB containers: uploads then downloads, N at a time,
# against velmorin-server (chunked multipart POST /upload, consuming GET
# /download) and against nginx (chunked PUT through its DAV module with
# client_max_body_size 0, static GET). Both servers get the same transfers
# in every round; which one goes first alternates from round to round. Each
# round moves 256 MiB per server and phase for 1 MiB containers and N
# containers for 256 MiB. Prints the best throughput of each, the ratio, and
# the servers' peak resident memory after each size.
#
# Usage: bench/server_bench.sh [SERVER_BINARY] [N] [ROUNDS]
# VELMORIN_BENCH_SIZES="1 256" picks the container sizes (MiB).
# VELMORIN_BENCH_DIR picks the folder under which both servers keep their
# files (default /tmp). A memory file system there (e.g. /dev/shm) makes
# fsync free and so measures the servers' own work without the disk.
# Needs curl and nginx (with the DAV module, e.g. Debian's nginx-light), which
# is not part of the project's set-up: install it by hand for a measurement.
set -euo pipefail
cd "$(dirname "$0")/.."

server_bin=${1:-}
if [ -z "$server_bin" ]; then
  for candidate in build/bench/server/velmorin-server build/default/server/velmorin-server; do
    [ -x "$candidate" ] && server_bin=$candidate && break
  done
fi
[ -x "${server_bin:-}" ] || { echo "velmorin-server not built (give its path)"; exit 1; }
command -v nginx >/dev/null || { echo "nginx is not installed (apt-get install nginx-light)"; exit 1; }
parallel=${2:-4}
rounds=${3:-3}

work=$(mktemp -d "${VELMORIN_BENCH_DIR:-/tmp}/velmorin-bench.XXXXXX")
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# --- velmorin-server ---------------------------------------------------------
mkdir -p "$work/vdata"
"$server_bin" --listen 127.0.0.1 --port 0 --data "$work/vdata" --max-size 4GiB --quota 0 \
  --upload-limit 0 --download-limit 0 --miss-limit 0 --per-address-connections 64 \
  ${VELMORIN_BENCH_SERVER_FLAGS:-} 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/server.log" && break; sleep 0.05; done
vport=$(sed -n 's/.*listening on http:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$work/server.log")

# --- nginx -------------------------------------------------------------------
nport=$(free_port)
mkdir -p "$work/nginx/root/put" "$work/nginx/tmp" "$work/nginx/logs"
# nginx's workers run as an unprivileged user.
chmod 755 "$work" "$work/nginx" "$work/nginx/root"
chmod 777 "$work/nginx/root/put" "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx/tmp;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:$nport;
    root $work/nginx/root;
    location /put/ { dav_methods PUT; create_full_put_path on; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nport/" && break; sleep 0.05; done

peak_kib() {  # peak resident memory of a process and its children, KiB
  local total=0 pid
  for pid in "$@" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '/VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

now() { date +%s.%N; }

# One curl process moves COUNT transfers, PARALLEL at a time; every answer
# must have the expected status. Prints the seconds taken.
# Usage: transfers EXPECTED_STATUS COUNT -- per-transfer arguments with {i}
# (the transfer's number, three digits)
transfers() {
  local want=$1 count=$2 i pi arg args=() start end codes
  shift 3
  for i in $(seq "$count"); do
    [ "$i" -gt 1 ] && args+=(--next)
    args+=(-s -o /dev/null -w '%{http_code}\n')
    printf -v pi '%03d' "$i"
    for arg in "$@"; do args+=("${arg//\{i\}/$pi}"); done
  done
  start=$(now)
  codes=$(curl -s -Z --parallel-max "$parallel" "${args[@]}" 2>/dev/null)
  end=$(now)
  if [ "$(grep -c "^$want\$" <<<"$codes")" != "$count" ]; then
    echo "unexpected answers: $(sort <<<"$codes" | uniq -c | tr '\n' ' ')" >&2
    exit 1
  fi
  python3 -c "print($end - $start)"
}

best() { python3 -c "print(max($1, $2 / 1048576 / $3))"; }

printf '%-9s %-9s %12s %12s %7s\n' size phase "velmorin" "nginx" ratio
printf '%-9s %-9s %12s %12s %7s\n' "" "" "MiB/s" "MiB/s" ""
for size_mib in ${VELMORIN_BENCH_SIZES:-1 256}; do
  file="$work/container-$size_mib"
  head -c "$((size_mib * 1048576))" /dev/urandom >"$file"
  count=$(( size_mib < 256 ? (256 + size_mib - 1) / size_mib : parallel ))
  bytes=$((size_mib * 1048576 * count))
  best_vu=0 best_nu=0 best_vd=0 best_nd=0
  for round in $(seq "$rounds"); do
    prefix=$(printf '%08x' "$((size_mib * 1000 + round))")
    token="${prefix}00000000000000000000000000000000000000000000000000000{i}"
    vurl="http://127.0.0.1:$vport"
    nurl="http://127.0.0.1:$nport/put/$round"
    for server in $( ((round % 2)) && echo "v n" || echo "n v"); do
      if [ "$server" = v ]; then
        t=$(transfers 200 "$count" -- -H 'Transfer-Encoding: chunked' -F "token=$token" \
          -F "myFile=@$file;filename=encrypted.bin;type=application/octet-stream" "$vurl/upload")
        best_vu=$(best "$best_vu" "$bytes" "$t")
      else
        t=$(transfers 201 "$count" -- -H 'Transfer-Encoding: chunked' -T "$file" "$nurl-{i}")
        best_nu=$(best "$best_nu" "$bytes" "$t")
      fi
    done
    for server in $( ((round % 2)) && echo "v n" || echo "n v"); do
      if [ "$server" = v ]; then
        # velmorin-server deletes each transfer once it has been sent.
        t=$(transfers 200 "$count" -- "$vurl/download?token=$token")
        best_vd=$(best "$best_vd" "$bytes" "$t")
      else
        t=$(transfers 200 "$count" -- "$nurl-{i}")
        best_nd=$(best "$best_nd" "$bytes" "$t")
      fi
    done
    rm -f "$work/nginx/root/put/"*
  done
  for phase in upload download; do
    if [ $phase = upload ]; then v=$best_vu; n=$best_nu; else v=$best_vd; n=$best_nd; fi
    printf '%-9s %-9s %12.0f %12.0f %7.2f\n' "${size_mib}MiB" "$phase" "$v" "$n" \
      "$(python3 -c "print($v / $n)")"
  done
  printf '%-9s %-9s %8s KiB %8s KiB\n' "${size_mib}MiB" "peak RSS" "$(peak_kib "$server_pid")" \
    "$(peak_kib "$nginx_pid")"
  rm -f "$file"
done
echo "($parallel at a time; per round and phase 256 MiB in 1 MiB containers, $parallel x 256 MiB;" \
  "best of $rounds rounds, loopback, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg);" \
  "files on $( (findmnt -no FSTYPE -T "$work" 2>/dev/null || stat -f -c %T "$work") | head -1); velmorin-server fsyncs every upload, nginx does not)"
