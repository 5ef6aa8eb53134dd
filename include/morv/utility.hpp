// SPDX-License-Identifier: MIT
//
// libmorv_lib_utility for C++ tools: inline over the C functions of
// morv_lib_utility.h, in namespace morv; the process lookups scan /proc
// themselves, by a rule the C call's answer cannot give (process.hpp).
// For C++17 and C++20, with or without exceptions and RTTI.  This header
// includes one header a subsystem:
//   morv/result.hpp    result<T>, unexpected: how every call answers
//   morv/dispatch.hpp  commands(), dispatch(), state<T>()
//   morv/escape.hpp    escape(), escaped_size(), command_line()
//   morv/process.hpp   find_pids(), find_processes(), found, find_options, process
//   morv/storage.hpp   read_value(), unique_fd, open_partition(), has_emmc()
//
// Conventions for every function of these headers:
//  - Nothing keeps state; every function may be called from several
//    threads at once.
//  - Failures come back as result<T> holding a std::error_code of the
//    generic category: the errno the C call left, or the one named here.
//  - Nothing here throws.  What a function allocates is said with it; a
//    size that a std::string or std::vector cannot hold is refused with an
//    error before it is tried, so the only allocation failure left is the
//    system's own (std::bad_alloc with exceptions on, the end of the program
//    without them, as for any std::string).
//  - A null const char * is a caller's error: EINVAL; so is a std::string
//    holding a NUL, which the C functions would read as a shorter string.
//  - Messages are the C functions' own, on standard output: dispatch()
//    and morv::help print the usage and the list of commands.  Nothing
//    else prints.
#ifndef MORV_UTILITY_HPP
#define MORV_UTILITY_HPP

#include <morv/detail/cxx17.hpp>
#include <morv/dispatch.hpp>
#include <morv/escape.hpp>
#include <morv/process.hpp>
#include <morv/result.hpp>
#include <morv/storage.hpp>

#endif // MORV_UTILITY_HPP
