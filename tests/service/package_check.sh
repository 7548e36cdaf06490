#!/usr/bin/env bash
# Installs a build tree into a fresh prefix, builds a host executable against it the CMake way
# (find_package(audio CONFIG), the target audio::audio) and the pkg-config way, and runs it.
#
#   tests/service/package_check.sh BUILD [HOST_LIB...] [-- CMAKE_ARG...]
#
# CMAKE_ARGs configure the host program's tree (a cross tree gives its toolchain). HOST_LIBs are what the
# host application's process brings along (for the instrument configuration: the bus and the queue
# service, named as the package asks: AUDIO_PLATFORM_LIBRARIES, pkg-config's platform_libs). For the
# instrument configuration the prefix must also hold nothing of the PC's stand-ins, and the installed
# library must be the very file that the tests ran.
set -euo pipefail
build=$1
shift
host_libs=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    host_libs+=("$1")
    shift
done
[ $# -eq 0 ] || shift
cmake_args=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
cmdir=$(dirname "$(find "$prefix" -name audioConfig.cmake | head -n1)")
[ -f "$cmdir/audioConfigVersion.cmake" ] || { echo "no CMake package installed"; exit 1; }
libdir=$(dirname "$(find "$prefix" -name libaudio.so.0 | head -n1)")

instrument=0
if grep -q '^AUDIO_INSTRUMENT:BOOL=ON' "$build/CMakeCache.txt"; then
    instrument=1
    stray=$(find "$prefix" \( -name 'libaudio_platform*' -o -name nlsock.h -o -name procfs_backing.h \
        -o -name 'audio-sim' -o -name audioctl -o -name '*.debug' \) -print)
    [ -z "$stray" ] || { echo "the instrument configuration installs what does not ship with it:"; echo "$stray"; exit 1; }
    # shellcheck disable=SC2016 # the variable of the .pc file, as it stands there
    grep -q '^Libs: .* -laudio ${platform_libs}$' "$(find "$prefix" -name audio.pc)" ||
        { echo "audio.pc names more than -laudio and the host's platform_libs"; exit 1; }
    # What is installed is the very file the tests ran.
    built=$(find "$build/audio" -maxdepth 1 -name 'libaudio.so.0.*' -type f ! -name '*.debug' | head -n1)
    installed=$(find "$prefix" -name "$(basename "$built")" -type f | head -n1)
    cmp "$built" "$installed" || { echo "the installed $installed is not the tested $built"; exit 1; }
fi

# A host executable that brings the service up and down: on the instrument configuration with the
# stand-ins' bus and queue service in the role of the instrument's.
mkdir -p "$work/host"
cat >"$work/host/host.cpp" <<'SRC'
#include <audio.h>
#include <cstdio>
int main()
{
    AudioBase* service = new AudioBase();
    delete service;
    std::puts("host: the service came up and went down");
    return 0;
}
SRC
# shellcheck disable=SC2016 # CMake's variables, for CMake
{
    echo 'cmake_minimum_required(VERSION 3.20)'
    echo 'project(host CXX)'
    echo 'set(CMAKE_CXX_STANDARD 17)'
    echo 'find_package(audio 0 CONFIG REQUIRED)'
    echo 'add_executable(host host.cpp)'
    echo 'target_link_libraries(host PRIVATE audio::audio)'
    echo 'file(WRITE ${CMAKE_BINARY_DIR}/emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")'
} >"$work/host/CMakeLists.txt"
args=(-S "$work/host" -B "$work/host/build" "-DCMAKE_PREFIX_PATH=$prefix" "${cmake_args[@]}")
[ $instrument -eq 0 ] || args+=("-DAUDIO_PLATFORM_LIBRARIES=$(IFS=';'; echo "${host_libs[*]}")")
if ! cmake "${args[@]}" >"$work/configure.log" 2>&1; then
    cat "$work/configure.log"
    exit 1
fi
if ! cmake --build "$work/host/build" >"$work/build.log" 2>&1; then
    cat "$work/build.log"
    exit 1
fi
echo "found with find_package(audio CONFIG) under CMAKE_PREFIX_PATH $prefix and linked a host executable"

# Run it as the host application runs: the service's library and the host's own from their directories.
emulator=()
IFS=';' read -r -a emulator <"$work/host/build/emulator" || true
search=$libdir
for lib in "${host_libs[@]}"; do search=$search:$(dirname "$lib"); done
if ! LD_LIBRARY_PATH=$search "${emulator[@]}" "$work/host/build/host" >"$work/run.log" 2>&1 ||
    ! grep -q 'came up and went down' "$work/run.log"; then
    echo "the host executable did not run:"
    cat "$work/run.log"
    exit 1
fi
echo "and ran it"

# The same host program the pkg-config way, with the tree's own compiler.
cxx=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -n1)
pcdir=$(dirname "$(find "$prefix" -name audio.pc | head -n1)")
pc=(pkg-config --cflags --libs audio)
[ $instrument -eq 0 ] || pc+=("--define-variable=platform_libs=${host_libs[*]}")
# shellcheck disable=SC2046
if ! "${cxx:-c++}" $(sed -n 's/^CMAKE_CXX_FLAGS:STRING=//p' "$build/CMakeCache.txt") -std=c++17 "$work/host/host.cpp" \
    -o "$work/host/host-pc" $(PKG_CONFIG_PATH=$pcdir PKG_CONFIG_LIBDIR=$pcdir "${pc[@]}") \
    $(sed -n 's/^CMAKE_EXE_LINKER_FLAGS:STRING=//p' "$build/CMakeCache.txt") -pthread; then
    echo "a host program does not build with pkg-config's flags"
    exit 1
fi
echo "and with pkg-config --cflags --libs audio"
