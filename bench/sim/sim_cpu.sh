#!/usr/bin/env bash
# The simulator's own cost: the share of one core that `audio-sim --live` takes with 20 output routes,
# measured from its CPU clock (utime + stime of /proc/PID/stat) over a window once the routes stream.
#
# Usage: bench/sim/sim_cpu.sh BIN_DIR OUT.json [SECONDS]
#
#   one-client      20 routes opened by the simulator's own script, to its own client endpoint
#   one-client+monitor+top
#                   the same, with `audioctl monitor` and `audioctl top` connected
#   20-clients      20 `audioctl stream` clients of processor 5, one route each (timeslots 4..7)
#
# Each case prints the machine's load average (1 min) before and after its window, and where the share
# went by thread (their run time in /proc/PID/task/*/schedstat over the same window): the simulator
# names its own threads (live-matrix, fpga-frames, bus-cpuN, bus-socket, ...), so the threads that keep
# the program's name are the service's (its command task and route tasks, which inherit the name of
# the thread that made them) and the main thread: "service_pct". A thread that ends within the window
# is left out of the split. "wakeups_per_s" counts, by the same groups, how often their threads went to
# sleep and were woken again: most of the share is the cost of those wake-ups, and their number does
# not move with the machine's load.
set -uo pipefail

bin=$1
out=$2
window=${3:-5}
settle=2
work=$(mktemp -d)
pids=()

cleanup() {
    local p
    for p in "${pids[@]}"; do
        kill "$p" 2>/dev/null
    done
    for p in "${pids[@]}"; do
        wait "$p" 2>/dev/null
    done
    pids=()
}
trap 'cleanup; rm -rf "$work"' EXIT

load1() { cut -d' ' -f1 /proc/loadavg; }
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
# runtimes PID: "TID NAME NANOSECONDS WAITS" for each thread of PID (WAITS: the times it went to sleep
# and was woken again, its voluntary context switches).
runtimes() {
    local t
    for t in /proc/"$1"/task/*; do
        [ -r "$t/schedstat" ] || continue
        echo "${t##*/} $(tr ' ' '_' <"$t/comm") $(cut -d' ' -f1 "$t/schedstat")" \
            "$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status")"
    done 2>/dev/null
}
# split PROGRAM WINDOW BEFORE AFTER: the share of a core per group of threads, as JSON members.
split() {
    awk -v program="$1" -v w="$2" '
        FNR == NR { before[$1] = $3; waits[$1] = $4; next }
        ($1 in before) {
            name = $2
            if (name == program) name = "service"
            else if (name ~ /^bus-cpu/) name = "bus-delivery"
            share[name] += ($3 - before[$1]) / (w * 1e7)
            woken[name] += ($4 - waits[$1]) / w
        }
        END {
            printf "\"service_pct\": %.2f, \"threads\": {", share["service"]
            sep = ""
            for (n in share) { printf "%s\"%s\": %.2f", sep, n, share[n]; sep = ", " }
            printf "}, \"wakeups_per_s\": {"
            sep = ""
            for (n in woken) { printf "%s\"%s\": %.0f", sep, n, woken[n]; sep = ", " }
            printf "}"
        }' "$3" "$4"
}

# measure NAME PID: the share of a core PID takes over the window, as a JSON object.
measure() {
    local name=$1 pid=$2 before after t0 t1 hz
    hz=$(getconf CLK_TCK)
    sleep "$settle"
    before=$(load1)
    runtimes "$pid" >"$work/threads.before"
    t0=$(ticks "$pid")
    sleep "$window"
    t1=$(ticks "$pid")
    runtimes "$pid" >"$work/threads.after"
    after=$(load1)
    echo "{\"name\": \"$name\", \"core_pct\": $(awk -v d=$((t1 - t0)) -v hz="$hz" -v w="$window" \
        'BEGIN { printf "%.2f", 100 * d / hz / w }'), \"load1_before\": $before, \"load1_after\": $after," \
        "$(split audio-sim "$window" "$work/threads.before" "$work/threads.after")}"
}

# The script of the one-client cases: 20 routes of 384 samples on timeslots 4..7, five each.
script=$work/routes.script
for i in $(seq 0 19); do
    echo "route $((4 + i / 5)) $((1 + i % 5)) 384"
done >"$script"
echo "wait $((settle + window + 5))" >>"$script"

results=()

"$bin/audio-sim" --live -q "$script" >"$work/one.log" 2>&1 &
pids+=($!)
results+=("$(measure one-client $!)")
cleanup

sock=$work/bus.sock
"$bin/audio-sim" --live -q --listen "$sock" "$script" >"$work/watched.log" 2>&1 &
sim=$!
pids+=("$sim")
for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
"$bin/audioctl" --socket "$sock" monitor >/dev/null 2>&1 &
pids+=($!)
"$bin/audioctl" --socket "$sock" top >/dev/null 2>&1 </dev/null &
pids+=($!)
results+=("$(measure one-client+monitor+top "$sim")")
cleanup

"$bin/audio-sim" --live -q --listen "$sock" >"$work/clients.log" 2>&1 &
sim=$!
pids+=("$sim")
for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
for i in $(seq 0 19); do
    "$bin/audioctl" --socket "$sock" stream --slot $((4 + i / 5)) --channel $((1 + i)) --show 0 >/dev/null 2>&1 &
    pids+=($!)
done
results+=("$(measure 20-clients "$sim")")
cleanup

{
    echo "{\"cases\": ["
    for k in "${!results[@]}"; do
        [ "$k" -gt 0 ] && echo ","
        echo "${results[$k]}"
    done
    echo "]}"
} >"$out"
