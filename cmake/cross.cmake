# SPDX-License-Identifier: MIT
# Cross build for one Debian architecture, from its GNU triplet
# (MORV_TARGET_TRIPLE, set by the preset) and Debian's g++-TRIPLET; test
# programs run under user-mode QEMU, with the CPU given where the oldest
# board of that architecture must be emulated.
set(MORV_TARGET_TRIPLE "" CACHE STRING "GNU triplet of the target, e.g. aarch64-linux-gnu")
# try_compile() projects read this file again and need the triplet too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MORV_TARGET_TRIPLE)
# Triplet, CMAKE_SYSTEM_PROCESSOR, user-mode QEMU, its -cpu (or -).
set(morv_cross_targets
    "arm-linux-gnueabihf arm qemu-arm -"
    # ARMv5TE boards: any newer instruction must fail the run.
    "arm-linux-gnueabi arm qemu-arm arm926"
    "aarch64-linux-gnu aarch64 qemu-aarch64 -"
    # Big-endian: shows any byte-order assumption.
    "s390x-linux-gnu s390x qemu-s390x -")
set(morv_cross_found OFF)
foreach(target IN LISTS morv_cross_targets)
    string(REPLACE " " ";" target "${target}")
    list(GET target 0 triple)
    if(triple STREQUAL MORV_TARGET_TRIPLE)
        list(GET target 1 CMAKE_SYSTEM_PROCESSOR)
        list(GET target 2 morv_qemu)
        list(GET target 3 morv_qemu_cpu)
        set(morv_cross_found ON)
    endif()
endforeach()
if(NOT morv_cross_found)
    message(FATAL_ERROR "MORV_TARGET_TRIPLE must be one of: ${morv_cross_targets}")
endif()
set(CMAKE_SYSTEM_NAME Linux)

# Debian's multiarch layout, which GNUInstallDirs picks only for native builds.
set(CMAKE_LIBRARY_ARCHITECTURE ${MORV_TARGET_TRIPLE})
set(CMAKE_INSTALL_LIBDIR lib/${MORV_TARGET_TRIPLE} CACHE PATH "Object code libraries (multiarch)")
set(CMAKE_C_COMPILER ${MORV_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MORV_TARGET_TRIPLE}-g++)
set(MORV_SYSROOT /usr/${MORV_TARGET_TRIPLE} CACHE PATH "Target libraries for QEMU's -L")

# The tests run under the emulator (tests/CMakeLists.txt insists on it); the
# library, or a tool of one's own, builds for the board without it.
find_program(MORV_QEMU ${morv_qemu})
if(MORV_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${MORV_QEMU} -L ${MORV_SYSROOT})
    if(NOT morv_qemu_cpu STREQUAL "-")
        list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -cpu ${morv_qemu_cpu})
    endif()
endif()

# A tool built against a staging directory names it in CMAKE_FIND_ROOT_PATH
# (-DCMAKE_FIND_ROOT_PATH=$HOME/staging) and finds the library's package
# there, the C library in the compiler's own tree.  Not CMAKE_SYSROOT:
# Debian's cross compilers keep the C library in /usr/<triplet>, which a
# --sysroot of the staging directory would hide.
if(NOT MORV_SYSROOT IN_LIST CMAKE_FIND_ROOT_PATH)
    list(APPEND CMAKE_FIND_ROOT_PATH ${MORV_SYSROOT})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
