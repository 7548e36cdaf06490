#!/usr/bin/env bash
# The interface check of libaudio.so.0:
#
#   scripts/check-interface.sh [--pc] [--needed SONAME]... LIBRARY BASELINE
#   scripts/check-interface.sh --update LIBRARY BASELINE
#
# Fails when the library
#   - exports anything but the service's public classes (their members, vtables and type information) and
#     its two tables, OutputRoute::Scaling and NETLINK_PORT;
#   - needs any symbol beyond the platform interface (the bus's Dispatcher::create and ::instance, the
#     queue service's msgQ*) and the C and C++ runtime libraries; with --pc (the PC configuration, linked
#     to its stand-ins) also the PC's netlink transport and control-file mapping;
#   - (the instrument configuration for the controller, a PowerPC file) needs a symbol version above the
#     declared runtime floor: glibc 2.17 (GLIBC_2.17), GCC 5's libstdc++ (GLIBCXX_3.4.21, CXXABI_1.3.9)
#     and libgcc_s (GCC_4.7.0), or any private version; records a library as needed (NEEDED) outside the declared list (libc.so.6,
#     libpthread.so.0, libstdc++.so.6, libgcc_s.so.1, ld.so.1 for thread-local storage, and each
#     --needed SONAME: the instrument's bus and queue libraries when it is linked against them); or has
#     an RPATH or RUNPATH. Built for this PC (--pc, or the instrument configuration built natively to
#     debug) it is held to no floor, and may also need its dynamic loader (ld-linux-x86-64.so.2); with
#     --pc also libaudio_platform.so and libm.so.6, and it may have an RPATH;
#   - has debug information named by .gnu_debuglink that is not beside it;
#   - differs in its ABI from BASELINE (abidw/abidiff of Debian's abigail-tools).
#
# --update writes BASELINE from LIBRARY instead. The baselines are kept in abi/; changing one is a
# deliberate change, committed with its reason, and an incompatible one moves the SOVERSION.
set -euo pipefail

pc=0
update=0
extra_needed=()
while [ $# -gt 0 ]; do
    case $1 in
    --pc) pc=1; shift ;;
    --update) update=1; shift ;;
    --needed) [ $# -ge 2 ] || { echo "check-interface: --needed takes a SONAME" >&2; exit 2; }
        extra_needed+=("$2"); shift 2 ;;
    *) break ;;
    esac
done
[ $# -eq 2 ] || { echo "usage: $0 [--pc] [--needed SONAME]... LIBRARY BASELINE | --update LIBRARY BASELINE" >&2; exit 2; }
lib=$1
baseline=$2
for tool in nm c++filt readelf abidw abidiff; do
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

# The runtime floor that the README declares for the controller: the highest version of each runtime
# library's symbols that the instrument's file may need.
floor=(GLIBC_2.17 GLIBCXX_3.4.21 CXXABI_1.3.9 GCC_4.7.0)
controller=0
[ $pc -eq 1 ] || ! readelf -h "$lib" | grep -q 'Machine:.*PowerPC' || controller=1
if [ $controller -eq 1 ]; then
    above=()
    while read -r version; do
        [ -n "$version" ] || continue
        family=${version%_*}
        limit=""
        for f in "${floor[@]}"; do [ "${f%_*}" != "$family" ] || limit=$f; done
        number=${version##*_}
        if ! [[ $number =~ ^[0-9.]+$ ]] ||
            [ "$(printf '%s\n%s\n' "${number}" "${limit##*_}" | sort -V | tail -n 1)" != "${limit##*_}" ]; then
            above+=("$version ($(grep -E "@$version\$" <<<"$needed" | sed 's/@.*//' | c++filt | head -n 3 | paste -sd, -))")
        fi
    done < <(grep -oE '@(GLIBC|GLIBCXX|CXXABI|GCC)_[0-9A-Z_.]+$' <<<"$needed" | cut -c2- | sort -u)
    if [ ${#above[@]} -gt 0 ]; then
        echo "check-interface: $lib needs symbol versions above the declared floor (${floor[*]}):"
        printf '    %s\n' "${above[@]}"
        status=1
    fi
fi

# What the dynamic loader must find, and where it may look.
dynamic=$(readelf -d "$lib")
if [ $pc -eq 1 ]; then
    declared=(libaudio_platform.so libstdc++.so.6 libm.so.6 libgcc_s.so.1 libc.so.6 ld.so.1 ld-linux-x86-64.so.2)
else
    declared=(libc.so.6 libpthread.so.0 libstdc++.so.6 libgcc_s.so.1 ld.so.1)
    [ $controller -eq 1 ] || declared+=(ld-linux-x86-64.so.2)
fi
declared+=("${extra_needed[@]}")
undeclared=()
while read -r entry; do
    [ -z "$entry" ] || printf '%s\n' "${declared[@]}" | grep -qxF "$entry" || undeclared+=("$entry")
done < <(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
if [ ${#undeclared[@]} -gt 0 ]; then
    echo "check-interface: $lib records as needed what is not declared (${declared[*]}): ${undeclared[*]}"
    status=1
fi
if [ $pc -eq 0 ] && grep -E '\((RPATH|RUNPATH)\)' <<<"$dynamic"; then
    echo "check-interface: $lib has a search path of the build machine (the controller's loader decides)"
    status=1
fi
debuglink=$(readelf --string-dump=.gnu_debuglink "$lib" 2>/dev/null | sed -n 's/^ *\[ *0\] *//p' | head -n 1)
if [ -n "$debuglink" ] && [ ! -f "$(dirname "$lib")/$debuglink" ]; then
    echo "check-interface: $lib is stripped and its debug file $debuglink is not beside it: its ABI cannot be read"
    exit 1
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
