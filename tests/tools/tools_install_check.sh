#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, as scripts/setup.sh does, and uses the tools as a person
# would afterwards: called by name from the PATH, with their manual pages and bash completion.
set -euo pipefail
build=$1
version=$2 # the project's version, as CMake names it
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
export PATH="$prefix/bin:/usr/bin:/bin"
cd "$prefix" # nothing of the build tree is at hand
for tool in audio-sim audioctl; do
    [ "$(command -v "$tool")" = "$prefix/bin/$tool" ] || { echo "$tool is not on the PATH"; exit 1; }
    "$tool" --help | grep -q Usage || { echo "$tool does not run from the prefix"; exit 1; }
    said=$("$tool" --version) || { echo "$tool --version fails"; exit 1; }
    [ "$said" = "$tool $version" ] || { echo "$tool --version says '$said', not '$tool $version'"; exit 1; }
    page=$(MANPATH="$prefix/share/man" man -w "$tool") || { echo "no manual page of $tool"; exit 1; }
    MANPATH="$prefix/share/man" MANPAGER=cat man "$tool" 2>/dev/null | grep -q "EXIT STATUS" ||
        { echo "the manual page $page does not read"; exit 1; }
    completion="$prefix/share/bash-completion/completions/$tool"
    bash -n "$completion" || { echo "$completion is no bash"; exit 1; }
    grep -q "^complete -F .* $tool\$" "$completion" || { echo "$completion completes nothing for $tool"; exit 1; }
done
echo "audio-sim and audioctl installed in $prefix/bin with their manual pages and completion"
