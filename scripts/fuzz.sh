#!/usr/bin/env bash
# Builds the fuzz targets (libFuzzer, clang, AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# each for a bounded time, starting from its seed corpus in fuzz/corpus/<target>/.
#
# Usage: scripts/fuzz.sh [target[=SECONDS]...]
#
#   target         names as in fuzz/, without _fuzz (default: every target); =SECONDS gives that
#                  target its own time, e.g. `scripts/fuzz.sh command_apply=3600 command=3600` for an
#                  hour of each, or `FUZZ_SECONDS=3600 scripts/fuzz.sh` for an hour of every target
#   FUZZ_SECONDS   how long each target without a time of its own runs (default 60)
#   FUZZ_JOBS      targets run at once (default: the number of cores, at most 5)
#   FUZZ_TIMEOUT   seconds one input may take before it counts as a hang (default 30)
#   FUZZ_CC, FUZZ_CXX   the compilers (default clang-14, clang++-14)
#
# Fast targets apply their input in-process (command_apply, data, frame, register_reply_apply,
# release_reply_apply, state_document: the restore document's checks, sim_request: the simulator's
# request table: thousands of inputs a second); the others take the whole way through the service's
# threads, the queue and the simulated driver. A run of every target without times of its own shares
# FUZZ_SECONDS by where coverage still grows (share_of below).
#
# The tree is build/fuzz (or $AUDIO_BUILD_ROOT/fuzz). What a run found is kept there: the inputs it
# added in corpus/<target>/, crashing inputs in artifacts/<target>/, its output in <target>.log. The
# seed corpora in fuzz/corpus/ are never written by a run: they grow by hand, by an input that found a
# fault (added with its fix), not by what a run happened to cover.
# Any crash, sanitizer report, leak or hang fails: the exit status is non-zero. A failing input is
# replayed with: build/fuzz/fuzz/<target>_fuzz build/fuzz/artifacts/<target>/crash-...
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${AUDIO_BUILD_ROOT:-$root/build}
dir=$build_root/fuzz
seconds=${FUZZ_SECONDS:-60}
hang=${FUZZ_TIMEOUT:-30}
cores=$(nproc)
jobs=${FUZZ_JOBS:-$((cores < 5 ? cores : 5))}
cc=${FUZZ_CC:-clang-14}
cxx=${FUZZ_CXX:-clang++-14}
all_targets=(command command_apply data frame register_reply register_reply_apply release_reply release_reply_apply
    state_document sim_request)

usage() {
    echo "usage: $0 [TARGET[=SECONDS]]...   (targets: ${all_targets[*]})" >&2
    exit 2
}
# The comment above is the usage: --help prints it.
help() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
for arg in "$@"; do
    case $arg in -h | --help)
        help
        exit 0
        ;;
    esac
done
case $seconds in '' | *[!0-9]*) usage ;; esac

# A run of every target shares FUZZ_SECONDS by where coverage still grows: release_reply_apply reaches
# its few edges within its first seconds, so it gets a sixth (5 s at least); the in-process targets of
# the tools' entries (state_document, sim_request) take what it leaves, half as long again as the others.
share_of() {
    case $1 in
    release_reply_apply) echo $(($2 / 6 > 5 ? $2 / 6 : 5)) ;;
    state_document | sim_request) echo $(($2 * 3 / 2)) ;;
    *) echo "$2" ;;
    esac
}

declare -A seconds_of
targets=()
for arg in "$@"; do
    name=${arg%%=*}
    case " ${all_targets[*]} " in
    *" $name "*) ;;
    *) usage ;;
    esac
    time=$seconds
    if [ "$name" != "$arg" ]; then
        time=${arg#*=}
        case $time in '' | *[!0-9]*) usage ;; esac
    fi
    [ -n "${seconds_of[$name]:-}" ] || targets+=("$name")
    seconds_of[$name]=$time
done
if [ ${#targets[@]} -eq 0 ]; then
    targets=("${all_targets[@]}")
    for t in "${targets[@]}"; do seconds_of[$t]=$(share_of "$t" "$seconds"); done
fi

# What each target needs beyond the common flags. Commands and replies keep threads of the service at
# work (routes, their registrations and releases) while an input runs: a leak check after every input
# would then cost more than the input, so those targets leave leaks to LeakSanitizer at the end of the
# run, which sees every block left unreachable by any input.
target_flags() {
    case $1 in
    command) echo "-max_len=4096 -close_fd_mask=3 -detect_leaks=0" ;; # the TDM report writes to stderr
    command_apply) echo "-max_len=4096 -close_fd_mask=3" ;;
    data) echo "-max_len=40000 -close_fd_mask=1" ;;
    frame) echo "-max_len=8192 -close_fd_mask=1" ;;
    register_reply | release_reply) echo "-max_len=4096 -close_fd_mask=1 -detect_leaks=0" ;;
    register_reply_apply | release_reply_apply) echo "-max_len=4096 -close_fd_mask=1" ;;
    state_document) echo "-max_len=65536" ;;
    sim_request) echo "-max_len=4096 -close_fd_mask=3" ;; # the words' output, the service's report
    esac
}

echo "==== fuzz: configure and build in $dir"
mkdir -p "$dir"
start=$SECONDS
if ! cmake -S "$root" -B "$dir" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DAUDIO_FUZZ=ON -DAUDIO_SANITIZE=address -DAUDIO_BUILD_TESTS=OFF -DAUDIO_BUILD_TOOLS=OFF -DAUDIO_WERROR=ON \
    -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-O1 -g" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g" \
    >"$dir/configure.log" 2>&1; then
    tail -n 40 "$dir/configure.log"
    echo "fuzz: configure failed"
    exit 1
fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=(--target "${t}_fuzz"); done
if ! cmake --build "$dir" --parallel "$cores" "${build_targets[@]}" >"$dir/build.log" 2>&1; then
    grep -E -m 40 'error|Error|undefined reference' "$dir/build.log"
    tail -n 20 "$dir/build.log"
    echo "fuzz: build failed"
    exit 1
fi
echo "fuzz: built in $((SECONDS - start))s"

# As in test-all.sh: where the kernel randomises mmap addresses with more bits than this sanitizer
# runtime expects, run without address randomisation.
runner=()
probe=$dir/probe
mkdir -p "$probe"
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/probe.cpp"
if ! "$cxx" -fsanitize=fuzzer,address,undefined -o "$probe/probe" "$probe/probe.cpp" 2>"$probe/build.log"; then
    cat "$probe/build.log"
    echo "fuzz: cannot build a fuzzer probe (packages clang-14, libclang-rt-14-dev)"
    exit 1
fi
if ! "$probe/probe" -runs=1 >"$probe/run.log" 2>&1; then
    if setarch "$(uname -m)" -R "$probe/probe" -runs=1 >/dev/null 2>&1; then
        echo "fuzz: the sanitizer runtime needs address randomisation off here; targets run under setarch -R"
        runner=(setarch "$(uname -m)" -R)
    else
        cat "$probe/run.log"
        echo "fuzz: a fuzzer does not run on this machine"
        exit 1
    fi
fi

# The seed corpus of a target: an in-process target starts from the seeds of the end-to-end target
# beside it, whose inputs it takes alike.
seeds_of() {
    case $1 in
    command_apply) echo command ;;
    register_reply_apply) echo register_reply ;;
    release_reply_apply) echo release_reply ;;
    *) echo "$1" ;;
    esac
}

run_target() {
    local t=$1 corpus=$dir/corpus/$1 artifacts=$dir/artifacts/$1 tmp=$dir/tmp/$1 log=$dir/$1.log rc
    local seconds=${seconds_of[$1]}
    rm -rf "$tmp" "$artifacts"
    mkdir -p "$corpus" "$artifacts" "$tmp"
    # shellcheck disable=SC2046 # the flags are words
    TMPDIR=$tmp ASAN_OPTIONS="halt_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
        timeout --kill-after=30 $((seconds + 2 * hang + 60)) "${runner[@]}" "$dir/fuzz/${t}_fuzz" \
        -max_total_time="$seconds" -timeout="$hang" -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" $(target_flags "$t") "$corpus" "$root/fuzz/corpus/$(seeds_of "$t")" \
        >"$log" 2>&1
    rc=$?
    rm -rf "$tmp"
    return $rc
}

declare -A result
status=0
running=()
names=()
finish_one() {
    local pid=$1 t=$2 rc runs
    wait "$pid"
    rc=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/$t.log" | tail -n 1)
    if [ $rc -eq 0 ]; then
        result[$t]="ok    ${runs:-?} inputs in ${seconds_of[$t]}s ($((${runs:-0} / (${seconds_of[$t]} > 0 ? ${seconds_of[$t]} : 1)))/s)"
    else
        result[$t]="FAIL  exit status $rc after ${runs:-?} inputs"
        status=1
        echo "---- $t failed; end of $dir/$t.log:"
        grep -E -A 30 -m 1 'ERROR|fuzz: |Sanitizer|deadly signal|timeout' "$dir/$t.log" | head -n 60
        find "$dir/artifacts/$t" -type f -printf '---- kept: %p\n' 2>/dev/null
    fi
}

echo "==== fuzz: ${#targets[@]} targets, $jobs at a time:$(for t in "${targets[@]}"; do printf ' %s %ss' "$t" "${seconds_of[$t]}"; done)"
for t in "${targets[@]}"; do
    if [ ${#running[@]} -ge "$jobs" ]; then
        finish_one "${running[0]}" "${names[0]}"
        running=("${running[@]:1}")
        names=("${names[@]:1}")
    fi
    run_target "$t" &
    running+=($!)
    names+=("$t")
done
for i in "${!running[@]}"; do
    finish_one "${running[$i]}" "${names[$i]}"
done

echo
echo "==== fuzz summary"
for t in "${targets[@]}"; do
    printf 'fuzz: %-20s %s\n' "$t" "${result[$t]}"
done
exit $status
