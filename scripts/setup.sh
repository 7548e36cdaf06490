#!/usr/bin/env bash
# Sets up a fresh machine: installs the packages the project needs and builds the native tree
# (build/native), tools included.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAUDIO_WERROR=ON >/dev/null
cmake --build "$root/build/native" -j"$(nproc)"
