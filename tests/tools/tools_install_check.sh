#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, as scripts/setup.sh does, and uses the tools as a person
# would afterwards: called by name from the PATH, with their manual pages and bash completion, the
# simulator at its default socket in the user's runtime directory and audioctl finding it there.
set -euo pipefail
build=$1
version=$2 # the project's version, as CMake names it
prefix=$(mktemp -d)
sim=""
panel=""
cleanup() {
    [ -z "$sim" ] || kill "$sim" 2>/dev/null || true
    [ -z "$panel" ] || kill "$panel" 2>/dev/null || true
    rm -rf "$prefix"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
export PATH="$prefix/bin:/usr/bin:/bin"
cd "$prefix" # nothing of the build tree is at hand
tools=(audio-sim audioctl)
panel_built=""
[ -x "$build/tools/audio-panel" ] && panel_built=yes && tools+=(audio-panel) # where cpp-httplib is
for tool in "${tools[@]}"; do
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

# What bash offers after "audioctl st": every subcommand that starts so.
offered=$(bash -c 'source /usr/share/bash-completion/bash_completion && source "$1" &&
    COMP_WORDS=(audioctl st) COMP_CWORD=1 COMP_LINE="audioctl st" COMP_POINT=11 && _audioctl &&
    printf "%s\n" "${COMPREPLY[@]}"' completion "$prefix/share/bash-completion/completions/audioctl" | sort | xargs)
[ "$offered" = "state stream" ] || { echo "audioctl st<Tab> offers '$offered', not 'state stream'"; exit 1; }

# The README's session: the simulator on the default socket, audioctl at it with no socket named.
export XDG_RUNTIME_DIR="$prefix/run"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
unset AUDIO_SIM_SOCKET
audio-sim --live --listen --quiet --tone 4:1000:0.5 >"$prefix/sim.out" 2>&1 &
sim=$!
for _ in $(seq 200); do # a bound on the wait for the socket, as a safety net
    audioctl regs >/dev/null 2>&1 && break
    kill -0 "$sim" 2>/dev/null || { echo "audio-sim ended:"; cat "$prefix/sim.out"; exit 1; }
    sleep 0.1
done
grep -q "(clients: audioctl)" "$prefix/sim.out" || { echo "audio-sim does not say audioctl finds it:"; cat "$prefix/sim.out"; exit 1; }
audioctl send AUD_SUMSLOT_ADD 1 22 | grep -q "sum_s1" || { echo "audioctl send showed no change"; exit 1; }
audioctl state | grep -q "members: 22" || { echo "audioctl state does not show what was sent"; exit 1; }
audioctl save lab.json
grep -q '"audio-state"' lab.json || { echo "audioctl save lab.json wrote no document"; exit 1; }
audioctl restore lab.json | grep -q "restored lab.json" || { echo "audioctl restore lab.json failed"; exit 1; }
audioctl stream --slot 4 --count 1 --show 1 | grep -q "^#1 " || { echo "audioctl stream showed no packet"; exit 1; }
if [ -n "$panel_built" ]; then
    # The panel finds the same simulator and prints the address to open, with its token.
    audio-panel --port 0 --no-browser >"$prefix/panel.out" 2>&1 &
    panel=$!
    for _ in $(seq 200); do
        grep -q "simulator at" "$prefix/panel.out" && break
        kill -0 "$panel" 2>/dev/null || break
        sleep 0.1
    done
    grep -q '^audio-panel: open http://127\.0\.0\.1:[0-9]*/?token=[0-9a-f]\{32\}$' "$prefix/panel.out" ||
        { echo "audio-panel printed no address:"; cat "$prefix/panel.out"; exit 1; }
    grep -q "simulator at $XDG_RUNTIME_DIR/audio-sim.sock" "$prefix/panel.out" ||
        { echo "audio-panel does not look at the default socket:"; cat "$prefix/panel.out"; exit 1; }
    kill -INT "$panel"
    status=0
    wait "$panel" || status=$?
    panel=""
    [ $status = 130 ] || { echo "audio-panel ended with $status on Ctrl-C"; cat "$prefix/panel.out"; exit 1; }
fi
kill -INT "$sim"
status=0
wait "$sim" || status=$?
sim=""
[ $status = 130 ] || { echo "audio-sim ended with $status on Ctrl-C"; cat "$prefix/sim.out"; exit 1; }
[ ! -e "$XDG_RUNTIME_DIR/audio-sim.sock" ] || { echo "audio-sim left its socket behind"; exit 1; }
echo "${tools[*]} installed in $prefix/bin with their manual pages and completion, and at the default socket"
