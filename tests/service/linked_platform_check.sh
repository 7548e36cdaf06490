#!/usr/bin/env bash
# The instrument configuration linked against bus and queue libraries that the user names
# (AUDIO_PLATFORM_LIBS): a tree of its own builds libaudio.so.0 so, which then records the library as
# needed and passes the interface check.
#
#   tests/service/linked_platform_check.sh SOURCE TOOLCHAIN_FILE PLATFORM_LIB BASELINE
#
# Here the stand-ins' libaudio_platform.so plays the instrument's libraries.
set -euo pipefail
source=$1
toolchain=$2
platform=$3
baseline=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

args=(-S "$source" -B "$work" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAUDIO_INSTRUMENT=ON -DAUDIO_BUILD_TESTS=OFF
    "-DAUDIO_PLATFORM_LIBS=$platform")
[ -z "$toolchain" ] || args+=("-DCMAKE_TOOLCHAIN_FILE=$toolchain")
cmake "${args[@]}" >"$work.configure.log" 2>&1 || { cat "$work.configure.log"; rm -f "$work.configure.log"; exit 1; }
rm -f "$work.configure.log"
if ! cmake --build "$work" --target audio >"$work/build.log" 2>&1; then
    cat "$work/build.log"
    exit 1
fi
lib=$(find "$work/audio" -maxdepth 1 -name 'libaudio.so.0.*' -type f | head -n1)
needed=$(basename "$platform")
readelf -d "$lib" | grep -q "NEEDED.*\[$needed\]" || { echo "$lib does not record $needed as needed"; exit 1; }
"$source/scripts/check-interface.sh" "$lib" "$baseline"
echo "linked against $platform"
