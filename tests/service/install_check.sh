#!/usr/bin/env bash
# Installs the build tree into a fresh prefix and builds a host program against it with pkg-config:
# the library, its SONAME, the headers and the pkg-config file are all a host application needs.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(find "$prefix" -name 'libaudio.so.0' | head -n1)
[ -n "$lib" ] || { echo "libaudio.so.0 not installed"; exit 1; }
readelf -d "$lib" | grep -q 'SONAME.*\[libaudio.so.0\]' || { echo "wrong SONAME"; exit 1; }
pcdir=$(dirname "$(find "$prefix" -name audio.pc | head -n1)")

cat >"$prefix/host.cpp" <<'SRC'
#include <audio.h>
int main() { AudioBase* service = new AudioBase(); delete service; return 0; }
SRC
# shellcheck disable=SC2046
g++ -std=c++17 "$prefix/host.cpp" -o "$prefix/host" $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs audio) -pthread
echo "installed and linked against $lib"
