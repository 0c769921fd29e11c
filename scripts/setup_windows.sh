#!/usr/bin/env bash
# Installs what the Windows build needs on Debian 12 and builds, once, the
# libraries Debian does not package for MinGW-w64:
#   - the cross compiler (g++-mingw-w64-x86-64-posix), Wine, zlib for MinGW,
#     GoogleTest's sources (from Debian packages);
#   - libcurl as a static library with Windows' own TLS (Schannel), from
#     Debian's source package;
#   - GoogleTest and GoogleMock built with the cross compiler;
#   - nlohmann/json, header-only: Debian's headers and CMake files;
#   - cpp-httplib for the tests' loopback servers: Debian's binary package
#     splits it into a header and a Linux library, so the single header-only
#     httplib.h comes from Debian's source package (no TLS: plain HTTP only),
#     into $VELMORIN_MINGW_ROOT/cpp-httplib/<version>/include;
#   - the tools for the executables' icon and the .msi installer (ImageMagick,
#     icoutils, msitools' wixl) and, for their tests, Debian's Python with
#     pefile and PIL.
#   - the WebView2 SDK (headers and the x64 loader DLL): the NuGet package
#     Microsoft.Web.WebView2 at one pinned version, fetched with the `dotnet`
#     client into $VELMORIN_MINGW_ROOT/webview2/<version>.
# Everything built lands in $VELMORIN_MINGW_ROOT/<key> (default
# /opt/velmorin-mingw), where <key> names the versions it was built from;
# $VELMORIN_MINGW_ROOT/current points at it. A re-run with the same versions
# changes nothing. Run as root.
set -euo pipefail

root=${VELMORIN_MINGW_ROOT:-/opt/velmorin-mingw}
host=x86_64-w64-mingw32
# Raise when the way the libraries are built changes.
recipe=1

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libz-mingw-w64-dev
  wine wine64
  googletest nlohmann-json3-dev libcpp-httplib-dev
  cmake ninja-build make dpkg-dev
  # the executables' icon, the installer and their tests
  imagemagick icoutils wixl msitools python3-pefile python3-pil
  xvfb xdotool
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# C++ threads need the posix flavour of the MinGW compilers.
for tool in g++ gcc; do
  want=/usr/bin/$host-$tool-posix
  if [ "$(readlink -f /usr/bin/$host-$tool)" != "$(readlink -f $want)" ]; then
    update-alternatives --set $host-$tool $want
  fi
done

# --- The WebView2 SDK: a restore of a throwaway project pins the version.
webview2_version=1.0.3719.77
webview2_dir=$root/webview2/$webview2_version
if [ ! -f "$webview2_dir/.complete" ]; then
  command -v dotnet >/dev/null || {
    echo "setup_windows.sh: the .NET SDK's dotnet client is needed to fetch the WebView2 SDK" >&2
    exit 1
  }
  echo "== fetching the WebView2 SDK $webview2_version"
  fetch=$(mktemp -d "${TMPDIR:-/tmp}/velmorin-webview2.XXXXXX")
  framework=net$(dotnet --version | cut -d. -f1).0
  cat >"$fetch/fetch.csproj" <<EOF
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>$framework</TargetFramework></PropertyGroup>
  <ItemGroup>
    <PackageReference Include="Microsoft.Web.WebView2" Version="$webview2_version" />
  </ItemGroup>
</Project>
EOF
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 \
    dotnet restore "$fetch/fetch.csproj" --packages "$fetch/packages" >/dev/null
  package=$fetch/packages/microsoft.web.webview2/$webview2_version
  rm -rf "$webview2_dir"
  mkdir -p "$webview2_dir/include" "$webview2_dir/x64"
  cp "$package"/build/native/include/*.h "$webview2_dir/include/"
  cp "$package"/build/native/x64/WebView2Loader.dll "$webview2_dir/x64/"
  cp "$package"/LICENSE.txt "$webview2_dir/"
  rm -rf "$fetch"
  touch "$webview2_dir/.complete"
fi
ln -sfn "$webview2_version" "$root/webview2/current"

# Debian's source packages need a deb-src entry.
ensure_deb_src() {
  if ! apt-get source --print-uris curl >/dev/null 2>&1 ||
    [ -z "$(apt-get source --print-uris curl 2>/dev/null | grep -F .dsc)" ]; then
    cat >/etc/apt/sources.list.d/velmorin-deb-src.sources <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    apt-get update
  fi
}

# --- cpp-httplib's header-only form, from the source package of the version
# the Linux build uses.
httplib_version=$(dpkg-query -W -f='${source:Version}' libcpp-httplib-dev)
httplib_dir=$root/cpp-httplib/${httplib_version//[^A-Za-z0-9._+-]/_}
if [ ! -f "$httplib_dir/.complete" ]; then
  ensure_deb_src
  echo "== fetching cpp-httplib $httplib_version (source package)"
  fetch=$(mktemp -d "${TMPDIR:-/tmp}/velmorin-httplib.XXXXXX")
  (cd "$fetch" && apt-get source -q "cpp-httplib=$httplib_version" >/dev/null 2>&1 ||
    apt-get source -q cpp-httplib >/dev/null)
  header=$(find "$fetch" -maxdepth 2 -name httplib.h | head -n1)
  rm -rf "$httplib_dir"
  mkdir -p "$httplib_dir/include"
  cp "$header" "$httplib_dir/include/httplib.h"
  rm -rf "$fetch"
  touch "$httplib_dir/.complete"
fi
ln -sfn "$(basename "$httplib_dir")" "$root/cpp-httplib/current"

curl_version=$(dpkg-query -W -f='${source:Version}' libcurl4 2>/dev/null || true)
[ -n "$curl_version" ] || curl_version=$(apt-cache show --no-all-versions curl | sed -n 's/^Version: //p')
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
json_version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
gcc_version=$($host-g++-posix -dumpfullversion)
key="r${recipe}-gcc${gcc_version}-curl${curl_version}-gtest${gtest_version}-json${json_version}"
key=${key//[^A-Za-z0-9._+-]/_}
prefix=$root/$key

if [ -f "$prefix/.complete" ]; then
  ln -sfn "$key" "$root/current"
  echo "MinGW libraries up to date in $prefix"
  exit 0
fi

jobs=$(nproc)
work=$(mktemp -d "${TMPDIR:-/tmp}/velmorin-mingw.XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
mkdir -p "$prefix"/{include,lib,share/cmake}

cat >"$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $host-gcc-posix)
set(CMAKE_CXX_COMPILER $host-g++-posix)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$host $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

# --- nlohmann/json: header-only, Debian's copy serves every target.
ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"

# --- GoogleTest + GoogleMock from Debian's sources.
echo "== building GoogleTest $gtest_version for $host"
cmake -S /usr/src/googletest -B "$work/gtest" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON \
  -Dgtest_disable_pthreads=OFF >/dev/null
cmake --build "$work/gtest" -j "$jobs" >/dev/null
cmake --install "$work/gtest" >/dev/null

# --- libcurl with Schannel from Debian's source package.
ensure_deb_src
echo "== building libcurl $curl_version for $host (Schannel, static)"
(cd "$work" && apt-get source -q "curl=$curl_version" >/dev/null 2>&1 ||
  apt-get source -q curl >/dev/null)
src=$(find "$work" -maxdepth 1 -type d -name 'curl-*' | head -n1)
(
  cd "$src"
  ./configure --host=$host --prefix="$prefix" \
    CC=$host-gcc-posix AR=$host-ar RANLIB=$host-ranlib \
    CPPFLAGS="-I/usr/$host/include" LDFLAGS="-L/usr/$host/lib" \
    --disable-shared --enable-static --with-schannel --with-zlib=/usr/$host \
    --enable-http --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp \
    --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb \
    --disable-smtp --disable-gopher --disable-mqtt --disable-manual --disable-docs \
    --without-brotli --without-zstd --without-libpsl --without-libidn2 --without-nghttp2 \
    --without-nghttp3 --without-ngtcp2 --without-libssh2 --without-libssh --without-librtmp \
    --without-ca-bundle --without-ca-path >"$work/curl-configure.log" 2>&1 ||
    {
      tail -n 40 "$work/curl-configure.log"
      exit 1
    }
  make -C lib -j "$jobs" >/dev/null
  make -C lib install >/dev/null
  make -C include install >/dev/null
  make install-pkgconfigDATA install-binSCRIPTS >/dev/null
)

touch "$prefix/.complete"
ln -sfn "$key" "$root/current"
# Older builds are of no further use.
find "$root" -mindepth 1 -maxdepth 1 -type d ! -name "$key" ! -name webview2 ! -name cpp-httplib -exec rm -rf {} +
echo "MinGW libraries built into $prefix"
