#!/usr/bin/env bash
# An old runtime that cannot be fetched stops the configuration of the instrument tree, with a message
# that names the package and the switch to build against the current runtime: it never goes on by itself
# against another runtime. The mirror is a closed port on this machine.
#
#   tests/service/old_runtime_unreachable_check.sh SOURCE
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if AUDIO_OLD_RUNTIME_MIRROR=http://127.0.0.1:1/debian cmake -S "$source" -B "$work/tree" -DAUDIO_INSTRUMENT=ON \
    -DAUDIO_BUILD_TESTS=OFF "-DCMAKE_TOOLCHAIN_FILE=$source/cmake/toolchain-powerpc.cmake" >"$work/log" 2>&1; then
    cat "$work/log"
    echo "the tree was configured without its old runtime"
    exit 1
fi
for expected in 'libc6-powerpc-cross' '-DAUDIO_OLD_RUNTIME=OFF'; do
    grep -qF -- "$expected" "$work/log" || { cat "$work/log"; echo "the message does not name $expected"; exit 1; }
done
[ ! -f "$work/tree/Makefile" ] || { echo "a build system was generated all the same"; exit 1; }
echo "an unreachable mirror stops the configuration and says what to do"
