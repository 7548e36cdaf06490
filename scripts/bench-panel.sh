#!/usr/bin/env bash
# audio-panel's own CPU under load: a live simulator with 20 output routes streaming (the route table's
# whole room: four timeslots of five routes), a flood of audio commands on its bus (audioctl send, one
# after the other, each waited for), and one page open on the panel's stream of batches. Prints one line:
# the panel's CPU (user + system, with the Graphviz runs it waited for, from /proc) as a share of one core.
#
# Usage: scripts/bench-panel.sh [--short]      (--short: 2 s of measuring instead of 10)
#
# The programs come from $AUDIO_TOOLS (default build/native/tools, as scripts/test-all.sh builds them);
# when they are missing there, a Release tree of the tools is built in build/bench-tools.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=10
[ "${1:-}" = --short ] && seconds=2
tools=${AUDIO_TOOLS:-$root/build/native/tools}

say() { echo "bench-panel: $*" >&2; }

if [ ! -x "$tools/audio-panel" ] || [ ! -x "$tools/audio-sim" ] || [ ! -x "$tools/audioctl" ]; then
    tools_build=$root/build/bench-tools
    say "building the tools (Release) in $tools_build"
    mkdir -p "$root/build"
    { cmake -S "$root" -B "$tools_build" -DCMAKE_BUILD_TYPE=Release -DAUDIO_BUILD_TESTS=OFF &&
        cmake --build "$tools_build" -j "$(nproc)" --target audio-sim audioctl audio-panel; } \
        >"$tools_build.log" 2>&1 || { say "build failed, see $tools_build.log"; exit 1; }
    tools=$tools_build/tools
fi
command -v curl >/dev/null || { say "curl is needed to hold a page open"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-panel.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

socket=$work/bus
{
    # The service's table holds four timeslots of five routes each.
    for k in $(seq 0 19); do echo "route $((4 + k / 5)) $((1 + k)) 384"; done
    echo "wait 3600"
} >"$work/routes.script"
"$tools/audio-sim" "$work/routes.script" --live --listen "$socket" --quiet >"$work/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    "$tools/audioctl" --socket "$socket" reg mstr_vol >/dev/null 2>&1 && break
    sleep 0.1
done

"$tools/audio-panel" --socket "$socket" --port 0 --no-browser >"$work/panel.log" 2>&1 &
panel=$!
pids+=("$panel")
url=
for _ in $(seq 100); do
    url=$(sed -n 's/^audio-panel: open //p' "$work/panel.log")
    [ -n "$url" ] && break
    sleep 0.1
done
[ -n "$url" ] || { say "the panel printed no address"; cat "$work/panel.log" >&2; exit 1; }
base=${url%%/\?*}
token=${url##*token=}
port=${base##*:}

# One page: the stream of batches, as a browser holds it.
curl -s -N -H "Cookie: audio_panel_$port=$token" "$base/events" >"$work/page.txt" 2>/dev/null &
pids+=($!)
# The flood: commands one after the other, each waited for until the service has applied it.
(
    n=0
    while :; do
        "$tools/audioctl" --socket "$socket" --quiet send AUD_SPKR_VOL $((n % 32)) >/dev/null 2>&1
        n=$((n + 1))
        echo "$n" >"$work/sent"
    done
) &
pids+=($!)

# The routes in the last route table the page was sent.
routes_shown() { grep '"output_routes"' "$work/page.txt" | tail -n 1 | grep -o '"packets_per_second"' | wc -l; }
for _ in $(seq 100); do
    [ "$(routes_shown)" -ge 20 ] && break
    sleep 0.1
done

ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$panel/stat"; }
own_ticks() { awk '{ print $14 + $15 }' "/proc/$panel/stat"; }
hz=$(getconf CLK_TCK)
sent0=$(cat "$work/sent" 2>/dev/null || echo 0)
batches0=$(grep -c '^data: ' "$work/page.txt")
t0=$(ticks)
o0=$(own_ticks)
start=$(date +%s.%N)
sleep "$seconds"
t1=$(ticks)
o1=$(own_ticks)
elapsed=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
sent1=$(cat "$work/sent" 2>/dev/null || echo 0)
batches1=$(grep -c '^data: ' "$work/page.txt")
routes=$(routes_shown)

awk -v t="$((t1 - t0))" -v o="$((o1 - o0))" -v hz="$hz" -v s="$elapsed" -v c="$((sent1 - sent0))" -v b="$((batches1 - batches0))" \
    -v r="$routes" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
    printf "panel   %.1f%% of one core (%.0f ms CPU a second, %.0f ms of them its own, the rest Graphviz) with " \
        "%d routes streaming, %.0f commands/s, one page at %.1f batches/s; load %s\n", 100 * t / hz / s, \
        1000 * t / hz / s, 1000 * o / hz / s, r, c / s, b / s, load
}'
