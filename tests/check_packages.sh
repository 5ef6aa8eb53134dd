#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages of a build tree with CPack and checks that each
# file sits in the right one (the library and the tool in the runtime
# package, everything needed only to build against it in the -dev package,
# the test programs and their runner in the tests package), that lintian
# finds no error or warning, and that a tool linked against the library gets
# its Depends from dpkg-shlibdeps.
# Usage: check_packages.sh BUILD_DIR ARCH C_COMPILER SOURCE_DIR
set -euo pipefail
build=$1 arch=$2 cc=$3 source=$4
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
runtime=$(ls "$out"/libmorv-lib-utility1_*_"$arch".deb)
dev=$(ls "$out"/libmorv-lib-utility-dev_*_"$arch".deb)
tests=$(ls "$out"/libmorv-lib-utility-tests_*_"$arch".deb 2>/dev/null || true)

contents() { dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's|^\./|/|' | grep -v '/$'; }
expect() { # PACKAGE-CONTENTS REGEX WHAT
    grep -Eq "$2" <<<"$1" || { echo "missing from $3: $2"; echo "$1"; exit 1; }
}
refuse() {
    if grep -Eq "$2" <<<"$1"; then echo "must not be in $3: $2"; echo "$1"; exit 1; fi
}

# The label must say what the binaries inside are built for.
mkdir "$out/unpacked"
dpkg-deb -x "$runtime" "$out/unpacked"
lib=$(find "$out/unpacked" -name 'libmorv_lib_utility.so.1.*' -type f)
header=$(readelf -h "$lib")
case "$(sed -n 's/^ *Machine: *//p' <<<"$header")" in
*X86-64*) built=amd64 ;;
*AArch64*) built=arm64 ;;
*"S/390"*) built=s390x ;;
*ARM*) if grep -q 'hard-float' <<<"$header"; then built=armhf; else built=armel; fi ;;
*) built="unknown ($(sed -n 's/^ *Machine: *//p' <<<"$header"))" ;;
esac
label=$(dpkg-deb -f "$runtime" Architecture)
[ "$label" = "$built" ] || { echo "package labelled $label holds a library built for $built"; exit 1; }
echo "labelled $label, built for $built"

r=$(contents "$runtime")
d=$(contents "$dev")
expect "$r" '^/usr/lib/.*libmorv_lib_utility\.so\.1\.[0-9]+\.[0-9]+$' runtime
expect "$r" '^/usr/lib/.*libmorv_lib_utility\.so\.1$' runtime
expect "$r" '^/usr/bin/morvutil$' runtime
expect "$r" '^/usr/share/man/man1/morvutil\.1\.gz$' runtime
expect "$r" '^/usr/share/doc/libmorv-lib-utility1/(copyright|changelog\.gz)$' runtime
refuse "$r" '\.h(pp)?$|libmorv_lib_utility\.so$|/cmake/|\.pc$|/man3/' runtime

expect "$d" '^/usr/include/morv_lib_utility\.h$' dev
for header in utility result dispatch escape process storage detail/cxx17 detail/pidfd detail/proc_scan; do
    expect "$d" "^/usr/include/morv/$header\\.hpp\$" dev
done
expect "$d" '^/usr/lib/.*libmorv_lib_utility\.so$' dev
expect "$d" '/cmake/morv_lib_utility/morv_lib_utilityConfig\.cmake$' dev
expect "$d" '/cmake/morv_lib_utility/morv_lib_utilityConfigVersion\.cmake$' dev
expect "$d" '/pkgconfig/morv_lib_utility\.pc$' dev
for page in subcmd morv_lib_help morv_lib_find_pid_by_name fileRead mtd_open is_emmc_blk \
    morv_escape_parameter; do
    expect "$d" "^/usr/share/man/man3/$page\\.3\\.gz$" dev
done
refuse "$d" 'libmorv_lib_utility\.so\.1|/bin/' dev
# The static archive, which a plain configure builds, is for building too.
if grep -q '^MORV_BUILD_STATIC:BOOL=ON$' "$build/CMakeCache.txt"; then
    expect "$d" '^/usr/lib/.*libmorv_lib_utility\.a$' dev
fi
refuse "$r" '\.a$' runtime

dpkg-deb -f "$dev" Depends | grep -q "libmorv-lib-utility1 (= " || { echo "dev must depend on runtime"; exit 1; }

# The tests package: every program for the target and the runner, nothing
# of the other two, built for the same architecture.
if [ -n "$tests" ]; then
    t=$(contents "$tests")
    expect "$t" '^/usr/libexec/morv_lib_utility/run-tests$' tests
    for program in test_dispatch test_process_lookup test_storage_access test_shell_escape \
        test_service test_cpp_api test_device test_morvutil test_faults syscall_probe check_syscalls.sh; do
        expect "$t" "^/usr/libexec/morv_lib_utility/tests/$program\$" tests
    done
    refuse "$t" 'libmorv_lib_utility\.so|/bin/|/include/' tests
    dpkg-deb -f "$tests" Depends | grep -q "libmorv-lib-utility1 (= $(dpkg-deb -f "$runtime" Version))" ||
        { echo "tests must depend on the same version of the runtime"; exit 1; }
    dpkg-deb -f "$tests" Architecture | grep -qx "$arch"
fi
dpkg-deb -f "$runtime" Architecture | grep -qx "$arch"
refuse "$r$d" '^/usr/local/' packages

# The runtime package needs nothing of the C++ run time: the tool's stop is
# C++ too, and must link as C.
tree="$out/runtime-tree"
rm -rf "$tree" && dpkg-deb -x "$runtime" "$tree"
needed=$(readelf -d "$tree/usr/bin/morvutil" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for object in $needed; do
    [[ $object =~ ^(libmorv_lib_utility\.so\.1|libc\.so\.[0-9]+|ld-linux[-a-z0-9_]*\.so\.[0-9]+)$ ]] ||
        { echo "morvutil must need only the C library and ours, needs: " $needed; exit 1; }
done

# shlibs: a tool linked against the packaged library, looked at the way a
# package build does, with the library's package unpacked in its tree.
work="$out/shlibdeps"
mkdir -p "$work/debian"
printf 'Source: consumer\n\nPackage: consumer\nArchitecture: any\n' >"$work/debian/control"
dpkg-deb -R "$runtime" "$work/debian/libmorv-lib-utility1"
libdir=$(dirname "$(find "$work/debian/libmorv-lib-utility1" -name 'libmorv_lib_utility.so.1')")
ln -s libmorv_lib_utility.so.1 "$libdir/libmorv_lib_utility.so"
"$cc" -std=c99 -I"$source/include" -o "$work/consumer" "$source/tests/install/consumer/consumer.c" \
    -L"$libdir" -lmorv_lib_utility
version=$(dpkg-deb -f "$runtime" Version)
# The C library is looked up where the compiler takes it (a cross one is in
# no multiarch directory); its package entry may be missing.
libc_dir=$(dirname "$("$cc" -print-file-name=libc.so.6)")
depends=$(cd "$work" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O --ignore-missing-info \
          -l"$libdir" -l"$libc_dir" consumer 2>/dev/null)
echo "dpkg-shlibdeps: $depends"
grep -q "libmorv-lib-utility1 (>= $version)" <<<"$depends" ||
    { echo "a tool linked against the library must depend on libmorv-lib-utility1 (>= $version)"; exit 1; }

if command -v lintian >/dev/null; then
    # --fail-on counts only errors and warnings; info tags are listed.
    # shellcheck disable=SC2086 # no tests package in some builds
    lintian --fail-on error,warning -I "$runtime" "$dev" $tests || { echo "lintian found errors or warnings"; exit 1; }
    echo "lintian: no errors, no warnings"
else
    echo "lintian not installed (apt-get install lintian)"
    [ "${MORV_REQUIRE_ALL:-0}" = 1 ] && exit 1
    exit 77
fi
echo "packages for $arch:"
echo "$r" | sed "s|^|  $(basename "$runtime"): |"
echo "$d" | sed "s|^|  $(basename "$dev"): |"
[ -z "$tests" ] || contents "$tests" | sed "s|^|  $(basename "$tests"): |"
