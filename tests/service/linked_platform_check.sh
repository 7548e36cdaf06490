#!/usr/bin/env bash
# The instrument configuration linked against bus and queue libraries that the user names
# (AUDIO_PLATFORM_LIBS, given as a path as the README shows): a tree of its own builds libaudio.so.0 so,
# which then records the library as needed by its name, has no RPATH, passes the interface check, is
# installed unchanged (the tested file is the shipped one), and whose exported CMake targets name no
# directory of this machine.
#
#   tests/service/linked_platform_check.sh SOURCE PLATFORM_LIB BASELINE [CMAKE_ARG...]
#
# Here the stand-ins' libaudio_platform.so plays the instrument's libraries.
set -euo pipefail
source=$1
platform=$2
baseline=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

args=(-S "$source" -B "$work/tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAUDIO_INSTRUMENT=ON -DAUDIO_BUILD_TESTS=OFF
    "-DAUDIO_PLATFORM_LIBS=$platform" "$@")
cmake "${args[@]}" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
if ! cmake --build "$work/tree" --target audio >"$work/build.log" 2>&1; then
    cat "$work/build.log"
    exit 1
fi
lib=$(find "$work/tree/audio" -maxdepth 1 -name 'libaudio.so.0.*' -type f ! -name '*.debug' | head -n1)
needed=$(readelf -d "$platform" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
needed=${needed:-$(basename "$platform")}
readelf -d "$lib" | grep -q "NEEDED.*\[$needed\]" || { echo "$lib does not record $needed as needed"; exit 1; }
"$source/scripts/check-interface.sh" --needed "$needed" "$lib" "$baseline"

DESTDIR=$work/staging cmake --install "$work/tree" >/dev/null
installed=$work/staging/usr/local/lib/$(basename "$lib")
[ -f "$installed" ] || installed=$(find "$work/staging" -name "$(basename "$lib")" -type f | head -n1)
cmp "$lib" "$installed" || { echo "the installed $installed is not the tested $lib"; exit 1; }
platform_dir=$(dirname "$(readlink -f "$platform")")
if grep -rlF "$platform_dir" "$work/staging"; then
    echo "the installed files name $platform_dir, a directory of this machine"
    exit 1
fi
echo "linked against $platform by its name $needed, installed as tested"
