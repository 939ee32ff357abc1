#!/usr/bin/env bash
# test-windows.sh: the Windows stage. Cross-compiles the libraries, kestrova-cli.exe and their
# tests with Debian's mingw-w64 into build-windows/, and runs the tests under Wine through
# CTest. The libraries the Windows build links are built once from their Debian source packages
# into build-windows/deps/prefix and reused; delete that folder to rebuild them.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${KESTROVA_SKIP_SETUP:-0}" != 1 ]; then bash scripts/setup.sh; fi

root="$PWD/build-windows"
deps="$root/deps"
prefix="$deps/prefix"
toolchain="$PWD/cmake/mingw-w64-x86_64.cmake"
jobs=${KESTROVA_JOBS:-$(nproc 2>/dev/null || echo 2)}
if ((jobs > 8)); then jobs=8; fi
export KESTROVA_WINDOWS_PREFIX="$prefix"
mkdir -p "$deps/src" "$prefix"

# Unpacks Debian's source of package $1 under deps/src once; prints its folder. When the newest
# version cannot be fetched (a mirror that lags behind its index), older ones are tried.
fetch_source() {
  local name=$1 dir
  dir=$(find "$deps/src" -mindepth 1 -maxdepth 1 -type d -name "$name-*" | head -n 1)
  if [ -z "$dir" ]; then
    local fetched=0
    (cd "$deps/src" && apt-get source -qq "$name" >/dev/null 2>&1) && fetched=1
    if ((!fetched)); then
      for v in $(apt-cache showsrc "$name" | awk '/^Version:/ {print $2}' | sort -urV); do
        (cd "$deps/src" && apt-get source -qq "$name=$v" >/dev/null 2>&1) && { fetched=1; break; }
      done
    fi
    ((fetched)) || { echo "test-windows: cannot fetch the source of $name" >&2; return 1; }
    dir=$(find "$deps/src" -mindepth 1 -maxdepth 1 -type d -name "$name-*" | head -n 1)
  fi
  echo "$dir"
}

# Builds and installs one library into the prefix with the Windows toolchain, only its library
# and headers. Args: package, folder of its CMakeLists.txt within the source, CMake options.
build_dependency() {
  local name=$1 sub=$2
  shift 2
  local stamp="$prefix/.built-$name"
  [ -f "$stamp" ] && return 0
  echo "== Windows dependency: $name"
  local src
  src=$(fetch_source "$name")
  cmake -S "$src/$sub" -B "$deps/build/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -Wno-dev "$@" >/dev/null
  if declare -F "fixup_$name" >/dev/null; then "fixup_$name" "$deps/build/$name"; fi
  cmake --build "$deps/build/$name" -j "$jobs" >/dev/null
  cmake --install "$deps/build/$name" >/dev/null
  touch "$stamp"
}

# Debian's security patches to expat test `#if XML_DTD == 1`, as its autotools build defines
# it; expat's CMake build defines it empty.
fixup_expat() { sed -i 's/^#define XML_DTD$/#define XML_DTD 1/' "$1/expat_config.h"; }

# One step per library, so a library the project stops using is removed with its step.
build_dependency expat expat -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF \
  -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF \
  -DEXPAT_BUILD_FUZZERS=OFF
build_dependency libzip . -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
  -DBUILD_DOC=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_OPENSSL=OFF \
  -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=OFF
build_dependency googletest . -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_build_tests=OFF \
  -Dgmock_build_tests=OFF

# A Wine prefix of its own, made once, without the Mono and Gecko installers (no window pops up).
export WINEPREFIX="$root/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== Wine prefix"
  wineboot --init >/dev/null 2>&1 || true
  wineserver --wait || true
fi

# The Linux build's tool, when there is one, is the reference the Windows CSV must equal.
native_cli=""
if [ -x build/kestrova-cli ]; then native_cli="$PWD/build/kestrova-cli"; fi

echo "== Windows build (mingw-w64)"
cmake -S . -B "$root" -G Ninja -DKESTROVA_NATIVE_CLI="$native_cli" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DKESTROVA_BUILD_APP=OFF -DKESTROVA_BUILD_BENCH=OFF \
  "-DCMAKE_CROSSCOMPILING_EMULATOR=env;LC_ALL=C.UTF-8;WINEPREFIX=$WINEPREFIX;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;wine" \
  >/dev/null
cmake --build "$root" -j "$jobs"
# One Wine server for the whole run: many tests starting at once otherwise race to start it.
wineserver -p10
ctest --test-dir "$root" --output-on-failure -j "$jobs"
