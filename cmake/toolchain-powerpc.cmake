# Cross build for the instrument's controller: 32-bit big-endian PowerPC with a classic (hard-float) FPU,
# tests run under user-mode qemu.
#
#   cmake -S . -B build/ppc -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-powerpc.cmake
#
# By default Debian's cross compiler (powerpc-linux-gnu-gcc, GCC 12) links against Debian 11's older
# PowerPC runtime (glibc 2.31, GCC 10's libstdc++), fetched into the build tree by
# scripts/fetch-old-runtime.sh, so that what it builds runs on older controllers as well.
#
# Another toolchain, such as a vendor's SDK:
#   AUDIO_PPC_TOOLCHAIN_PREFIX  prefix of its tools, a name on the PATH or a path
#                               (/opt/sdk/bin/powerpc-vendor-linux-gnu-); or CMAKE_C_COMPILER and
#                               CMAKE_CXX_COMPILER (or $CC and $CXX) as full paths
#   CMAKE_SYSROOT               its sysroot: given to the compiler, and the root of every library, header,
#                               package and pkg-config search and of qemu's -L
# With either, the toolchain's own runtime is used (AUDIO_OLD_RUNTIME defaults to OFF).
#   AUDIO_OLD_RUNTIME           ON: link against the old runtime; OFF: against the compiler's own
#   AUDIO_PPC_QEMU_CPU          the core that qemu emulates for the tests (default e300c3)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

# Checks of the compiler re-read this file in trees of their own: they get the same choices.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AUDIO_PPC_TRIPLE AUDIO_PPC_TOOLCHAIN_PREFIX AUDIO_OLD_RUNTIME
     AUDIO_OLD_RUNTIME_DIR AUDIO_PPC_QEMU_CPU)

set(AUDIO_PPC_TRIPLE powerpc-linux-gnu CACHE STRING "Target triple of Debian's cross toolchain")
set(audio_debian_prefix ${AUDIO_PPC_TRIPLE}-)
if(AUDIO_PPC_TOOLCHAIN_PREFIX OR CMAKE_C_COMPILER OR CMAKE_CXX_COMPILER OR DEFINED ENV{CC} OR DEFINED ENV{CXX}
   OR CMAKE_SYSROOT)
  set(audio_vendor_toolchain ON)
else()
  set(audio_vendor_toolchain OFF)
endif()
set(AUDIO_PPC_TOOLCHAIN_PREFIX ${audio_debian_prefix} CACHE STRING "Prefix of the cross compiler's tools")
if(NOT CMAKE_C_COMPILER AND NOT DEFINED ENV{CC})
  set(CMAKE_C_COMPILER ${AUDIO_PPC_TOOLCHAIN_PREFIX}gcc)
endif()
if(NOT CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
  set(CMAKE_CXX_COMPILER ${AUDIO_PPC_TOOLCHAIN_PREFIX}g++)
endif()

if(audio_vendor_toolchain)
  set(audio_old_runtime_default OFF)
else()
  set(audio_old_runtime_default ON)
endif()
option(AUDIO_OLD_RUNTIME "Link against Debian 11's PowerPC runtime (glibc 2.31, GCC 10's libstdc++)"
       ${audio_old_runtime_default})
set(AUDIO_OLD_RUNTIME_DIR ${CMAKE_BINARY_DIR}/old-runtime CACHE PATH
    "Where scripts/fetch-old-runtime.sh puts the old runtime")
set(AUDIO_PPC_QEMU_CPU e300c3 CACHE STRING "The PowerPC core that qemu emulates for the tests")

# The target's root: where its C library and dynamic loader are (qemu's -L) and where its libraries,
# headers, packages and pkg-config files are looked for.
if(AUDIO_OLD_RUNTIME)
  if(CMAKE_SYSROOT)
    message(FATAL_ERROR "AUDIO_OLD_RUNTIME links against a runtime of its own: give CMAKE_SYSROOT with -DAUDIO_OLD_RUNTIME=OFF")
  endif()
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/fetch-old-runtime.sh ${AUDIO_OLD_RUNTIME_DIR}
                  RESULT_VARIABLE audio_fetch_result)
  if(NOT audio_fetch_result EQUAL 0)
    message(FATAL_ERROR "The old PowerPC runtime could not be fetched (see above). To build against the cross "
                        "compiler's current runtime instead, configure with -DAUDIO_OLD_RUNTIME=OFF.")
  endif()
  set(AUDIO_PPC_TARGET_ROOT ${AUDIO_OLD_RUNTIME_DIR}/usr/${AUDIO_PPC_TRIPLE})
  set(audio_old_gcc_lib ${AUDIO_OLD_RUNTIME_DIR}/usr/lib/gcc-cross/${AUDIO_PPC_TRIPLE}/10)
  # Debian's cross compiler has no sysroot of its own to move: its headers and libraries are replaced
  # outright. The compiler's own headers (stddef.h, the intrinsics) stay; the C and C++ library headers
  # are the old runtime's, in the compiler's usual order.
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include OUTPUT_VARIABLE audio_gcc_include
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(audio_c_includes "-nostdinc -isystem ${audio_gcc_include} -isystem ${AUDIO_PPC_TARGET_ROOT}/include")
  set(audio_cxx_root ${AUDIO_PPC_TARGET_ROOT}/include/c++/10)
  set(audio_cxx_includes "-nostdinc -isystem ${audio_cxx_root} -isystem ${audio_cxx_root}/${AUDIO_PPC_TRIPLE} \
-isystem ${audio_cxx_root}/backward -isystem ${audio_gcc_include} -isystem ${AUDIO_PPC_TARGET_ROOT}/include")
  set(CMAKE_C_FLAGS_INIT "${audio_c_includes}")
  # GCC 12 warns falsely about GCC 10's std::function (a moved-from _Any_data "used uninitialized");
  # the library itself is built with those warnings on (audio/CMakeLists.txt).
  set(CMAKE_CXX_FLAGS_INIT "${audio_cxx_includes} -Wno-uninitialized -Wno-maybe-uninitialized")
  # Start files and libraries of the old runtime first; --sysroot lets the linker find the files that
  # its linker scripts (libc.so) name by their absolute paths.
  set(audio_runtime_link "--sysroot=${AUDIO_OLD_RUNTIME_DIR} -B${AUDIO_PPC_TARGET_ROOT}/lib/ \
-L${AUDIO_PPC_TARGET_ROOT}/lib -L${audio_old_gcc_lib} -Wl,-rpath-link,${AUDIO_PPC_TARGET_ROOT}/lib")
  # The tests also run on the compiler's current runtime, Debian's own (tests/instrument_tests.cmake).
  set(AUDIO_PPC_CURRENT_EMULATOR qemu-ppc -cpu ${AUDIO_PPC_QEMU_CPU} -L /usr/${AUDIO_PPC_TRIPLE})
elseif(CMAKE_SYSROOT)
  set(AUDIO_PPC_TARGET_ROOT ${CMAKE_SYSROOT})
  set(audio_runtime_link "")
else()
  set(AUDIO_PPC_TARGET_ROOT /usr/${AUDIO_PPC_TRIPLE})
  set(audio_runtime_link "")
endif()

# Test binaries (and gtest_discover_tests' listing of them) run through the emulator, on the named
# core, with the target's dynamic loader and C library from its root.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc;-cpu;${AUDIO_PPC_QEMU_CPU};-L;${AUDIO_PPC_TARGET_ROOT})

# Look for libraries, headers and packages only in the target's tree, never the host's; programs
# (code generators, tools run at build time) come from the host. A prefix that the user names
# (CMAKE_PREFIX_PATH, such as a staging directory) is taken as it is.
list(APPEND CMAKE_FIND_ROOT_PATH ${AUDIO_PPC_TARGET_ROOT} ${CMAKE_PREFIX_PATH} $ENV{CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR}
    "${AUDIO_PPC_TARGET_ROOT}/usr/lib/pkgconfig:${AUDIO_PPC_TARGET_ROOT}/usr/share/pkgconfig:${AUDIO_PPC_TARGET_ROOT}/lib/pkgconfig:${AUDIO_PPC_TARGET_ROOT}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
if(CMAKE_SYSROOT)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
endif()

# The emulator does not read the host's ld.so cache for the target; binaries in the build tree find the
# project's shared libraries through their build RPATH (kept absolute, and RUNPATH-free so it also
# covers libraries loaded by other libraries). Thread-local storage goes through the plain
# __tls_get_addr of every glibc (the optimised entry needs 2.22).
set(CMAKE_SKIP_BUILD_RPATH OFF)
set(CMAKE_BUILD_RPATH_USE_ORIGIN OFF)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--disable-new-dtags -Wl,--no-tls-get-addr-optimize ${audio_runtime_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--disable-new-dtags -Wl,--no-tls-get-addr-optimize ${audio_runtime_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,--disable-new-dtags -Wl,--no-tls-get-addr-optimize ${audio_runtime_link}")
