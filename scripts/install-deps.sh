#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the tools need; only what is missing.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive

packages=(
    cmake g++ pkg-config
    libgtest-dev libgmock-dev googletest # googletest: sources for the cross build
    g++-powerpc-linux-gnu qemu-user
    clang-14 libclang-rt-14-dev # the fuzz targets (scripts/fuzz.sh)
    clang-format shellcheck # the checks of scripts/test-all.sh: the C++ layout and the shell scripts
    libsndfile1-dev libcli11-dev sox libbenchmark-dev libedit-dev
    libcairo2-dev man-db bash-completion # the tools' pictures, manual pages and completion
    nlohmann-json3-dev graphviz # the tools: the state document and the routing picture
    libcpp-httplib-dev # audio-panel's HTTP server
    chromium chromium-driver python3-selenium # audio-panel's browser tests (CTest label browser)
    valgrind python3 # the benchmarks (scripts/bench.sh): instruction counts and the table
    abigail-tools # the interface check of libaudio.so.0 (scripts/check-interface.sh): abidw, abidiff
    file # scripts/build-instrument.sh says what it built
    # the old PowerPC runtime (scripts/fetch-old-runtime.sh): apt-get download, unpacked with dpkg-deb,
    # its signatures checked against Debian's archive keyring
    apt dpkg debian-archive-keyring util-linux
)

missing=()
for pkg in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$pkg")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    [ "$(id -u)" = 0 ] || { echo "install-deps: run as root (or with sudo) to install ${missing[*]}" >&2; exit 1; }
    echo "install-deps: installing ${missing[*]}"
    apt-get update
    apt-get install -y "${missing[@]}"
fi

