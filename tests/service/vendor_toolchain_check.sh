#!/usr/bin/env bash
# The instrument configuration built with a vendor's toolchain: tools of another prefix and a sysroot of
# their own, given as the README says (AUDIO_PPC_TOOLCHAIN_PREFIX, CMAKE_SYSROOT). A directory of wrapper
# scripts stands in for the vendor's SDK: its compiler takes its headers and libraries from the sysroot
# it is given, as a vendor's does, and calls Debian's cross compiler; its sysroot is laid out as a
# vendor's (usr/include, usr/lib, lib), made from the old runtime. Checked: the library is built by the
# vendor's tools with the sysroot, and passes the interface check; a small project of the same
# toolchain finds its libraries and pkg-config files in the sysroot, and its emulator runs a program
# with the sysroot's loader; $CC and $CXX choose the compilers too.
#
#   tests/service/vendor_toolchain_check.sh SOURCE OLD_RUNTIME_DIR BASELINE
set -euo pipefail
source=$1
runtime=$2/usr/powerpc-linux-gnu
baseline=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sdk=$work/sdk
bin=$sdk/bin
sysroot=$sdk/sysroot
prefix=$bin/ppc-vendor-linux-gnu-
log=$sdk/calls.log

# The sysroot: the runtime's headers and libraries under usr/, the loader's directory lib/, and the
# linker scripts naming the libraries where they lie in it.
mkdir -p "$bin" "$sysroot/usr/lib/pkgconfig"
cp -rs "$runtime/include" "$sysroot/usr/include"
cp -rs "$runtime/lib/." "$sysroot/usr/lib/"
ln -s usr/lib "$sysroot/lib"
ln -sf libstdc++.so.6 "$sysroot/usr/lib/libstdc++.so"
for script in "$sysroot"/usr/lib/*.so; do
    if grep -q 'GNU ld script' "$script" 2>/dev/null; then
        sed 's|/usr/powerpc-linux-gnu/lib/|/usr/lib/|g' "$(readlink -f "$script")" >"$script.new"
        mv "$script.new" "$script"
    fi
done
# shellcheck disable=SC2016 # the .pc file's variables
printf 'prefix=/usr\nincludedir=${prefix}/include/probe\nName: probe\nDescription: probe\nVersion: 1\nCflags: -I${includedir}\n' \
    >"$sysroot/usr/lib/pkgconfig/vendor-probe.pc"

# The compilers: headers, start files and libraries from --sysroot, the compiler's own headers kept.
gcc_include=$(powerpc-linux-gnu-gcc -print-file-name=include)
for lang in gcc g++; do
    if [ $lang = g++ ]; then
        # shellcheck disable=SC2016 # the wrapper's variable
        cxx='-isystem $s/usr/include/c++/10 -isystem $s/usr/include/c++/10/powerpc-linux-gnu -isystem $s/usr/include/c++/10/backward'
    else
        cxx=''
    fi
    cat >"$prefix$lang" <<EOF
#!/bin/sh
echo "$lang \$*" >>"$log"
s=
for a; do case \$a in --sysroot=*) s=\${a#--sysroot=} ;; esac; done
[ -n "\$s" ] || exec powerpc-linux-gnu-$lang "\$@"
exec powerpc-linux-gnu-$lang -nostdinc $cxx -isystem $gcc_include -isystem \$s/usr/include \\
    -B\$s/usr/lib/ -L\$s/usr/lib -Wno-uninitialized -Wno-maybe-uninitialized "\$@"
EOF
done
for tool in ar ranlib nm objcopy objdump readelf strip ld addr2line; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\nexec powerpc-linux-gnu-%s "$@"\n' "$tool" "$log" "$tool" >"$prefix$tool"
done
chmod +x "$bin"/*

toolchain=$source/cmake/toolchain-powerpc.cmake
args=(-S "$source" -B "$work/tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAUDIO_INSTRUMENT=ON -DAUDIO_BUILD_TESTS=OFF
    "-DCMAKE_TOOLCHAIN_FILE=$toolchain" "-DAUDIO_PPC_TOOLCHAIN_PREFIX=$prefix" "-DCMAKE_SYSROOT=$sysroot")
cmake "${args[@]}" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/tree" --target audio >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
lib=$work/tree/audio/libaudio.so.0.1.0
grep -q "^g++ .*--sysroot=$sysroot.* -c .*audio/outroute.cpp" "$log" ||
    { echo "the vendor's compiler did not compile the library with the sysroot:"; cat "$log"; exit 1; }
grep -q "^g++ .*--sysroot=$sysroot.* -shared " "$log" ||
    { echo "the vendor's compiler did not link the library with the sysroot"; exit 1; }
grep -q "^objcopy .*--strip-unneeded" "$log" || { echo "the library was not stripped with the vendor's objcopy"; exit 1; }
"$source/scripts/check-interface.sh" "$lib" "$baseline"

# The toolchain's searches and emulator, seen from a small project chosen by $CC and $CXX.
mkdir -p "$work/probe"
cat >"$work/probe/probe.c" <<'EOF'
#include <stdio.h>
int main(void) { puts("probe ran"); return 0; }
EOF
# shellcheck disable=SC2016,SC2028 # CMake's variables and escapes, for CMake
{
    echo 'cmake_minimum_required(VERSION 3.20)'
    echo 'project(probe C)'
    echo 'find_library(PROBE_C c REQUIRED)'
    echo 'find_package(PkgConfig REQUIRED)'
    echo 'pkg_check_modules(PROBE REQUIRED vendor-probe)'
    echo 'add_executable(probe probe.c)'
    echo 'file(WRITE ${CMAKE_BINARY_DIR}/found "${PROBE_C}\n${PROBE_INCLUDE_DIRS}\n${CMAKE_CROSSCOMPILING_EMULATOR}\n${CMAKE_C_COMPILER}\n")'
} >"$work/probe/CMakeLists.txt"
if ! CC=${prefix}gcc CXX=${prefix}g++ cmake -S "$work/probe" -B "$work/probe/build" "-DCMAKE_TOOLCHAIN_FILE=$toolchain" \
    "-DCMAKE_SYSROOT=$sysroot" >"$work/probe.log" 2>&1 || ! cmake --build "$work/probe/build" >>"$work/probe.log" 2>&1; then
    cat "$work/probe.log"
    exit 1
fi
mapfile -t found <"$work/probe/build/found"
[[ ${found[0]} == "$sysroot"/* ]] || { echo "find_library found ${found[0]}, not in the sysroot"; exit 1; }
[ "${found[1]}" = "$sysroot/usr/include/probe" ] || { echo "pkg-config gave ${found[1]}, not the sysroot's"; exit 1; }
[[ ";${found[2]};" == *";-L;$sysroot;"* ]] || { echo "the emulator (${found[2]}) does not load from the sysroot"; exit 1; }
[ "${found[3]}" = "${prefix}gcc" ] || { echo "\$CC was not taken: ${found[3]}"; exit 1; }
IFS=';' read -r -a emulator <<<"${found[2]}"
"${emulator[@]}" "$work/probe/build/probe" | grep -q 'probe ran' || { echo "the probe did not run under ${found[2]}"; exit 1; }
echo "built with $prefix and the sysroot $sysroot; the searches and the emulator use the sysroot"
