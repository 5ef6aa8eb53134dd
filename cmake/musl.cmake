# SPDX-License-Identifier: MIT
# The library, morvutil and the C tool test against musl instead of glibc,
# with Debian's musl-dev (and musl-dev:armhf for the device).  The whole musl
# setting is here: C goes through musl's specs file, like musl-gcc; C++ (the
# library's own sources) is compiled by the same GCC with its C++ headers,
# then musl's C headers, then GCC's own, and linked by the C driver, so no
# glibc header or object is involved.
# MORV_MUSL_TARGET: x86_64 (the build machine) or armhf (the device).

# CMake would add the C++ compiler's own run-time libraries and directories
# (glibc's) to links of C++ objects; this clears them once project() ran.
set(CMAKE_PROJECT_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/musl/after_project.cmake)
set(MORV_MUSL_TARGET x86_64 CACHE STRING "musl target: x86_64 or armhf")
set(MORV_LIBC musl)

if(MORV_MUSL_TARGET STREQUAL armhf)
    set(CMAKE_SYSTEM_NAME Linux)
    set(CMAKE_SYSTEM_PROCESSOR arm)
    set(gnu_triple arm-linux-gnueabihf)
    set(musl_triple arm-linux-musleabihf)
    # The program's interpreter, /lib/ld-musl-armhf.so.1, is musl's own.
    find_program(MORV_QEMU_ARM qemu-arm REQUIRED)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${MORV_QEMU_ARM})
elseif(MORV_MUSL_TARGET STREQUAL x86_64)
    set(gnu_triple x86_64-linux-gnu)
    set(musl_triple x86_64-linux-musl)
else()
    message(FATAL_ERROR "MORV_MUSL_TARGET must be x86_64 or armhf, is ${MORV_MUSL_TARGET}")
endif()

set(specs /usr/lib/${musl_triple}/musl-gcc.specs)
if(NOT EXISTS ${specs})
    message(FATAL_ERROR "${specs} missing: apt-get install musl-dev (musl-dev:armhf for armhf)")
endif()
set(CMAKE_C_COMPILER ${gnu_triple}-gcc)
set(CMAKE_CXX_COMPILER ${gnu_triple}-g++)
set(CMAKE_C_FLAGS_INIT "-specs=${specs}")
# GCC's shared libgcc_s is a glibc build's; nothing of libgcc is used anyway.
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static-libgcc)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static-libgcc)

# GCC's C++ header directories, in its own order.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -xc++ -E -v /dev/null
                ERROR_VARIABLE search OUTPUT_QUIET)
string(REGEX MATCH "#include <...> search starts here:\n(.*)End of search list" search "${search}")
string(REGEX MATCHALL "[^ \n]+" search_dirs "${CMAKE_MATCH_1}")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
set(cxx_flags -nostdinc)
foreach(dir IN LISTS search_dirs)
    if(dir MATCHES "/c\\+\\+/")
        list(APPEND cxx_flags -isystem ${dir})
    endif()
endforeach()
list(APPEND cxx_flags -isystem /usr/include/${musl_triple} -isystem ${gcc_include}
     -include ${CMAKE_CURRENT_LIST_DIR}/musl/glibc_prereq.h)
list(JOIN cxx_flags " " CMAKE_CXX_FLAGS_INIT)

set(CMAKE_INSTALL_LIBDIR lib/${musl_triple} CACHE PATH "Object code libraries")
set(CMAKE_FIND_ROOT_PATH /usr/lib/${musl_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
