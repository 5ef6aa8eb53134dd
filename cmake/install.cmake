# SPDX-License-Identifier: MIT
# Install layout, CMake package, pkg-config file and Debian packages.
include(CMakePackageConfigHelpers)

# Installed modes do not follow the builder's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(MORV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/morv_lib_utility)

install(TARGETS morv_lib_utility EXPORT morv_lib_utilityTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
            NAMELINK_COMPONENT development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/morv_lib_utility.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
# The C++ layer: the umbrella, one header a subsystem, and their detail.
install(FILES include/morv/utility.hpp include/morv/result.hpp include/morv/dispatch.hpp
              include/morv/escape.hpp include/morv/process.hpp include/morv/storage.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/morv COMPONENT development)
install(FILES include/morv/detail/cxx17.hpp include/morv/detail/pidfd.hpp
        include/morv/detail/proc_scan.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/morv/detail COMPONENT development)
install(EXPORT morv_lib_utilityTargets NAMESPACE morv::
    DESTINATION ${MORV_CMAKE_DIR} COMPONENT development)

configure_package_config_file(cmake/morv_lib_utilityConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/morv_lib_utilityConfig.cmake INSTALL_DESTINATION ${MORV_CMAKE_DIR})
# Callers of soname 1 keep working across every 1.x release; a marked
# version (1.5.0~dev) comes before its release.
configure_file(cmake/morv_lib_utilityConfigVersion.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/morv_lib_utilityConfigVersion.cmake @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/morv_lib_utilityConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/morv_lib_utilityConfigVersion.cmake
    DESTINATION ${MORV_CMAKE_DIR} COMPONENT development)

# The prefix is found from the file's own place, so an installed tree can be
# moved (cmake --install --prefix, DESTDIR, packages under /usr).
set(MORV_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# The way from an installed directory (relative to the prefix) back to the
# prefix, e.g. "../..", for files that find the prefix from their own place.
function(morv_path_to_prefix result dir)
    file(RELATIVE_PATH path /${dir} /)
    string(REGEX REPLACE "/$" "" path "${path}")
    set(${result} "${path}" PARENT_SCOPE)
endfunction()
morv_path_to_prefix(MORV_PC_TO_PREFIX ${MORV_PC_DIR})
configure_file(cmake/morv_lib_utility.pc.in ${CMAKE_CURRENT_BINARY_DIR}/morv_lib_utility.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/morv_lib_utility.pc
    DESTINATION ${MORV_PC_DIR} COMPONENT development)

# Man pages are installed compressed, as distributions ship them; -n keeps
# name and time out of the archive.  Installed by name, never as whole
# directories: built in the source directory (Buildroot, a plain `cmake .`),
# the output directories are the sources' own, and each page would be
# installed twice, as X.3 and X.3.gz.
find_program(MORV_GZIP gzip REQUIRED)
set(morv_man_sections 3)
set(morv_man3_pages subcmd.3 morv_lib_help.3 morv_lib_find_pid_by_name.3 fileRead.3 mtd_open.3
    is_emmc_blk.3 morv_escape_parameter.3)
set(morv_man3_component development)
# The tool's page comes with the tool, in the tool's component.
if(MORV_BUILD_EXAMPLES)
    list(APPEND morv_man_sections 1)
    set(morv_man1_pages morvutil.1)
    set(morv_man1_component tool)
endif()
set(compressed_pages)
foreach(section IN LISTS morv_man_sections)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/man/man${section})
    set(section_pages)
    foreach(page IN LISTS morv_man${section}_pages)
        add_custom_command(OUTPUT ${dir}/${page}.gz
            COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
            COMMAND ${MORV_GZIP} -9nc ${CMAKE_CURRENT_SOURCE_DIR}/man/man${section}/${page}
                    > ${dir}/${page}.gz
            DEPENDS man/man${section}/${page} VERBATIM)
        list(APPEND section_pages ${dir}/${page}.gz)
    endforeach()
    install(FILES ${section_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
            COMPONENT ${morv_man${section}_component})
    list(APPEND compressed_pages ${section_pages})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${compressed_pages})

# Debian packages: cpack -G DEB --config BUILD/CPackConfig.cmake.  They
# install under /usr whatever the build's own prefix.
# Labelled for the machine the compiler builds for, never the build
# machine's own: dpkg-architecture knows every Debian architecture's GNU
# triplet, the table below the common ones where it is missing.
execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine OUTPUT_VARIABLE morv_triplet
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
find_program(MORV_DPKG_ARCHITECTURE dpkg-architecture)
set(MORV_DEB_ARCH "")
if(MORV_DPKG_ARCHITECTURE AND morv_triplet)
    execute_process(COMMAND ${MORV_DPKG_ARCHITECTURE} -t${morv_triplet} -qDEB_HOST_ARCH
                    OUTPUT_VARIABLE MORV_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT MORV_DEB_ARCH)
    morv_lookup(MORV_DEB_ARCH "${morv_triplet}" x86_64-linux-gnu=amd64 i686-linux-gnu=i386
                aarch64-linux-gnu=arm64 arm-linux-gnueabihf=armhf arm-linux-gnueabi=armel
                s390x-linux-gnu=s390x riscv64-linux-gnu=riscv64 powerpc64le-linux-gnu=ppc64el)
endif()
if(NOT MORV_DEB_ARCH)
    message(WARNING "No Debian architecture for ${morv_triplet}: packages are labelled 'unknown'")
    set(MORV_DEB_ARCH unknown)
endif()
set(MORV_DEB_RUNTIME libmorv-lib-utility${MORV_SOVERSION})
set(MORV_DEB_DEV libmorv-lib-utility-dev)
set(MORV_DEB_TESTS libmorv-lib-utility-tests)
set(MORV_DEB_TOOL morvutil)

# The installed tests: the GoogleTest programs of a glibc build without
# sanitizers, a runner and what the programs need beside them.
set(MORV_TESTS_PACKAGE OFF)
if(BUILD_TESTING AND NOT MORV_SANITIZERS AND NOT MORV_LIBC STREQUAL "musl")
    set(MORV_TESTS_PACKAGE ON)
endif()
set(MORV_TESTS_DIR ${CMAKE_INSTALL_LIBEXECDIR}/morv_lib_utility)

# Each package's copyright (machine-readable, the license in full) and
# changelog, where Debian policy puts them.
file(READ LICENSE license)
string(REGEX REPLACE "\n$" "" license "${license}")
string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " license "${license}")
set(MORV_LICENSE_TEXT " ${license}")
configure_file(cmake/debian/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright @ONLY)
set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
    COMMAND ${MORV_GZIP} -9nc ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/changelog > ${changelog_gz}
    DEPENDS cmake/debian/changelog VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${changelog_gz})
set(morv_components runtime development)
if(MORV_BUILD_EXAMPLES)
    list(APPEND morv_components tool)
endif()
if(MORV_TESTS_PACKAGE)
    list(APPEND morv_components tests)
endif()
# Debian's own files (each package's copyright and changelog, lintian
# overrides); an image builder that packages the install itself (Yocto,
# Buildroot) turns them off.
option(MORV_DEBIAN_FILES "Install the files Debian packages carry in /usr/share/doc and lintian" ON)
foreach(component IN LISTS morv_components)
    if(NOT MORV_DEBIAN_FILES)
        break()
    endif()
    if(component STREQUAL runtime)
        set(package ${MORV_DEB_RUNTIME})
    elseif(component STREQUAL development)
        set(package ${MORV_DEB_DEV})
    elseif(component STREQUAL tool)
        set(package ${MORV_DEB_TOOL})
    else()
        set(package ${MORV_DEB_TESTS})
    endif()
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright ${changelog_gz}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libmorv-lib-utility)
set(CPACK_PACKAGE_VENDOR "The libmorv_lib_utility authors")
set(CPACK_PACKAGE_CONTACT "libmorv_lib_utility maintainers <maintainers@morv.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION "${MORV_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${morv_components})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${MORV_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The library and -dev of one architecture install beside another's
# (an armhf SDK on an amd64 machine): Multi-Arch: same, which their
# layout allows, every file either below lib/<triplet> or the same bytes
# on every architecture.  CPack has no setting for the field; its control
# file takes it as the line after Section's.
set(morv_multiarch_same "\nMulti-Arch: same")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${MORV_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "libs${morv_multiarch_same}")
# The newest versioned glibc symbol the library takes is stat64@GLIBC_2.33.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.33)")
# Tools linked against the library get "Depends: libmorv-lib-utility1 (>=
# this version)" from dpkg-shlibdeps; the trigger runs ldconfig.
# Our own shlibs file rather than CPack's, whose generation also adds
# maintainer scripts that call ldconfig where the trigger does it.
configure_file(cmake/debian/shlibs.in ${CMAKE_CURRENT_BINARY_DIR}/debian/shlibs @ONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/triggers
                                               ${CMAKE_CURRENT_BINARY_DIR}/debian/shlibs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "The shared library that the command-line tools and daemons of the device
load: sub-command dispatch, finding processes by executable name, reading
small /proc and /sys values, opening flash partitions by name, probing for
the eMMC, and escaping values for a POSIX shell. It keeps no state, starts
no threads, allocates no memory and needs only the C library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${MORV_DEB_DEV})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel${morv_multiarch_same}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${MORV_DEB_RUNTIME} (= ${MORV_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "Development files.
.
The C header, the header-only C++ layer over it (morv/utility.hpp), the
development link, the CMake package (morv::utility), the pkg-config file and
the section 3 manual pages for building tools against libmorv_lib_utility.")
# The tool on its own: the library's package then holds nothing that
# differs between architectures outside lib/<triplet>.
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${MORV_DEB_TOOL})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${MORV_DEB_RUNTIME} (>= ${MORV_VERSION}), libc6 (>= 2.34)")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "Small tool over libmorv_lib_utility.
.
morvutil puts the library's calls on the command line, for scripts and
for a look at the device by hand; morvutil(1) lists its sub-commands.")
set(CPACK_DEBIAN_TESTS_PACKAGE_NAME ${MORV_DEB_TESTS})
set(CPACK_DEBIAN_TESTS_PACKAGE_SECTION misc)
# The exact library and morvutil, and what the programs and the runner run
# on; the shells and locales of the escaping round trip are welcome.
set(CPACK_DEBIAN_TESTS_PACKAGE_DEPENDS
    "${MORV_DEB_RUNTIME} (= ${MORV_VERSION}), ${MORV_DEB_TOOL} (= ${MORV_VERSION}), libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0), dash, strace")
set(CPACK_DEBIAN_TESTS_PACKAGE_RECOMMENDS "busybox | busybox-static, mksh, zsh, yash, posh, ksh93u+m, locales")
set(CPACK_COMPONENT_TESTS_DESCRIPTION "Installed tests.
.
The project's own test programs, built for this architecture, and
run-tests, their runner, which prints one PASS:, FAIL: or SKIP: line per
test case as Yocto's ptest does. Run as root on the target, they prove the
library there: /proc lookups under the conditions services run in, small
sysfs and procfs reads, the flash partitions of /proc/mtd (read-only unless
a partition is named for testing), the eMMC probe, and shell escaping with
every shell and locale installed.")
find_package(Git QUIET)
set(MORV_COMMIT_TIME "")
if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                    OUTPUT_VARIABLE MORV_COMMIT_TIME OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
configure_file(cmake/cpack_project.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/cpack_project.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/cpack_project.cmake)
# The directories CPack makes itself, too.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
include(CPack)

# cmake --build BUILD --target deb: the packages in BUILD/packages.  CPack
# gives archive members and the directories it makes the umask's modes, so
# the target fixes the umask: packages do not depend on the builder's.
add_custom_target(deb
    COMMAND sh -c "umask 022 && exec \"$0\" -G DEB --config \"$1\" -B \"$2\""
            ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR}/CPackConfig.cmake ${CMAKE_BINARY_DIR}/packages
    COMMENT "Debian packages in ${CMAKE_BINARY_DIR}/packages" VERBATIM)

