/* SPDX-License-Identifier: MIT */
/* libstdc++'s os_defines.h tests this glibc macro; musl has no glibc version. */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif
