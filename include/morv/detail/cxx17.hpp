// SPDX-License-Identifier: MIT
// Included first by every header of the C++ layer: one clear error for an
// older language, instead of pages of them from what follows.
#ifndef MORV_DETAIL_CXX17_HPP
#define MORV_DETAIL_CXX17_HPP

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "the C++ layer of libmorv_lib_utility needs C++17 or later: compile with -std=c++17"
// A missing header is fatal, so the compilation ends here.
#include <morv/detail/stop-here-C++17-is-needed>
#endif

#endif // MORV_DETAIL_CXX17_HPP
