#!/usr/bin/env bash
# Configure, build and run the whole test suite in each of the ways CI runs it:
#
#   native  RelWithDebInfo, warnings are errors
#   asan    AddressSanitizer + UndefinedBehaviorSanitizer, leaks detected
#   tsan    ThreadSanitizer
#   ppc     32-bit big-endian PowerPC cross build on the cross compiler's runtime, tests under qemu-ppc
#           (-cpu e300c3)
#   instrument
#           what ships: the instrument configuration of libaudio.so.0 for PowerPC, linked against the old
#           runtime (cmake/toolchain-powerpc.cmake), and the service's suites, soak suite and plug-in
#           test run against that very file under qemu-ppc -cpu e300c3, on the old runtime and on the
#           current one (tests/instrument_tests.cmake)
#   instrument-native
#           the same configuration and suites built natively, to debug what the instrument way finds
#           (not run by default)
#
# Usage: scripts/test-all.sh [way...]      (default: native asan tsan ppc instrument, in that order)
#
# Each way is a configure, build and test preset of CMakePresets.json (cmake --preset native, cmake
# --build --preset native, ctest --preset native do by hand what a way does) and builds in build/<way>
# (or $AUDIO_BUILD_ROOT/<way>, configured from the same preset). Every requested way runs even when an
# earlier one fails; the exit status is non-zero if any failed, if a C++ file is not formatted as
# .clang-format says (scripts/check-format.sh), or if shellcheck finds anything in the shell scripts
# (both checked first). Extra CMake arguments for every way can be given in $AUDIO_CMAKE_ARGS; $AUDIO_JOBS
# sets the build's and the tests' parallelism (default: the number of cores).
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${AUDIO_BUILD_ROOT:-$root/build}
jobs=${AUDIO_JOBS:-$(nproc)}
all_ways=(native asan tsan ppc instrument)
read -r -a extra_args <<<"${AUDIO_CMAKE_ARGS:-}"

# The comment above is the usage: --help prints it.
help() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
usage() {
    echo "usage: $0 [${all_ways[*]} instrument-native]..." >&2
    exit 2
}

ways=()
for arg in "$@"; do
    case $arg in
    native | asan | tsan | ppc | instrument | instrument-native) ways+=("$arg") ;;
    -h | --help)
        help
        exit 0
        ;;
    *)
        echo "test-all: unknown way '$arg'" >&2
        usage
        ;;
    esac
done
[ ${#ways[@]} -gt 0 ] || ways=("${all_ways[@]}")

# Each way is a configure, a build and a test preset of CMakePresets.json, of the way's name (the build
# preset of the instrument way is instrument-tests: the preset instrument builds the artefact alone).
build_preset() {
    case $1 in
    instrument) echo instrument-tests ;;
    *) echo "$1" ;;
    esac
}

# Some kernels randomise mmap addresses with more bits than the sanitizer runtimes of this toolchain
# expect, and they die at start-up ("unexpected memory mapping"). Probe a tiny program built the same
# way; if it only runs without address randomisation, run the tests under `setarch -R`.
runner=()
probe_sanitizer() {
    local dir=$1 flag=$2 cxx
    runner=()
    cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")
    mkdir -p "$dir/probe"
    cat >"$dir/probe/probe.cpp" <<'EOF'
#include <thread>
int main() { int v = 0; std::thread t([&] { v = 1; }); t.join(); return v - 1; }
EOF
    if ! "${cxx:-c++}" -fsanitize="$flag" -pthread -o "$dir/probe/probe" "$dir/probe/probe.cpp" 2>"$dir/probe/build.log"; then
        echo "test-all: cannot build a -fsanitize=$flag probe:" >&2
        cat "$dir/probe/build.log" >&2
        return 1
    fi
    if "$dir/probe/probe" >"$dir/probe/run.log" 2>&1; then
        return 0
    fi
    if setarch "$(uname -m)" -R "$dir/probe/probe" >/dev/null 2>&1; then
        echo "test-all: -fsanitize=$flag needs address randomisation off here; tests run under setarch -R"
        runner=(setarch "$(uname -m)" -R)
        return 0
    fi
    echo "test-all: a -fsanitize=$flag program does not run on this machine:" >&2
    cat "$dir/probe/run.log" >&2
    return 1
}

check_cross_tools() {
    local tool missing=0
    for tool in powerpc-linux-gnu-gcc powerpc-linux-gnu-g++ qemu-ppc; do
        if ! command -v "$tool" >/dev/null; then
            echo "test-all: $tool not found (packages g++-powerpc-linux-gnu, qemu-user)" >&2
            missing=1
        fi
    done
    [ -d /usr/src/googletest ] || { echo "test-all: /usr/src/googletest not found (package googletest)" >&2; missing=1; }
    return $missing
}

show_log() {
    # Parallel builds interleave output: show the errors first, then how it ended.
    echo "---- errors in $1:"
    grep -E -m 60 'error|Error|undefined reference' "$1"
    echo "---- end of $1:"
    tail -n 40 "$1"
}

declare -A summary
total_passed=0
total_failed=0
total_skipped=0
status=0

run_way() {
    local way=$1 dir=$build_root/$1 start=$SECONDS t_build t_test
    echo
    echo "==== $way: configure and build in $dir"
    if { [ "$way" = ppc ] || [ "$way" = instrument ]; } && ! check_cross_tools; then
        summary[$way]="FAIL  cross tools missing"
        return 1
    fi
    mkdir -p "$dir"
    # The presets' trees are build/<way>; another root takes the same presets into trees of its own.
    local presets=1
    [ "$dir" -ef "$root/build/$way" ] || presets=0
    if ! (cd "$root" && cmake --preset "$way" -B "$dir" "${extra_args[@]}") >"$dir/configure.log" 2>&1; then
        show_log "$dir/configure.log"
        summary[$way]="FAIL  configure ($((SECONDS - start))s)"
        return 1
    fi
    local build_args=(--build "$dir")
    [ $presets = 0 ] || build_args=(--build --preset "$(build_preset "$way")")
    if ! (cd "$root" && cmake "${build_args[@]}" --parallel "$jobs") >"$dir/build.log" 2>&1; then
        show_log "$dir/build.log"
        summary[$way]="FAIL  build ($((SECONDS - start))s)"
        return 1
    fi
    t_build=$((SECONDS - start))
    grep -E 'warning' "$dir/build.log" | head -n 20

    # The test presets give the sanitizers their options; a tree of another root gets the same here.
    local env_vars=()
    case $way in
    asan)
        [ $presets = 1 ] || env_vars=(ASAN_OPTIONS="halt_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
            UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}")
        probe_sanitizer "$dir" address || { summary[$way]="FAIL  sanitizer runtime unusable"; return 1; }
        ;;
    tsan)
        [ $presets = 1 ] || env_vars=(TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}")
        probe_sanitizer "$dir" thread || { summary[$way]="FAIL  sanitizer runtime unusable"; return 1; }
        ;;
    *) runner=() ;;
    esac

    echo "==== $way: test"
    local junit=$dir/ctest-junit.xml rc
    rm -f "$junit"
    local ctest_args=(--test-dir "$dir" --output-on-failure --no-tests=error)
    [ $presets = 0 ] || ctest_args=(--preset "$way")
    (cd "$root" && env "${env_vars[@]}" "${runner[@]}" ctest "${ctest_args[@]}" -j "$jobs" --output-junit "$junit")
    rc=$?
    t_test=$((SECONDS - start - t_build))

    local tests=0 failures=0 skipped=0 disabled=0
    if [ -f "$junit" ]; then
        tests=$(sed -n 's/^[[:space:]]*tests="\([0-9]*\)".*/\1/p' "$junit" | head -n 1)
        failures=$(sed -n 's/^[[:space:]]*failures="\([0-9]*\)".*/\1/p' "$junit" | head -n 1)
        skipped=$(sed -n 's/^[[:space:]]*skipped="\([0-9]*\)".*/\1/p' "$junit" | head -n 1)
        disabled=$(sed -n 's/^[[:space:]]*disabled="\([0-9]*\)".*/\1/p' "$junit" | head -n 1)
    fi
    local passed=$((${tests:-0} - ${failures:-0} - ${skipped:-0} - ${disabled:-0}))
    total_passed=$((total_passed + passed))
    total_failed=$((total_failed + ${failures:-0}))
    total_skipped=$((total_skipped + ${skipped:-0} + ${disabled:-0}))
    local counts="$passed passed, ${failures:-0} failed, $((${skipped:-0} + ${disabled:-0})) skipped"
    if [ $rc -ne 0 ]; then
        summary[$way]="FAIL  $counts (build ${t_build}s, tests ${t_test}s)"
        return 1
    fi
    summary[$way]="ok    $counts (build ${t_build}s, tests ${t_test}s)"
}

# The layout is part of the change: a file that is not formatted fails the run (scripts/check-format.sh
# --fix formats it). Checked once, before the ways.
format_summary="ok"
if ! "$root/scripts/check-format.sh"; then
    format_summary="FAIL  files not formatted (scripts/check-format.sh --fix)"
    status=1
fi

# The shell scripts as shellcheck reads them: warnings and notes alike fail the run.
shellcheck_summary="ok"
shell_scripts=("$root"/scripts/*.sh "$root"/.ci/run "$root"/tests/*/*.sh)
if ! command -v shellcheck >/dev/null; then
    shellcheck_summary="FAIL  shellcheck not found (scripts/install-deps.sh)"
    status=1
elif ! shellcheck "${shell_scripts[@]}"; then
    shellcheck_summary="FAIL  shellcheck finds faults in the shell scripts"
    status=1
fi

for way in "${ways[@]}"; do
    run_way "$way" || status=1
done

echo
echo "==== summary"
printf 'test-all: %-17s %s\n' "format" "$format_summary"
printf 'test-all: %-17s %s\n' "shellcheck" "$shellcheck_summary"
for way in "${ways[@]}"; do
    printf 'test-all: %-17s %s\n' "$way" "${summary[$way]}"
done
echo "test-all: $total_passed passed, $total_failed failed, $total_skipped skipped"
exit $status
