# SPDX-License-Identifier: MIT
# Run paths of the installed programs, set here rather than by CMake.
#
# CMake rewrites a program's run path when it installs it, and to make room
# it ends the build tree's run path with a ':': an empty element, which the
# loader takes for the current directory.  So each installed program is
# linked with the run path it keeps in the build tree (the library's
# directory, from $ORIGIN), padded with '/' (a longer spelling of the same
# directory) to room for the installed one, which installing then writes:
# none under /usr, where the loader looks anyway (and Debian wants none);
# $ORIGIN and the way to the library directory in any other prefix, so that
# PREFIX/bin/morvutil runs from where it is.

# morv_install_runpath(DESTINATION COMPONENT TARGET...): for targets that
# install(TARGETS) puts into DESTINATION, relative to the prefix.
function(morv_install_runpath destination component)
    file(RELATIVE_PATH to_libdir /${destination} /${CMAKE_INSTALL_LIBDIR})
    set(installed "$ORIGIN/${to_libdir}")
    foreach(target IN LISTS ARGN)
        get_target_property(type ${target} TYPE)
        get_target_property(options ${target} LINK_OPTIONS)
        if(NOT type STREQUAL "EXECUTABLE" OR "-static" IN_LIST options)
            continue() # a static program has no run path
        endif()
        get_target_property(dir ${target} BINARY_DIR)
        file(RELATIVE_PATH to_library ${dir} ${PROJECT_BINARY_DIR})
        set(build "$ORIGIN/${to_library}")
        string(LENGTH "${installed}" room)
        string(LENGTH "${build}" length)
        while(length LESS room)
            string(APPEND build "/")
            math(EXPR length "${length} + 1")
        endwhile()
        set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON
                                                   INSTALL_RPATH "${build}")
        install(CODE "
            set(program \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\")
            if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
                file(RPATH_REMOVE FILE \"\${program}\")
            else()
                file(RPATH_SET FILE \"\${program}\" NEW_RPATH \"${installed}\")
            endif()"
            COMPONENT ${component})
    endforeach()
endfunction()
