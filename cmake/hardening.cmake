# SPDX-License-Identifier: MIT
# Hardened by default, the way Debian's hardening=+all builds: stack
# protection, fortified calls (they need optimisation), full RELRO, PIE
# programs and, on x86-64, control-flow protection.  -DMORV_HARDENING=OFF
# leaves the toolchain's own defaults.
option(MORV_HARDENING "Build with stack protection, fortified calls, full RELRO and PIE" ON)
add_library(morv_hardening INTERFACE)
if(MORV_HARDENING)
    include(CheckPIESupported)
    check_pie_supported(LANGUAGES C CXX)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    target_compile_options(morv_hardening INTERFACE -fstack-protector-strong
        # Redefined, not added: some compilers define it already.
        $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>
        $<$<STREQUAL:${CMAKE_SYSTEM_PROCESSOR},x86_64>:-fcf-protection>)
    target_link_options(morv_hardening INTERFACE -Wl,-z,relro,-z,now)
endif()
