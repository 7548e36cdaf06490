# Cross build for the instrument's controller: 32-bit big-endian PowerPC, Debian's cross toolchain,
# tests run under user-mode qemu.
#
#   cmake -S . -B build/ppc -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-powerpc.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(AUDIO_PPC_TRIPLE powerpc-linux-gnu)
set(AUDIO_PPC_SYSROOT /usr/${AUDIO_PPC_TRIPLE})

set(CMAKE_C_COMPILER ${AUDIO_PPC_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${AUDIO_PPC_TRIPLE}-g++)

# Test binaries (and gtest_discover_tests' listing of them) run through the emulator, which loads the
# target's dynamic loader and libc from the cross sysroot.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc;-L;${AUDIO_PPC_SYSROOT})

# Look for libraries, headers and packages only in the target's tree, never the host's; programs
# (code generators, tools run at build time) come from the host.
set(CMAKE_FIND_ROOT_PATH ${AUDIO_PPC_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${AUDIO_PPC_SYSROOT}/lib/pkgconfig:${AUDIO_PPC_SYSROOT}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The emulator does not read the host's ld.so cache for the target; binaries in the build tree find the
# project's shared libraries through their build RPATH (kept absolute, and RUNPATH-free so it also
# covers libraries loaded by other libraries).
set(CMAKE_SKIP_BUILD_RPATH OFF)
set(CMAKE_BUILD_RPATH_USE_ORIGIN OFF)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--disable-new-dtags")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--disable-new-dtags")
