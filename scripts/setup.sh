#!/usr/bin/env bash
# Installs every Debian package Velmorin needs to build, run and test.
# Idempotent; run as root on Debian 12.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format ccache
  # libraries
  libssl-dev libcurl4-openssl-dev zlib1g-dev nlohmann-json3-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libmicrohttpd-dev libgnutls28-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev libhiredis-dev
  # tools used by tests
  python3 unzip zip curl openssl iproute2 haproxy redis-server xvfb xauth xdotool x11-utils dbus-x11 at-spi2-core
  python3-pyatspi gir1.2-atspi-2.0 python3-gi imagemagick slowhttptest
  # the object store of the scale-out tests: a one-node Ceph cluster with its S3 gateway
  ceph-mon ceph-osd ceph-common radosgw
  chromium fonts-dejavu-core fonts-noto-cjk fonts-noto-color-emoji
  # the .deb: its tests
  file desktop-file-utils
  locales
)
# Node.js with npm: Debian's nodejs + npm unless a Node.js with npm is already there.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The windows take their language from the locale, and a locale that is not
# generated falls back to English: the end-to-end tests need a German one.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE\.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' >>/etc/locale.gen
  locale-gen
fi
