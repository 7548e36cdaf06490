#!/usr/bin/env bash
# Sets up a fresh machine: installs the packages the project needs, builds the native tree
# (build/native), tools included, and installs audio-sim, audioctl and audio-panel with their manual
# pages and bash completion into a prefix (default ~/.local; $AUDIO_PREFIX names another), so that they
# are callable by name.
#
# Usage: scripts/setup.sh      (no arguments; $AUDIO_PREFIX names the prefix)
set -euo pipefail

# The comment above is the usage: --help prints it.
usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
case ${1:-} in
"") ;;
-h | --help)
    usage
    exit 0
    ;;
*)
    echo "setup: unknown argument '$1'" >&2
    usage >&2
    exit 2
    ;;
esac

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix=${AUDIO_PREFIX:-$HOME/.local}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAUDIO_WERROR=ON >/dev/null
cmake --build "$root/build/native" -j"$(nproc)"
cmake --install "$root/build/native" --prefix "$prefix" >/dev/null
echo "setup: audio-sim, audioctl and audio-panel installed in $prefix/bin (man audioctl, man audio-sim, man audio-panel)"
case ":$PATH:" in
    *":$prefix/bin:"*) ;;
    *) echo "setup: $prefix/bin is not on your PATH; add it, e.g.: export PATH=\"$prefix/bin:\$PATH\"" ;;
esac
