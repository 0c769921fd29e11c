#!/usr/bin/env bash
# Sets up, builds and runs Velmorin: a local transfer server on loopback with
# a data folder of its own, and the desktop program pointed at it. Stopping
# the program stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

bin=build/default
if [ ! -x "$bin/server/velmorin-server" ] || [ ! -x "$bin/src/velmorin" ]; then
  echo "The server or the program is not built yet; the tests are: ctest --preset default"
  exit 0
fi

data="${VELMORIN_DATA:-$HOME/.local/share/velmorin-server}"
port="${VELMORIN_PORT:-8765}"
mkdir -p "$data"
"$bin/server/velmorin-server" --listen 127.0.0.1 --port "$port" --data "$data" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true' EXIT

VELMORIN_SERVER="http://127.0.0.1:$port" "$bin/src/velmorin"
