#!/usr/bin/env bash
# Every script a person runs takes --help: it prints the script's usage on standard output, exits 0 and
# does nothing else. The programs the scripts drive (cmake, apt-get, the compilers, ...) are replaced by
# stand-ins that note each call, and the scripts run in an empty directory: a call, or a file made
# there, is a script that went on after --help.
set -euo pipefail
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)
here=$(mktemp -d)
trap 'rm -rf "$here"' EXIT
mkdir "$here/bin" "$here/cwd"
for tool in cmake ctest cpack apt-get sudo make ninja clang-14 clang++-14 valgrind sox file \
    powerpc-linux-gnu-g++ qemu-ppc; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$here/calls" >"$here/bin/$tool"
    chmod +x "$here/bin/$tool"
done

fail=0
for script in demo.sh build-instrument.sh setup.sh test-all.sh bench.sh fuzz.sh; do
    for option in --help -h; do
        rm -f "$here/calls"
        status=0
        (cd "$here/cwd" && PATH="$here/bin:$PATH" AUDIO_SIM=/nonexistent "$scripts/$script" "$option" \
            >"$here/out" 2>"$here/err") || status=$?
        what="$script $option"
        [ $status -eq 0 ] || { echo "$what exits $status"; fail=1; }
        grep -qi "^usage: scripts/$script" "$here/out" || { echo "$what prints no usage line"; fail=1; }
        [ ! -s "$here/err" ] || { echo "$what writes to standard error:"; cat "$here/err"; fail=1; }
        if [ -e "$here/calls" ]; then
            echo "$what went on after the usage:"
            sed 's/^/    /' "$here/calls"
            fail=1
        fi
        if [ -n "$(ls -A "$here/cwd")" ]; then
            echo "$what made files: $(ls -A "$here/cwd")"
            rm -rf "${here:?}/cwd" && mkdir "$here/cwd"
            fail=1
        fi
    done
done
[ $fail -eq 0 ] && echo "every script prints its usage for --help and -h, and does nothing else"
exit $fail
