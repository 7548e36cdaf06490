#!/usr/bin/env bash
# Fetches the oldest PowerPC runtime that Debian still provides (Debian 11 "bullseye": glibc 2.31, GCC 10's
# libstdc++ and libgcc, the 5.10 kernel headers) and unpacks it into a directory of its own, the sysroot
# that libaudio.so.0 is linked against so that it runs on older controllers:
#
#   scripts/fetch-old-runtime.sh DIR
#
# DIR/usr/powerpc-linux-gnu is then the target's root (lib/, include/, include/c++/10) and
# DIR/usr/lib/gcc-cross/powerpc-linux-gnu/10 GCC's runtime objects. A DIR already filled with the same
# versions is left as it is; several builds may call this at once.
#
# The packages come with `apt-get download` under an apt configuration of its own inside DIR (its own
# sources list, state and cache): the machine's apt sources are read, for the mirror's address, and never
# changed. Their signatures are checked against the machine's Debian archive keyring, and each file
# against the signed index. $AUDIO_OLD_RUNTIME_MIRROR names another Debian mirror.
#
# Exits non-zero, naming the package, when one cannot be fetched; the build then stops (it never goes on
# against another runtime by itself).
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1
suite=bullseye
# Fixed versions: the same bytes from every fetch, so the same library from every build.
packages=(
    libc6-powerpc-cross=2.31-9cross4
    libc6-dev-powerpc-cross=2.31-9cross4
    linux-libc-dev-powerpc-cross=5.10.13-1cross4
    libgcc-s1-powerpc-cross=10.2.1-6cross1
    libgcc-10-dev-powerpc-cross=10.2.1-6cross1
    libstdc++6-powerpc-cross=10.2.1-6cross1
    libstdc++-10-dev-powerpc-cross=10.2.1-6cross1
)
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
switch="-DAUDIO_OLD_RUNTIME=OFF"

fail() {
    echo "fetch-old-runtime: $*" >&2
    echo "fetch-old-runtime: to build against the cross compiler's own (current) runtime instead, configure with $switch" >&2
    echo "fetch-old-runtime: (the library then needs that runtime's newer glibc and libstdc++ on the controller)" >&2
    exit 1
}

# The first Debian archive among the machine's own apt sources (deb822 .sources files or sources.list),
# not its security archive.
machine_mirror() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk 'BEGIN { RS = ""; FS = "\n" }
            {
                uris = ""; suites = ""; types = ""
                for (i = 1; i <= NF; i++) {
                    if ($i ~ /^URIs:/) { uris = $i; sub(/^URIs:[ \t]*/, "", uris) }
                    if ($i ~ /^Suites:/) { suites = $i }
                    if ($i ~ /^Types:/) { types = $i }
                }
                if (types ~ /[ \t]deb([ \t]|$)/ && suites !~ /-security/ && uris != "") {
                    split(uris, u, /[ \t]+/); print u[1]; exit
                }
            }' "$f"
    done
    if [ -f /etc/apt/sources.list ]; then
        sed -n 's/^deb[ \t]\+\(\[[^]]*\][ \t]\+\)\?\([^ \t]\+\)[ \t]\+[a-z]\+\([ \t].*\)\?$/\2/p' /etc/apt/sources.list |
            grep -v security || true
    fi
}

stamp=$dir/fetched
wanted=$(printf '%s\n' "$suite" "${packages[@]}")
mkdir -p "$dir"
exec 9>"$dir/.lock"
flock 9
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
    exit 0
fi

mirror=${AUDIO_OLD_RUNTIME_MIRROR:-$(machine_mirror | head -n 1)}
[ -n "$mirror" ] || fail "no Debian mirror among the machine's apt sources (/etc/apt/sources.list.d/*.sources, /etc/apt/sources.list) to fetch ${packages[0]} from"
for tool in apt-get dpkg-deb; do
    command -v "$tool" >/dev/null || fail "$tool not found: cannot fetch ${packages[0]}"
done
[ -f "$keyring" ] || fail "$keyring not found (package debian-archive-keyring): cannot check ${packages[0]}"

apt=$dir/apt
rm -rf "$apt" "${dir:?}/usr" "$stamp"
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/preferences.d" "$apt/sources.list.d" "$apt/debs"
: >"$apt/status"
echo "deb [signed-by=$keyring] $mirror $suite main" >"$apt/sources.list"
arch=$(dpkg --print-architecture)
apt_options=(
    -o "Dir::Etc::SourceList=$apt/sources.list"
    -o "Dir::Etc::SourceParts=$apt/sources.list.d"
    -o "Dir::Etc::PreferencesParts=$apt/preferences.d"
    -o "Dir::Etc::Preferences=$apt/preferences"
    -o "Dir::State=$apt"
    -o "Dir::State::Lists=$apt/lists"
    -o "Dir::State::status=$apt/status"
    -o "Dir::Cache=$apt/cache"
    -o "APT::Architecture=$arch"
    -o "APT::Architectures=$arch"
    -o "APT::Sandbox::User=root"
    -o "Debug::NoLocking=true"
)
if ! apt-get "${apt_options[@]}" -q update >"$apt/update.log" 2>&1 ||
    grep -q '^\(W\|E\): ' "$apt/update.log"; then
    sed 's/^/    /' "$apt/update.log" >&2
    fail "cannot fetch ${packages[0]} (nor the rest of $suite's PowerPC runtime): the index of $suite at $mirror cannot be read"
fi
for pkg in "${packages[@]}"; do
    if ! (cd "$apt/debs" && apt-get "${apt_options[@]}" -q download "$pkg") >"$apt/download.log" 2>&1; then
        sed 's/^/    /' "$apt/download.log" >&2
        fail "cannot fetch $pkg ($suite) from $mirror"
    fi
done
for deb in "$apt"/debs/*.deb; do
    dpkg-deb -x "$deb" "$dir"
done
echo "$wanted" >"$stamp"
echo "fetch-old-runtime: $suite's PowerPC runtime in $dir (${packages[*]})"
