#!/usr/bin/env bash
# Builds what ships to the instrument's controller and packs it:
#
#   scripts/build-instrument.sh [staging-dir]
#
# libaudio.so.0 for 32-bit big-endian PowerPC in the instrument configuration (CMake preset
# "instrument", tree build/instrument), installed into the staging directory (default
# build/instrument/staging: lib/, include/audio/, the pkg-config file and the CMake package, under the
# prefix /usr), and packed into build/instrument/audio-<version>-instrument-powerpc.tar.gz.
#
# It is the tree of the test way "instrument" (scripts/test-all.sh instrument), which runs the suites
# against this very file; this script builds the library alone.
#
# The instrument's bus and queue libraries, if you have them, are named in $AUDIO_PLATFORM_LIBS (paths
# or -l names, separated by ';'); without them their symbols stay undefined and the host application's
# process provides them.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
tree=$root/build/instrument
staging=${1:-$tree/staging}

cmake --preset instrument -DAUDIO_PLATFORM_LIBS="${AUDIO_PLATFORM_LIBS:-}"
cmake --build --preset instrument --parallel "$(nproc)"
rm -rf "$staging"
DESTDIR=$staging cmake --install "$tree"
(cd "$tree" && cpack -G TGZ)
file -L "$staging"/usr/lib/libaudio.so.0
echo "staged in $staging"
ls "$tree"/audio-*.tar.gz
