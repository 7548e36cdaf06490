#!/usr/bin/env bash
# The one benchmark command: builds the benchmarks in Release (build/bench), runs every benchmark of
# bench/ with repetitions, counts instructions (callgrind here; qemu-ppc with our counting plugin for the
# instrument's PowerPC) and allocations and memory, and prints one table of the service against its raw
# baselines, every figure measured in this run.
#
# Usage: scripts/bench.sh [--short]
#
#   --short   one repetition of each timed benchmark, a short minimum time, no instruction counts: what CI
#             runs so that the command keeps working (its figures are not judged there)
#
# Environment:
#   AUDIO_BENCH_BUILD        build directory (default: build/bench)
#   AUDIO_BENCH_PPC_BUILD    build directory of the PowerPC counting program (default: <build>-ppc)
#   AUDIO_BENCH_JOBS         parallel build jobs (default: all processors)
#   AUDIO_BENCH_REPETITIONS  repetitions of each timed benchmark (default: 5; the table shows medians)
#   AUDIO_BENCH_MIN_TIME     seconds each repetition runs at least (default: 1)
#   AUDIO_CMAKE_ARGS         extra CMake arguments
#
# The raw results (Google Benchmark JSON, callgrind output, the plugin's counts, logs) stay in <build>/results.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${AUDIO_BENCH_BUILD:-$root/build/bench}
ppc_build=${AUDIO_BENCH_PPC_BUILD:-$build-ppc}
jobs=${AUDIO_BENCH_JOBS:-$(nproc)}
reps=${AUDIO_BENCH_REPETITIONS:-5}
min_time=${AUDIO_BENCH_MIN_TIME:-1}
read -r -a extra_args <<<"${AUDIO_CMAKE_ARGS:-}"
counting=yes
# The comment above is the usage: --help prints it.
help() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
case ${1:-} in
"") ;;
-h | --help)
    help
    exit 0
    ;;
--short)
    reps=1
    min_time=0.05
    counting=no
    ;;
*)
    echo "usage: $0 [--short]" >&2
    exit 2
    ;;
esac
results=$build/results
started=$(date +%s)

say() { echo "bench: $*" >&2; }
die() {
    say "$*"
    exit 1
}

command -v python3 >/dev/null || die "python3 is needed to print the table"

say "building (Release) in $build"
# The logs lie beside the build directory, whose parent a fresh clone does not have yet.
mkdir -p "$(dirname "$build")" || die "cannot make $(dirname "$build")"
# The simulator's rows need the programs for people; a short run leaves them out.
tools=ON
[ "$counting" = no ] && tools=OFF
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DAUDIO_BUILD_BENCH=ON -DAUDIO_BUILD_TESTS=OFF \
    -DAUDIO_BUILD_TOOLS="$tools" "${extra_args[@]}" >"$build.configure.log" 2>&1 ||
    die "configure failed, see $build.configure.log"
cmake --build "$build" -j "$jobs" >"$build.build.log" 2>&1 || die "build failed, see $build.build.log"

bin=$build/bench
rm -rf "$results"
mkdir -p "$results"

# run OUT BINARY [ARGS...]: one benchmark binary, its JSON in results/OUT.json, its console in OUT.log.
run() {
    local out=$1 exe=$2
    shift 2
    say "running $(basename "$exe") $*"
    "$exe" --benchmark_out="$results/$out.json" --benchmark_out_format=json "$@" >"$results/$out.log" 2>&1 ||
        say "$(basename "$exe") failed (exit $?), see $results/$out.log"
}

timed=(--benchmark_repetitions="$reps" --benchmark_min_time="$min_time")

run command_path "$bin/command_path_bench" --benchmark_filter='^CommandPath/' "${timed[@]}"
run inroute "$bin/inroute_bench" --benchmark_filter='^InRoute/' "${timed[@]}"
run outroute "$bin/outroute_bench" --benchmark_filter='^OutRoute(Paced)?/' "${timed[@]}"
# The peak memory is the process's own: it gets a process to itself.
run memory "$bin/footprint_bench" --benchmark_filter='^Footprint/memory/'
run allocs "$bin/footprint_bench" --benchmark_filter='^Footprint/allocs/'

# Instruction counts: each counted loop (bench/count/) twice under callgrind here, and twice under
# qemu-ppc with our counting plugin (bench/qemu/) in a Release build for the instrument's processor.
counts=(
    "cmd-service-ts_scale command service ts_scale"
    "cmd-baseline-ts_scale command baseline ts_scale"
    "cmd-service-spkr_ts command service spkr_ts"
    "cmd-baseline-spkr_ts command baseline spkr_ts"
    "stream-service stream service"
    "stream-raw stream raw"
)
echo "$counting" >"$results/counting"
if [ "$counting" = no ]; then
    say "short run: no instruction counts (neither callgrind here nor qemu-ppc for PowerPC)"
else
    if command -v valgrind >/dev/null; then
        for entry in "${counts[@]}"; do
            read -r slug args <<<"$entry"
            read -r -a args <<<"$args"
            for k in 1 2; do
                say "counting ${args[*]} under callgrind ($k of 2)"
                valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$results/cg-$slug-$k.out" \
                    "$bin/instruction_count" "${args[@]}" "$results/cg-$slug-$k.json" >"$results/cg-$slug-$k.log" 2>&1 ||
                    say "callgrind run of ${args[*]} failed, see $results/cg-$slug-$k.log"
            done
        done
    else
        say "valgrind is not installed: no instruction counts here"
    fi
    ppc_sysroot=/usr/powerpc-linux-gnu
    plugin=$bin/libinsn_count.so
    if ! command -v qemu-ppc >/dev/null || ! command -v powerpc-linux-gnu-g++ >/dev/null; then
        say "qemu-ppc or the PowerPC cross compiler is not installed: no PowerPC instruction counts"
    elif [ ! -f "$plugin" ]; then
        say "the counting plugin was not built: no PowerPC instruction counts"
    else
        say "building the counted loops (Release, PowerPC) in $ppc_build"
        if cmake -S "$root" -B "$ppc_build" -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-powerpc.cmake" -DAUDIO_BUILD_COUNT=ON \
            -DAUDIO_BUILD_TESTS=OFF -DAUDIO_BUILD_TOOLS=OFF "${extra_args[@]}" >"$ppc_build.configure.log" 2>&1 &&
            cmake --build "$ppc_build" -j "$jobs" --target instruction_count >"$ppc_build.build.log" 2>&1; then
            for entry in "${counts[@]}"; do
                read -r slug args <<<"$entry"
                read -r -a args <<<"$args"
                for k in 1 2; do
                    say "counting ${args[*]} under qemu-ppc ($k of 2)"
                    qemu-ppc -L "$ppc_sysroot" -plugin "$plugin,out=$results/ppc-$slug-$k.counts.json" \
                        "$ppc_build/bench/instruction_count" "${args[@]}" "$results/ppc-$slug-$k.json" \
                        >"$results/ppc-$slug-$k.log" 2>&1 ||
                        say "qemu-ppc run of ${args[*]} failed, see $results/ppc-$slug-$k.log"
                done
            done
        else
            say "the PowerPC build failed, see $ppc_build.configure.log and $ppc_build.build.log"
        fi
    fi
fi

# The simulator's own cost with 20 routes (bench/sim/sim_cpu.sh): a few seconds of each case.
if [ "$counting" = no ]; then
    say "short run: no simulator figures"
elif [ -x "$build/tools/audio-sim" ] && [ -x "$build/tools/audioctl" ]; then
    say "measuring audio-sim --live with 20 routes"
    "$root/bench/sim/sim_cpu.sh" "$build/tools" "$results/audio_sim.json" >"$results/audio_sim.log" 2>&1 ||
        say "the simulator's figures failed, see $results/audio_sim.log"
else
    say "audio-sim or audioctl was not built: no simulator figures"
fi

# Every other benchmark of bench/ (the glob in bench/CMakeLists.txt builds them all).
for exe in "$bin"/*_bench; do
    case $(basename "$exe") in
    command_path_bench | inroute_bench | outroute_bench | footprint_bench) continue ;;
    esac
    [ -x "$exe" ] && run "$(basename "$exe")" "$exe" "${timed[@]}"
done

say "done in $(($(date +%s) - started)) s; raw results in $results"
echo
python3 "$root/bench/common/bench_report.py" "$results" || die "the table could not be printed"

# audio-panel's own CPU with 20 routes streaming, a command flood and a page open (scripts/bench-panel.sh).
# The Release tools of this build when it has them, else those of build/native.
echo
panel_tools=$build/tools
[ -x "$panel_tools/audio-panel" ] || panel_tools=${AUDIO_TOOLS:-$root/build/native/tools}
if [ "$counting" = no ]; then
    AUDIO_TOOLS=$panel_tools "$root/scripts/bench-panel.sh" --short || say "the panel's row failed"
else
    AUDIO_TOOLS=$panel_tools "$root/scripts/bench-panel.sh" || say "the panel's row failed"
fi
