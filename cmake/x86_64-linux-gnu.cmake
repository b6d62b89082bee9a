# Cross build for linux/amd64 on a Debian arm64 machine; see
# debian-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PREBAKE_TRIPLET x86_64-linux-gnu)
set(PREBAKE_QEMU qemu-x86_64)
set(PREBAKE_LOADER /lib64/ld-linux-x86-64.so.2)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
