# SPDX-License-Identifier: MIT
# libmorv_lib_utility.a for programs linked statically (rescue and initramfs
# tools): the library's objects joined into one with ld -r, everything but
# the seven functions made local, so the archive defines no other global
# symbol for the program's own names to clash with.
add_library(morv_static_objects OBJECT ${MORV_SOURCES})
morv_compile_library_sources(morv_static_objects)

# The version script's global names, one per line, for objcopy.
file(STRINGS cmake/morv_lib_utility.map map_lines REGEX "^[ \t]*[A-Za-z_][A-Za-z0-9_]*;")
set(keep_list "")
foreach(line IN LISTS map_lines)
    string(REGEX REPLACE "[ \t;]" "" name "${line}")
    string(APPEND keep_list "${name}\n")
endforeach()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/static_exports.txt "${keep_list}")

set(joined ${CMAKE_CURRENT_BINARY_DIR}/morv_lib_utility_joined.o)
add_custom_command(OUTPUT ${joined}
    # Without its section groups: the inline functions it shares with a C++
    # program (std::string_view's, say) stay its own local copies, where a
    # group the program also has would be dropped for the program's.
    COMMAND ${CMAKE_LINKER} -r --force-group-allocation -o ${joined}
            $<TARGET_OBJECTS:morv_static_objects>
    COMMAND ${CMAKE_OBJCOPY} --keep-global-symbols=${CMAKE_CURRENT_BINARY_DIR}/static_exports.txt
            ${joined}
    DEPENDS morv_static_objects $<TARGET_OBJECTS:morv_static_objects> cmake/morv_lib_utility.map
    COMMAND_EXPAND_LISTS VERBATIM)
set_source_files_properties(${joined} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)

add_library(morv_lib_utility_static STATIC ${joined})
add_library(morv::utility_static ALIAS morv_lib_utility_static)
target_include_directories(morv_lib_utility_static PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(morv_lib_utility_static PROPERTIES OUTPUT_NAME morv_lib_utility
                      LINKER_LANGUAGE C EXPORT_NAME utility_static)
install(TARGETS morv_lib_utility_static EXPORT morv_lib_utilityTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
