# Shared part of the Debian cross toolchains: the triplet's cross compilers, the target's
# multiarch libraries from the host (dpkg --add-architecture), and the user-mode emulator that
# CTest and the tests use to run target programs.
#
# The emulator is plain qemu-user, without -L: the target's loader and libraries are installed
# at their multiarch paths on the host, where the target programs find them as on a device.
# Programs a test starts by exec (helper processes, the consumer) run through the kernel's
# binfmt_misc handlers, which .ci/setup registers.
#
# Set ZV_CROSS_TRIPLET, ZV_CROSS_PROCESSOR and ZV_CROSS_QEMU before including this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ZV_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${ZV_CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${ZV_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZV_CROSS_TRIPLET}-g++)

find_program(ZV_CROSS_EMULATOR NAMES ${ZV_CROSS_QEMU}-static ${ZV_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZV_CROSS_EMULATOR})
