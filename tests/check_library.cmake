# SPDX-License-Identifier: MIT
# Checks the built library's dynamic symbol table and run-time dependencies,
# or the static archive's global symbols.
set(expected fileRead is_emmc_blk morv_escape_parameter morv_lib_find_pid_by_name morv_lib_help
             mtd_open subcmd)

# ARCHIVE=ON: LIBRARY is the static archive, whose global symbols count.
if(ARCHIVE)
    set(nm_table -g)
else()
    set(nm_table -D)
endif()
execute_process(COMMAND ${NM} ${nm_table} --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(exported)
foreach(line IN LISTS lines)
    # "ADDRESS TYPE NAME[@@VERSION]"; the version node itself shows as type A.
    if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^@ ]+)")
        if(NOT CMAKE_MATCH_1 STREQUAL "A")
            list(APPEND exported ${CMAKE_MATCH_2})
        endif()
    endif()
endforeach()
list(SORT exported)
if(NOT exported STREQUAL expected)
    message(FATAL_ERROR "exported: ${exported}\nexpected: ${expected}")
endif()

if(ARCHIVE)
    message(STATUS "global symbols: ${exported}")
    return()
endif()

execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]]+)\\]" needed_lines "${dynamic}")
set(needed)
foreach(line IN LISTS needed_lines)
    string(REGEX REPLACE ".*\\[([^]]+)\\].*" "\\1" lib "${line}")
    list(APPEND needed ${lib})
endforeach()
if(NOT needed MATCHES "^${NEEDED_LIBC}$")
    message(FATAL_ERROR "NEEDED must be the C library's own objects (${NEEDED_LIBC}), is: ${needed}")
endif()
if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[libmorv_lib_utility\\.so\\.1\\]")
    message(FATAL_ERROR "SONAME is not libmorv_lib_utility.so.1:\n${dynamic}")
endif()
message(STATUS "exports: ${exported}; needs: ${needed}")
