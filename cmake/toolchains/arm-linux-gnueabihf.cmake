# 32-bit Arm, hard float (armhf), with Debian's g++-arm-linux-gnueabihf and qemu-user.
set(ZV_CROSS_TRIPLET arm-linux-gnueabihf)
set(ZV_CROSS_PROCESSOR arm)
set(ZV_CROSS_QEMU qemu-arm)
# GCC notes, at every std::vector of 64-bit-aligned elements, that their passing changed in
# GCC 7.1; everything here is built with one compiler, so the notes are noise.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/CrossLinuxGnu.cmake)
