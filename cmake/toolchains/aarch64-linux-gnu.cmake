# 64-bit Arm (arm64), with Debian's g++-aarch64-linux-gnu and qemu-user.
set(ZV_CROSS_TRIPLET aarch64-linux-gnu)
set(ZV_CROSS_PROCESSOR aarch64)
set(ZV_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/CrossLinuxGnu.cmake)
