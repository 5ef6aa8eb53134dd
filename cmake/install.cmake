# SPDX-License-Identifier: MIT
# Install layout, CMake package, pkg-config file and Debian packages.
include(CMakePackageConfigHelpers)

set(MORV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/morv_lib_utility)

install(TARGETS morv_lib_utility EXPORT morv_lib_utilityTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
            NAMELINK_COMPONENT development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/morv_lib_utility.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT morv_lib_utilityTargets NAMESPACE morv::
    DESTINATION ${MORV_CMAKE_DIR} COMPONENT development)

configure_package_config_file(cmake/morv_lib_utilityConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/morv_lib_utilityConfig.cmake INSTALL_DESTINATION ${MORV_CMAKE_DIR})
# Callers of soname 1 keep working across every 1.x release.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/morv_lib_utilityConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/morv_lib_utilityConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/morv_lib_utilityConfigVersion.cmake
    DESTINATION ${MORV_CMAKE_DIR} COMPONENT development)

configure_file(cmake/morv_lib_utility.pc.in ${CMAKE_CURRENT_BINARY_DIR}/morv_lib_utility.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/morv_lib_utility.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

install(DIRECTORY man/man3 DESTINATION ${CMAKE_INSTALL_MANDIR} COMPONENT development)
install(DIRECTORY man/man1 DESTINATION ${CMAKE_INSTALL_MANDIR} COMPONENT runtime)

# Debian packages: cmake --build BUILD --target package (configure with
# CMAKE_INSTALL_PREFIX=/usr for the multiarch library directory).
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(MORV_DEB_ARCH armhf)
else()
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE MORV_DEB_ARCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libmorv-lib-utility)
set(CPACK_PACKAGE_VENDOR "The libmorv_lib_utility authors")
set(CPACK_PACKAGE_CONTACT "libmorv_lib_utility maintainers <maintainers@morv.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${MORV_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libmorv-lib-utility${MORV_SOVERSION})
# The newest versioned glibc symbol the library takes is stat64@GLIBC_2.33.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.33)")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libmorv-lib-utility-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libmorv-lib-utility${MORV_SOVERSION} (= ${PROJECT_VERSION})")
include(CPack)
