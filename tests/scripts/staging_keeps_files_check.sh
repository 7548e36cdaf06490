#!/usr/bin/env bash
# scripts/build-instrument.sh empties its staging directory before it installs into it: a directory a
# person names that holds files of theirs is refused before anything is built, and the files survive.
# The programs it drives are stand-ins that note each call.
set -euo pipefail
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)
here=$(mktemp -d)
trap 'rm -rf "$here"' EXIT
mkdir "$here/bin" "$here/mine"
for tool in cmake cpack file; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$here/calls" >"$here/bin/$tool"
    chmod +x "$here/bin/$tool"
done
echo "my notes" >"$here/mine/notes.txt"

status=0
PATH="$here/bin:$PATH" SOURCE_DATE_EPOCH=1 "$scripts/build-instrument.sh" "$here/mine" >"$here/out" 2>&1 || status=$?
fail=0
[ $status -eq 1 ] || { echo "build-instrument.sh into a directory of a person's files exits $status"; cat "$here/out"; fail=1; }
[ "$(cat "$here/mine/notes.txt" 2>/dev/null)" = "my notes" ] || { echo "notes.txt is gone"; fail=1; }
[ ! -e "$here/calls" ] || { echo "it went on to build:"; cat "$here/calls"; fail=1; }
grep -q "holds files that are no staging" "$here/out" || { echo "it does not say why:"; cat "$here/out"; fail=1; }
[ $fail -eq 0 ] && echo "a staging directory of a person's files is refused and kept"
exit $fail
