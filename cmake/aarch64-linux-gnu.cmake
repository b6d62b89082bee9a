# Cross build for linux/arm64 on a Debian amd64 machine with the arm64
# architecture added (dpkg --add-architecture arm64): the cross compilers of
# crossbuild-essential-arm64, the :arm64 -dev packages in the multiarch
# directories, and qemu-user to run what was built.
#
# PREBAKE_CROSS_ROOT, when set, names a directory of unpacked arm64 -dev
# packages that dpkg cannot install beside their amd64 versions (not
# Multi-Arch: same); its pkg-config files are searched before the system's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries, headers and CMake packages come from the target's directories
# only; programs (pkg-config, python3) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PREBAKE_CROSS_ROOT)
set(prebake_pc_dirs /usr/lib/aarch64-linux-gnu/pkgconfig /usr/share/pkgconfig)
if(PREBAKE_CROSS_ROOT)
  list(PREPEND prebake_pc_dirs
       ${PREBAKE_CROSS_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig)
  list(APPEND CMAKE_FIND_ROOT_PATH ${PREBAKE_CROSS_ROOT})
endif()
string(REPLACE ";" ":" prebake_pc_dirs "${prebake_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${prebake_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test programs (gtest_discover_tests, CTest) run under user-mode emulation.
# The :arm64 -dev packages bring the target's C library into the multiarch
# directories, and its dynamic loader to /lib; that loader must be the one
# run, since a loader and a C library of different builds hang at the first
# thread. The cross compiler's copy in /usr/aarch64-linux-gnu (-L) serves
# only where the multiarch one is missing.
find_program(PREBAKE_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static
             NO_CMAKE_FIND_ROOT_PATH)
if(PREBAKE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PREBAKE_QEMU_AARCH64})
  if(NOT EXISTS /lib/ld-linux-aarch64.so.1)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -L /usr/aarch64-linux-gnu)
  endif()
endif()
