#!/usr/bin/env bash
# Builds the .deb from BUILD_DIR (whose velmorin, velmorin-cli and
# velmorin-server are built), checks its control fields and contents with
# dpkg-deb, installs it on this machine with apt, runs the installed programs
# (a send and receive with the installed client through the installed server
# on loopback, and the desktop program's window under Xvfb), then removes the
# package again and checks that its files are gone. Needs root; leaves the
# machine as it found it, also on failure.
#
#   tests/packaging/test_deb.sh BUILD_DIR
#
# VELMORIN_DEB_SCREENSHOT=FILE.png saves a picture of the window as well.
set -euo pipefail

build=$(realpath "${1:?usage: test_deb.sh BUILD_DIR}")
work=$(mktemp -d "${TMPDIR:-/tmp}/velmorin-deb.XXXXXX")
pids=()
installed=0
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ "$installed" = 1 ]; then
    apt-get -o DPkg::Lock::Timeout=300 remove -y -q velmorin >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $what"
  else
    failed=$((failed + 1))
    echo "FAILED: $what"
  fi
}
contains() { grep -qF -- "$2" <<<"$1"; }
# has_dependency DEPENDS PACKAGE: PACKAGE is named in the Depends field.
has_dependency() { sed 's/ ([^)]*)//g; s/, */\n/g' <<<"$1" | grep -qxF -- "$2"; }

if dpkg-query -W -f='${Status}' velmorin 2>/dev/null | grep -q 'install ok installed'; then
  echo "velmorin is installed already: remove it first (apt-get remove velmorin)" >&2
  exit 1
fi

# --- build
rm -f "$build"/packages/velmorin_*.deb
cpack --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  exit 1
}
debs=("$build"/packages/velmorin_*_"$(dpkg --print-architecture)".deb)
[ "${#debs[@]}" = 1 ] && [ -f "${debs[0]}" ] || {
  echo "no single velmorin_*.deb in $build/packages" >&2
  exit 1
}
deb=${debs[0]}
version=$(sed -n 's/^project(velmorin VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")

# --- control fields
field() { dpkg-deb -f "$deb" "$1"; }
check "package name and file name" test "$(field Package)" = velmorin -a "$(basename "$deb")" = \
  "velmorin_${version}_$(dpkg --print-architecture).deb"
check "version $version" test "$(field Version)" = "$version"
check "maintainer and section" test -n "$(field Maintainer)" -a "$(field Section)" = net
depends=$(field Depends)
for lib in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libssl3 libmicrohttpd12 \
  libgnutls30 zlib1g; do
  check "depends on $lib (from the programs' libraries)" has_dependency "$depends" "$lib"
done

# --- contents
contents=$(dpkg-deb -c "$deb" | awk '{print $2, $NF}')
for path in /usr/bin/velmorin /usr/bin/velmorin-cli /usr/bin/velmorin-server \
  /usr/share/applications/org.velmorin.Velmorin.desktop; do
  check "contains $path" contains "$contents" "root/root .$path"
done
for size in 16 24 32 48 64 256 512; do
  check "contains the ${size}x$size icon" contains "$contents" \
    "./usr/share/icons/hicolor/${size}x$size/apps/org.velmorin.Velmorin.png"
done
check "everything under /usr, owned by root" \
  test -z "$(awk '$2 !~ /^\.\/usr\// || $1 != "root/root"' <<<"$contents")"
dpkg-deb -x "$deb" "$work/unpacked"
for size in 16 24 32 48 64 256 512; do
  icon=$work/unpacked/usr/share/icons/hicolor/${size}x$size/apps/org.velmorin.Velmorin.png
  check "the ${size}x$size icon is a ${size}x$size PNG" \
    test "$(identify -format '%m %wx%h' "$icon" 2>/dev/null)" = "PNG ${size}x$size"
done
check "programs are stripped" test -z "$(file "$work"/unpacked/usr/bin/* | grep -v ', stripped')"
if command -v desktop-file-validate >/dev/null; then
  check "the menu entry is valid" \
    desktop-file-validate "$work/unpacked/usr/share/applications/org.velmorin.Velmorin.desktop"
fi

# --- install with apt, as a user would
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -q "$deb" \
  >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log"
  exit 1
}
installed=1
check "installed" test "$(dpkg-query -W -f='${Status}' velmorin)" = "install ok installed"
check "the programs are on PATH" test "$(command -v velmorin velmorin-cli velmorin-server | tr '\n' ' ')" = \
  "/usr/bin/velmorin /usr/bin/velmorin-cli /usr/bin/velmorin-server "

# The installed client sends a file through the installed server and receives it.
check "velmorin-cli --help" contains "$(velmorin-cli --help 2>&1)" "velmorin-cli [--server URL] send PATH"
mkdir "$work/data" "$work/received"
velmorin-server --listen 127.0.0.1 --port 0 --data "$work/data" 2>"$work/server.log" &
pids+=($!)
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on [^ ]*:\([0-9][0-9]*\) .*/\1/p' "$work/server.log" | head -n1)
  [ -n "$port" ] && break
  sleep 0.1
done
check "velmorin-server starts and listens" test -n "$port"
head -c 300000 /dev/urandom >"$work/payload.bin"
code=$(velmorin-cli --server "http://127.0.0.1:$port" send "$work/payload.bin" 2>"$work/send.log") || true
check "velmorin-cli send through velmorin-server" test -n "$code"
velmorin-cli --server "http://127.0.0.1:$port" receive "$code" -o "$work/received" \
  >/dev/null 2>"$work/receive.log" || true
check "velmorin-cli receive gives the file back byte for byte" \
  cmp -s "$work/payload.bin" "$work/received/payload.bin"

# The desktop program opens its window, on an X server of its own.
wait_for_display() {
  local _
  for _ in $(seq 100); do
    [ -s "$work/display" ] && return 0
    sleep 0.1
  done
  return 1
}
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
if wait_for_display; then
  export DISPLAY=:$(tr -d '\n' <"$work/display")
  HOME=$work velmorin >"$work/gui.log" 2>&1 &
  gui=$!
  pids+=("$gui")
  # Asked again until it answers or the program ends: a single
  # `search --sync` once came back at once with no window and no error
  # logged by the program, while the next run found it.
  window=""
  for _ in $(seq 120); do
    window=$(xdotool search --onlyvisible --name '^Velmorin$' 2>/dev/null | head -n1) || true
    [ -n "$window" ] && break
    kill -0 "$gui" 2>/dev/null || break
    sleep 0.5
  done
  check "the installed desktop program opens its window \"Velmorin\"" test -n "$window"
  [ -n "$window" ] || cat "$work/gui.log"
  if [ -n "$window" ]; then
    # The embedded page has drawn: an empty window is one colour, the page
    # (text, logo, buttons) hundreds.
    colours=0
    for _ in $(seq 60); do
      colours=$(import -window "$window" png:- 2>/dev/null | convert png:- -format %k info: 2>/dev/null) ||
        colours=0
      [ "${colours:-0}" -gt 100 ] && break
      sleep 0.5
    done
    check "the window shows the page ($colours colours)" test "${colours:-0}" -gt 100
    if [ -n "${VELMORIN_DEB_SCREENSHOT:-}" ]; then
      import -window "$window" "$VELMORIN_DEB_SCREENSHOT" || true
    fi
  fi
  # Stopped before the package is removed.
  kill "$gui" 2>/dev/null || true
  wait "$gui" 2>/dev/null || true
else
  check "Xvfb starts" false
  cat "$work/xvfb.log"
fi

# --- remove
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 remove -y -q velmorin \
  >"$work/apt.log" 2>&1 || cat "$work/apt.log"
installed=0
check "removed" test -z "$(dpkg-query -W -f='${Status}' velmorin 2>/dev/null | grep 'install ok')"
left=""
for path in /usr/bin/velmorin /usr/bin/velmorin-cli /usr/bin/velmorin-server \
  /usr/share/applications/org.velmorin.Velmorin.desktop \
  /usr/share/icons/hicolor/48x48/apps/org.velmorin.Velmorin.png; do
  [ -e "$path" ] && left+=" $path"
done
check "no file left after removal" test -z "$left"

echo "deb: $passed passed, $failed failed"
[ "$failed" = 0 ]
