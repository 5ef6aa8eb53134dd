# SPDX-License-Identifier: MIT
# What find_package(morv_lib_utility REQUEST) answers, for a version between
# releases (1.5.0~dev) and for its release (1.5.0): the package's version
# file configured both ways, asked by find_package itself.  Then the
# build's own version file says the build's version.
# Usage: cmake -DSOURCE=DIR -DBUILD=DIR -DVERSION=V -DWORK=DIR -P check_package_version.cmake
cmake_minimum_required(VERSION 3.25)

# request | marked | released: Y found, N refused
set(rows
    "|Y|Y" "1|Y|Y" "1.4|Y|Y" "1.4.9|Y|Y" "1.5|N|Y" "1.5.0|N|Y" "1.5.1|N|N" "2|N|N" "0.9|N|N"
    "1.4...<1.5|Y|N" "1.4...1.5|Y|Y" "1.5...<2|N|Y" "1.0...<1.4|N|N" "1.5.0 EXACT|N|Y"
    "1.4 EXACT|N|N")
set(CMAKE_SIZEOF_VOID_P 8)
set(failures 0)
foreach(state marked released)
    set(PROJECT_VERSION 1.5.0)
    set(PROJECT_VERSION_MAJOR 1)
    if(state STREQUAL marked)
        set(MORV_PRERELEASE dev)
        set(MORV_VERSION 1.5.0~dev)
    else()
        set(MORV_PRERELEASE "")
        set(MORV_VERSION 1.5.0)
    endif()
    set(dir ${WORK}/${state})
    configure_file(${SOURCE}/cmake/morv_lib_utilityConfigVersion.cmake.in
                   ${dir}/morv_lib_utilityConfigVersion.cmake @ONLY)
    file(WRITE ${dir}/morv_lib_utilityConfig.cmake "")
    foreach(row IN LISTS rows)
        string(REPLACE "|" ";" row "${row}")
        list(GET row 0 request)
        if(state STREQUAL marked)
            list(GET row 1 want)
        else()
            list(GET row 2 want)
        endif()
        separate_arguments(request_words UNIX_COMMAND "${request}")
        unset(morv_lib_utility_DIR CACHE)
        unset(morv_lib_utility_DIR)
        find_package(morv_lib_utility ${request_words} QUIET CONFIG PATHS ${dir} NO_DEFAULT_PATH)
        set(got N)
        if(morv_lib_utility_FOUND)
            set(got Y)
            if(NOT morv_lib_utility_VERSION STREQUAL MORV_VERSION)
                message(SEND_ERROR "${MORV_VERSION}: found as version ${morv_lib_utility_VERSION}")
            endif()
        endif()
        if(got STREQUAL want)
            message(STATUS "PASS: ${MORV_VERSION} asked for '${request}': ${got}")
        else()
            message(SEND_ERROR "FAIL: ${MORV_VERSION} asked for '${request}': ${got}, not ${want}")
            math(EXPR failures "${failures} + 1")
        endif()
    endforeach()
endforeach()

# A package of another pointer size is no answer.
set(CMAKE_SIZEOF_VOID_P 4)
unset(morv_lib_utility_DIR CACHE)
find_package(morv_lib_utility 1 QUIET CONFIG PATHS ${WORK}/released NO_DEFAULT_PATH)
if(morv_lib_utility_FOUND)
    message(SEND_ERROR "FAIL: a 64-bit package answers a 32-bit build")
    math(EXPR failures "${failures} + 1")
else()
    message(STATUS "PASS: a 64-bit package is no answer to a 32-bit build")
endif()

# The build's own file is of the build's version.
unset(CMAKE_SIZEOF_VOID_P)
include(${BUILD}/morv_lib_utilityConfigVersion.cmake)
if(NOT PACKAGE_VERSION STREQUAL VERSION)
    message(SEND_ERROR "FAIL: the build's package says ${PACKAGE_VERSION}, the build ${VERSION}")
    math(EXPR failures "${failures} + 1")
else()
    message(STATUS "PASS: the build's package is version ${VERSION}")
endif()
message(STATUS "${failures} failures")
