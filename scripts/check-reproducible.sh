#!/usr/bin/env bash
# Checks that what ships is reproducible: two clones of the last commit, at different paths, each built
# with scripts/build-instrument.sh, give byte-identical libraries, debug files and archives, and
# neither clone's path stands in them.
#
#   scripts/check-reproducible.sh
#
# Uncommitted changes are not part of it (it clones the commit). $AUDIO_JOBS limits the parallelism.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
one=$work/one/audio
two=$work/a/longer/path/to/the/second/clone
commit=$(git -C "$root" rev-parse HEAD)

build() {
    git clone --quiet --no-hardlinks "$root" "$1"
    git -C "$1" checkout --quiet "$commit"
    if ! "$1/scripts/build-instrument.sh" >"$1.log" 2>&1; then
        tail -n 40 "$1.log"
        echo "check-reproducible: the build in $1 failed"
        exit 1
    fi
}
build "$one"
build "$two"

status=0
files=(staging/usr/lib/libaudio.so.0.1.0 audio/libaudio.so.0.1.0.debug
    audio-0.1.0-instrument-powerpc.tar.gz audio-0.1.0-instrument-powerpc-debug.tar.gz)
for f in "${files[@]}"; do
    a=$one/build/instrument/$f
    b=$two/build/instrument/$f
    if ! cmp "$a" "$b"; then
        echo "check-reproducible: $f differs between the two clones"
        status=1
    fi
    for clone in "$one" "$two"; do
        if zcat -f "$a" "$b" | grep -qaF "$clone"; then
            echo "check-reproducible: $f names the path of a clone ($clone)"
            status=1
        fi
    done
done
[ $status -ne 0 ] || echo "check-reproducible: library, debug file and both archives are byte-identical from two clones of $commit"
exit $status
