# The body of the cross toolchain files (aarch64-linux-gnu.cmake,
# x86_64-linux-gnu.cmake): a cross build on a Debian machine of the other
# architecture with that architecture added (dpkg --add-architecture): the
# cross compilers of crossbuild-essential-<arch>, the :<arch> -dev packages
# in the multiarch directories, and qemu-user to run what was built. The
# including file sets CMAKE_SYSTEM_PROCESSOR, PREBAKE_TRIPLET, PREBAKE_QEMU
# (the qemu-user program) and PREBAKE_LOADER (the target's dynamic loader).
#
# PREBAKE_CROSS_ROOT, when set, names a directory of unpacked -dev packages
# of the target that dpkg cannot install beside their native versions (not
# Multi-Arch: same); its pkg-config files are searched before the system's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${PREBAKE_TRIPLET})
set(CMAKE_C_COMPILER ${PREBAKE_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PREBAKE_TRIPLET}-g++)

# Libraries, headers and CMake packages come from the target's directories
# only; programs (pkg-config, python3) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${PREBAKE_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PREBAKE_CROSS_ROOT)
set(prebake_pc_dirs /usr/lib/${PREBAKE_TRIPLET}/pkgconfig /usr/share/pkgconfig)
if(PREBAKE_CROSS_ROOT)
  list(PREPEND prebake_pc_dirs
       ${PREBAKE_CROSS_ROOT}/usr/lib/${PREBAKE_TRIPLET}/pkgconfig)
  list(APPEND CMAKE_FIND_ROOT_PATH ${PREBAKE_CROSS_ROOT})
endif()
string(REPLACE ";" ":" prebake_pc_dirs "${prebake_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${prebake_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test programs (gtest_discover_tests, CTest) run under user-mode emulation.
# The :<arch> -dev packages bring the target's C library into the multiarch
# directories, and its dynamic loader to its usual place; that loader must
# be the one run, since a loader and a C library of different builds hang at
# the first thread. The cross compiler's copy in /usr/<triplet> (-L) serves
# only where the multiarch one is missing.
find_program(PREBAKE_QEMU_PROGRAM NAMES ${PREBAKE_QEMU} ${PREBAKE_QEMU}-static
             NO_CMAKE_FIND_ROOT_PATH)
if(PREBAKE_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PREBAKE_QEMU_PROGRAM})
  if(NOT EXISTS ${PREBAKE_LOADER})
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -L /usr/${PREBAKE_TRIPLET})
  endif()
endif()
