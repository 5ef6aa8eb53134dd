# SPDX-License-Identifier: MIT
# Cross build for the device (32-bit ARM, hard float) with Debian's
# g++-arm-linux-gnueabihf; test programs run under user-mode QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(MORV_TARGET_TRIPLE arm-linux-gnueabihf)
# Debian's multiarch layout, which GNUInstallDirs picks only for native builds.
set(CMAKE_LIBRARY_ARCHITECTURE ${MORV_TARGET_TRIPLE})
set(CMAKE_INSTALL_LIBDIR lib/${MORV_TARGET_TRIPLE} CACHE PATH "Object code libraries (multiarch)")
set(CMAKE_C_COMPILER ${MORV_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MORV_TARGET_TRIPLE}-g++)
set(MORV_SYSROOT /usr/${MORV_TARGET_TRIPLE} CACHE PATH "Target libraries for qemu-arm's -L")

find_program(MORV_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MORV_QEMU_ARM} -L ${MORV_SYSROOT})

set(CMAKE_FIND_ROOT_PATH ${MORV_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
