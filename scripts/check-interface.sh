#!/usr/bin/env bash
# The interface check of libaudio.so.0:
#
#   scripts/check-interface.sh [--pc] LIBRARY BASELINE
#   scripts/check-interface.sh --update LIBRARY BASELINE
#
# Fails when the library
#   - exports anything but the service's public classes (their members, vtables and type information) and
#     its two tables, OutputRoute::Scaling and NETLINK_PORT;
#   - needs any symbol beyond the platform interface (the bus's Dispatcher::create and ::instance, the
#     queue service's msgQ*) and the C and C++ runtime libraries; with --pc (the PC configuration, linked
#     to its stand-ins) also the PC's netlink transport and control-file mapping;
#   - differs in its ABI from BASELINE (abidw/abidiff of Debian's abigail-tools).
#
# --update writes BASELINE from LIBRARY instead. The baselines are kept in abi/; changing one is a
# deliberate change, committed with its reason, and an incompatible one moves the SOVERSION.
set -euo pipefail

pc=0
update=0
while [ $# -gt 0 ]; do
    case $1 in
    --pc) pc=1; shift ;;
    --update) update=1; shift ;;
    *) break ;;
    esac
done
[ $# -eq 2 ] || { echo "usage: $0 [--pc|--update] LIBRARY BASELINE" >&2; exit 2; }
lib=$1
baseline=$2
for tool in nm c++filt abidw abidiff; do
    command -v "$tool" >/dev/null || { echo "check-interface: $tool not found (packages binutils, abigail-tools)" >&2; exit 2; }
done

# abidw keeps no source locations or paths, so the baseline does not change when a file moves.
abi_of() { abidw --no-show-locs --no-corpus-path --no-comp-dir-path --out-file "$2" "$1"; }

if [ $update -eq 1 ]; then
    abi_of "$lib" "$baseline"
    echo "check-interface: wrote $baseline"
    exit 0
fi

# Lists of symbols are shown a line each, indented under what they are.
indent() { sed 's/^/    /'; }

status=0
classes='AudioBase|InputRoute|OutputRoute|OutRouteNode|audio_callback|auddata_callback|ProcFile'

exported=$(nm -D --defined-only "$lib" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' | c++filt)
foreign=$(grep -Ev "^(($classes)::|(typeinfo|typeinfo name|vtable|VTT) for ($classes)\$|NETLINK_PORT\$)" <<<"$exported" || true)
if [ -n "$foreign" ]; then
    echo "check-interface: $lib exports what is not the service's interface:"
    indent <<<"$foreign"
    status=1
fi

platform='Dispatcher::create\(\)|Dispatcher::instance\(DispatcherHdr const\*\)|msgQCreate_named\(.*\)|msgQSend\(.*\)|msgQReceive\(.*\)|msgQDelete\(.*\)'
weak='_ITM_deregisterTMCloneTable|_ITM_registerTMCloneTable|__gmon_start__'
if [ $pc -eq 1 ]; then
    platform="$platform|nl_(socket|bind|sendto|recv|close|poll_in)\(.*\)|procfs_(path|note)\(.*\)"
fi
# Versioned symbols come from the C library, the C++ library and its runtime; anything else must be named.
needed=$(nm -D --undefined-only "$lib" | awk '{ print $NF }')
runtime='@(GLIBC|GLIBCXX|CXXABI|GCC)_[0-9.]+$'
others=$(grep -Ev "$runtime" <<<"$needed" | c++filt | grep -Ev "^($platform|$weak)\$" || true)
if [ -n "$others" ]; then
    echo "check-interface: $lib needs symbols beyond the platform interface and the runtime libraries:"
    indent <<<"$others"
    status=1
fi

if [ ! -f "$baseline" ]; then
    echo "check-interface: no ABI baseline $baseline (write one with --update, and commit it with its reason)"
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
abi_of "$lib" "$work/current.abi"
if ! abidiff --no-show-locs "$baseline" "$work/current.abi" >"$work/report" 2>&1; then
    echo "check-interface: the ABI of $lib differs from $baseline:"
    sed 's/^/    /' "$work/report"
    echo "check-interface: if the change is meant, update the baseline (--update) in the same commit and say why;"
    echo "check-interface: an incompatible change also moves the SOVERSION."
    status=1
fi
[ $status -ne 0 ] || echo "check-interface: $lib: exports, needs and ABI as expected"
exit $status
