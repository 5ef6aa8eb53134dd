# SPDX-License-Identifier: MIT
# Cross build for the device (32-bit ARM, hard float) with Debian's
# g++-arm-linux-gnueabihf; test programs run under qemu-arm.  For use
# without the presets: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(MORV_TARGET_TRIPLE arm-linux-gnueabihf CACHE STRING "GNU triplet of the target")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
