# SPDX-License-Identifier: MIT
SUMMARY = "Utilities for the device's tools and daemons"
DESCRIPTION = "Sub-command dispatch, finding processes by executable name, \
reading small /proc and /sys values, opening flash partitions by name, \
probing for the eMMC and escaping values for a POSIX shell, behind a plain \
C header, with a header-only C++ layer."
SECTION = "libs"
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=34bb83c0364a3a067608e8956f069662"

# The integrator's mirror of the repository; the revision is pinned (never
# AUTOREV, which asks the network at parse time).
MORV_GIT_URI ?= "git://git.example.invalid/libmorv_lib_utility.git;protocol=https;branch=main"
SRC_URI = "${MORV_GIT_URI} file://run-ptest"
SRCREV = "a997ac08b51ef59dd7e939026f83521393d5d853"
# Where the git fetcher unpacks the checkout, as it works it out: below
# UNPACKDIR (WORKDIR in scarthgap, which has none), in BB_GIT_DEFAULT_DESTSUFFIX
# (${BP}, from whinlatter on) or git/.  Written without ${WORKDIR}, which
# do_unpack's QA refuses in S from whinlatter on.
S = "${@(d.getVar('UNPACKDIR') or d.getVar('WORKDIR')) + '/' + (d.getVar('BB_GIT_DEFAULT_DESTSUFFIX') or 'git')}"

inherit cmake ptest

# The tests are built only for ptest; GoogleTest comes from meta-oe.
DEPENDS += "${@bb.utils.contains('PTEST_ENABLED', '1', 'googletest', '', d)}"
EXTRA_OECMAKE += " \
    -DBUILD_TESTING=${@bb.utils.contains('PTEST_ENABLED', '1', 'ON', 'OFF', d)} \
    -DMORV_GTEST_FROM_SOURCE=OFF \
    -DMORV_BUILD_EXAMPLES=ON \
    -DMORV_DEBIAN_FILES=OFF \
    -DMORV_HARDENING=OFF \
"
# MORV_HARDENING=OFF: the distribution's security flags apply instead.

# As the Debian packages split: the library, -dev (both headers, the CMake
# package, the .pc: the class defaults), morvutil, and -ptest.  The tool's
# page is the tool's own -doc, ahead of ${PN}-doc, which would take it
# without the tool; doc-pkgs installs it only beside morvutil.
PACKAGES =+ "morvutil morvutil-doc"
FILES:morvutil = "${bindir}/morvutil"
RDEPENDS:morvutil = "${PN}"
FILES:morvutil-doc = "${mandir}/man1/morvutil.1*"
RDEPENDS:morvutil-doc = "morvutil"
FILES:${PN}-ptest += "${libexecdir}/morv_lib_utility"

# What the tests run besides the tool: strace for the fault table and the
# system-call budgets, bash for the budgets' script.  The escaping round
# trip asks every shell it finds.  Each test whose program is missing skips
# and says why (MORV_REQUIRE_ALL=1 makes it fail), so an image may trim
# these in local.conf, e.g. MORV_PTEST_SHELLS = "".
MORV_PTEST_RDEPENDS ?= "strace bash"
MORV_PTEST_SHELLS ?= "busybox dash zsh mksh"
RDEPENDS:${PN}-ptest += "morvutil ${MORV_PTEST_RDEPENDS}"
RRECOMMENDS:${PN}-ptest += "${MORV_PTEST_SHELLS}"
