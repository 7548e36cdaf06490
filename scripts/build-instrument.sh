#!/usr/bin/env bash
# Builds what ships to the instrument's controller and packs it:
#
# Usage: scripts/build-instrument.sh [STAGING_DIR] [CMAKE_ARGUMENT...]
#
# libaudio.so.0 for 32-bit big-endian PowerPC in the instrument configuration (CMake preset
# "instrument", tree build/instrument), linked against the old PowerPC runtime (fetched into the tree),
# stripped, its debug file kept beside it; installed into the staging directory (default
# build/instrument/staging: lib/, include/audio/, the pkg-config file and the CMake package, under the
# prefix /usr), and packed into build/instrument/audio-<version>-instrument-powerpc.tar.gz, the debug
# file into build/instrument/audio-<version>-instrument-powerpc-debug.tar.gz.
#
# Every argument after the staging directory (or every argument, when the first starts with '-') is
# passed on to CMake's configuration, e.g.:
#   -DAUDIO_OLD_RUNTIME=OFF                  link against the cross compiler's own, current runtime
#   -DAUDIO_PPC_TOOLCHAIN_PREFIX=/opt/sdk/bin/powerpc-vendor-linux-gnu- -DCMAKE_SYSROOT=/opt/sdk/sysroot
#                                            a vendor's toolchain and sysroot
#   -DAUDIO_PLATFORM_LIBS="/path/libdispatcher.so;/path/libmsgq.so"
#                                            the instrument's bus and queue libraries, recorded as needed
# ($AUDIO_PLATFORM_LIBS is taken too.) Like any CMake setting they stay in the tree until changed. Without
# platform libraries their symbols stay undefined and the host application's process provides them.
#
# Reproducible: the same commit gives the same library and archives from any checkout, on any day
# ($SOURCE_DATE_EPOCH is the last commit's time unless it is set).
#
# It is the tree of the test way "instrument" (scripts/test-all.sh instrument), which runs the suites
# against this very file; this script builds the library alone.
#
# A staging directory named here (not the default) is emptied before the install only when it is empty already or a
# staging of this script's (it holds .audio-staging); any other directory is refused, so that no file
# of anyone's is removed.
set -euo pipefail

usage() {
    sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'
}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
staging=""
case ${1:-} in
-h | --help) usage; exit 0 ;;
-*) ;;
?*) staging=$1; shift ;;
esac
cd "$root"
tree=$root/build/instrument
marker=.audio-staging
named=${staging:+yes}
staging=${staging:-$tree/staging}
# The default staging lies in the build tree; one named here is a person's directory.
if [ -n "$named" ] && [ -d "$staging" ] && [ ! -e "$staging/$marker" ] && [ -n "$(ls -A "$staging")" ]; then
    echo "build-instrument: $staging holds files that are no staging of this script's; name an empty or new directory" >&2
    exit 1
fi

for tool in cmake cpack file; do
    command -v "$tool" >/dev/null || { echo "build-instrument: $tool not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || true)
    [ -n "$SOURCE_DATE_EPOCH" ] || { echo "build-instrument: not a git checkout: set SOURCE_DATE_EPOCH" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH

platform_args=()
[ -z "${AUDIO_PLATFORM_LIBS:-}" ] || platform_args=("-DAUDIO_PLATFORM_LIBS=$AUDIO_PLATFORM_LIBS")
cmake --preset instrument "${platform_args[@]}" "$@"
cmake --build --preset instrument --parallel "${AUDIO_JOBS:-$(nproc)}"
rm -rf "$staging"
DESTDIR=$staging cmake --install "$tree"
touch "$staging/$marker"
rm -f "$tree"/audio-*.tar.gz
(cd "$tree" && cpack -G TGZ >/dev/null)

lib=$(find "$staging" -name 'libaudio.so.0.*' -type f | head -n 1)
version=${lib##*/libaudio.so.}
archive=$tree/audio-$version-instrument-powerpc.tar.gz
debug_archive=$tree/audio-$version-instrument-powerpc-debug.tar.gz
for f in "$archive" "$debug_archive"; do
    [ -f "$f" ] || { echo "build-instrument: cpack made no $f" >&2; exit 1; }
done
echo "build-instrument: $(file -L "$lib" | sed "s|^$staging/||")"
echo "build-instrument: staged in $staging"
echo "build-instrument: library       $lib"
echo "build-instrument: debug file    $tree/audio/libaudio.so.$version.debug"
echo "build-instrument: archive       $archive"
echo "build-instrument: debug archive $debug_archive"
