#!/usr/bin/env bash
# Installs a build tree into a fresh prefix and builds a host program against it the CMake way:
# find_package(audio CONFIG) and the target audio::audio.
#
#   tests/service/package_check.sh BUILD [TOOLCHAIN_FILE] [HOST_LIB...]
#
# A cross tree gives its toolchain file ("" for none). HOST_LIBs are what the host application's process
# brings along (for the instrument configuration: the bus and the queue service). For the instrument
# configuration the prefix must also hold nothing of the PC's stand-ins.
set -euo pipefail
build=$1
toolchain=${2:-}
shift $(($# > 1 ? 2 : 1))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
cmdir=$(dirname "$(find "$prefix" -name audioConfig.cmake | head -n1)")
[ -f "$cmdir/audioConfigVersion.cmake" ] || { echo "no CMake package installed"; exit 1; }

if grep -q '^AUDIO_INSTRUMENT:BOOL=ON' "$build/CMakeCache.txt"; then
    stray=$(find "$prefix" \( -name 'libaudio_platform*' -o -name nlsock.h -o -name procfs_backing.h \
        -o -name 'audio-sim' -o -name audioctl \) -print)
    [ -z "$stray" ] || { echo "the instrument configuration installs stand-ins:"; echo "$stray"; exit 1; }
    grep -q '^Libs: .* -laudio$' "$(find "$prefix" -name audio.pc)" || { echo "audio.pc names more than -laudio"; exit 1; }
    # What is installed is the very file the tests ran.
    built=$(find "$build/audio" -maxdepth 1 -name 'libaudio.so.0.*' -type f | head -n1)
    installed=$(find "$prefix" -name "$(basename "$built")" -type f | head -n1)
    cmp "$built" "$installed" || { echo "the installed $installed is not the tested $built"; exit 1; }
fi

mkdir -p "$work/host"
cat >"$work/host/host.cpp" <<'SRC'
#include <audio.h>
int main() { AudioBase* service = new AudioBase(); delete service; return 0; }
SRC
{
    echo 'cmake_minimum_required(VERSION 3.20)'
    echo 'project(host CXX)'
    echo 'set(CMAKE_CXX_STANDARD 17)'
    echo 'find_package(audio 0 CONFIG REQUIRED)'
    echo 'add_executable(host host.cpp)'
    echo "target_link_libraries(host PRIVATE audio::audio $*)"
} >"$work/host/CMakeLists.txt"
args=(-S "$work/host" -B "$work/host/build" "-Daudio_DIR=$cmdir")
[ -z "$toolchain" ] || args+=("-DCMAKE_TOOLCHAIN_FILE=$toolchain")
if ! cmake "${args[@]}" >"$work/configure.log" 2>&1; then
    cat "$work/configure.log"
    exit 1
fi
if ! cmake --build "$work/host/build" >"$work/build.log" 2>&1; then
    cat "$work/build.log"
    exit 1
fi
echo "found with find_package(audio CONFIG) in $cmdir and linked a host program"

# The same host program the pkg-config way, with the tree's own compiler.
cxx=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -n1)
pcdir=$(dirname "$(find "$prefix" -name audio.pc | head -n1)")
# shellcheck disable=SC2046
if ! "${cxx:-c++}" -std=c++17 "$work/host/host.cpp" -o "$work/host/host-pc" \
    $(PKG_CONFIG_PATH=$pcdir PKG_CONFIG_LIBDIR=$pcdir pkg-config --cflags --libs audio) "$@" -pthread; then
    echo "a host program does not build with pkg-config's flags"
    exit 1
fi
echo "and with pkg-config --cflags --libs audio"
