#!/usr/bin/env bash
# Builds what ships to the instrument's controller and packs it:
#
# Usage: scripts/build-instrument.sh [STAGING_DIR]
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
#
# A staging directory named here is emptied before the install only when it is empty already or a
# staging of this script's (it holds .audio-staging); any other directory is refused, so that no file
# of anyone's is removed.
set -euo pipefail

# The comment above is the usage: --help prints it.
usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
case ${1:-} in
-h | --help)
    usage
    exit 0
    ;;
-*)
    echo "build-instrument: unknown option '$1'" >&2
    usage >&2
    exit 2
    ;;
esac
[ $# -le 1 ] || {
    usage >&2
    exit 2
}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
tree=$root/build/instrument
staging=${1:-$tree/staging}
marker=.audio-staging
if [ -d "$staging" ] && [ ! -e "$staging/$marker" ] && [ -n "$(ls -A "$staging")" ]; then
    echo "build-instrument: $staging holds files that are no staging of this script's; name an empty or new directory" >&2
    exit 1
fi

cmake --preset instrument -DAUDIO_PLATFORM_LIBS="${AUDIO_PLATFORM_LIBS:-}"
cmake --build --preset instrument --parallel "$(nproc)"
rm -rf "$staging"
DESTDIR=$staging cmake --install "$tree"
touch "$staging/$marker"
(cd "$tree" && cpack -G TGZ)
file -L "$staging"/usr/lib/libaudio.so.0
echo "staged in $staging"
ls "$tree"/audio-*.tar.gz
