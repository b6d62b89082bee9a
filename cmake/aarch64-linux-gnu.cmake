# Cross build for linux/arm64 on a Debian amd64 machine; see
# debian-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PREBAKE_TRIPLET aarch64-linux-gnu)
set(PREBAKE_QEMU qemu-aarch64)
set(PREBAKE_LOADER /lib/ld-linux-aarch64.so.1)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
