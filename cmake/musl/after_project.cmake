# SPDX-License-Identifier: MIT
# Part of musl.cmake, run after project(): the library links no C++ run time,
# and glibc's must not come in through CMake's implicit link settings.
set(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "")
set(CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "")
