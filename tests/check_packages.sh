#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages of a build tree with CPack and checks that each
# file sits in the right one (the library in the runtime package, the tool
# in its own, everything needed only to build against it in the -dev
# package, the test programs and their runner in the tests package), that
# they carry the build's version, that lintian finds no error or warning,
# that a tool linked against the library gets its Depends from
# dpkg-shlibdeps, and that the library and -dev packages of this
# architecture and another install side by side (Multi-Arch: same).
# Usage: check_packages.sh BUILD_DIR ARCH C_COMPILER SOURCE_DIR
set -euo pipefail
build=$1 arch=$2 cc=$3 source=$4
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
runtime=$(ls "$out"/libmorv-lib-utility1_*_"$arch".deb)
dev=$(ls "$out"/libmorv-lib-utility-dev_*_"$arch".deb)
tests=$(ls "$out"/libmorv-lib-utility-tests_*_"$arch".deb 2>/dev/null || true)
tool=$(ls "$out"/morvutil_*_"$arch".deb 2>/dev/null || true)
[ -n "$tool" ] || { echo "no morvutil package: the build has MORV_BUILD_EXAMPLES on"; exit 1; }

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

# One version everywhere: the packages', the .pc file's, the header's.
version=$(dpkg-deb -f "$runtime" Version)
pc_version=$(sed -n 's/^Version: //p' "$build/morv_lib_utility.pc")
header_version=$(sed -n 's/^#define MORV_LIB_UTILITY_VERSION "\(.*\)"$/\1/p' "$source/include/morv_lib_utility.h")
for package in "$dev" "$tool" $tests; do
    [ "$(dpkg-deb -f "$package" Version)" = "$version" ] ||
        { echo "$(basename "$package") is not of version $version"; exit 1; }
done
if [ "$pc_version" != "$version" ] || [ "$header_version" != "$version" ]; then
    echo "versions differ: packages $version, .pc $pc_version, header $header_version"; exit 1
fi
echo "version $version: packages, .pc file and header"

# The library and -dev of two architectures install side by side; the
# tool, in /usr/bin, is one architecture's.
for package in "$runtime" "$dev"; do
    [ "$(dpkg-deb -f "$package" Multi-Arch)" = same ] ||
        { echo "$(basename "$package") is not Multi-Arch: same"; dpkg-deb -f "$package"; exit 1; }
done
[ "$(dpkg-deb -f "$tool" Multi-Arch)" != same ] || { echo "morvutil cannot be Multi-Arch: same"; exit 1; }

r=$(contents "$runtime")
d=$(contents "$dev")
u=$(contents "$tool")
expect "$r" '^/usr/lib/.*libmorv_lib_utility\.so\.1\.[0-9]+\.[0-9]+$' runtime
expect "$r" '^/usr/lib/.*libmorv_lib_utility\.so\.1$' runtime
expect "$r" '^/usr/share/doc/libmorv-lib-utility1/(copyright|changelog\.gz)$' runtime
refuse "$r" '\.h(pp)?$|libmorv_lib_utility\.so$|/cmake/|\.pc$|/man[0-9]/|/bin/' runtime
# Outside lib/<triplet>, Multi-Arch: same allows only what every
# architecture's package holds byte for byte: documentation, headers, pages.
refuse "$r$d" '^/usr/(bin|sbin|libexec)/' 'the Multi-Arch: same packages'
expect "$u" '^/usr/bin/morvutil$' tool
expect "$u" '^/usr/share/man/man1/morvutil\.1\.gz$' tool
expect "$u" '^/usr/share/doc/morvutil/(copyright|changelog\.gz)$' tool
refuse "$u" 'libmorv_lib_utility|/include/|/man3/' tool
dpkg-deb -f "$tool" Depends | grep -q "libmorv-lib-utility1 (>= $version)" ||
    { echo "morvutil must depend on the library it was built with"; exit 1; }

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
    for need in libmorv-lib-utility1 morvutil; do
        dpkg-deb -f "$tests" Depends | grep -q "$need (= $version)" ||
            { echo "tests must depend on the same version of $need"; exit 1; }
    done
    dpkg-deb -f "$tests" Architecture | grep -qx "$arch"
fi
dpkg-deb -f "$runtime" Architecture | grep -qx "$arch"
refuse "$r$d$u" '^/usr/local/' packages

# The tool needs nothing of the C++ run time: its stop is C++ too, and must
# link as C.
tree="$out/tool-tree"
rm -rf "$tree" && dpkg-deb -x "$tool" "$tree"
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
# The C library is looked up where the compiler takes it (a cross one is in
# no multiarch directory); its package entry may be missing.
libc_dir=$(dirname "$("$cc" -print-file-name=libc.so.6)")
depends=$(cd "$work" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O --ignore-missing-info \
          -l"$libdir" -l"$libc_dir" consumer 2>/dev/null)
echo "dpkg-shlibdeps: $depends"
grep -q "libmorv-lib-utility1 (>= $version)" <<<"$depends" ||
    { echo "a tool linked against the library must depend on libmorv-lib-utility1 (>= $version)"; exit 1; }

# The library and -dev of this architecture beside another's, on a root
# whose dpkg knows both architectures, as an SDK of the board's libraries
# sits on the build machine: the board's beside the build machine's, or the
# build machine's beside this cross build's.  The other architecture's are
# built here from the same sources, without tests or tool.  dpkg runs
# unprivileged (--force-not-root; the packages have no maintainer scripts),
# and a stand-in C library of each architecture is what they depend on.
skipped=()
native=$(dpkg --print-architecture)
other_args=(-DBUILD_TESTING=OFF -DMORV_BUILD_EXAMPLES=OFF -DCMAKE_BUILD_TYPE=Release)
if [ "$arch" = "$native" ]; then
    other=armhf
    other_args+=(-DCMAKE_TOOLCHAIN_FILE="$source/cmake/arm-linux-gnueabihf.cmake")
    command -v arm-linux-gnueabihf-g++ >/dev/null ||
        skipped+=("armhf beside $arch: no arm-linux-gnueabihf-g++ (apt-get install g++-arm-linux-gnueabihf)")
else
    other=$native
fi
if [ ${#skipped[@]} = 0 ]; then
    if ! { cmake -S "$source" -B "$out/other" "${other_args[@]}" &&
           cmake --build "$out/other" -j "$(nproc)" &&
           cpack -G DEB --config "$out/other/CPackConfig.cmake" -B "$out/other-packages"; } \
        >"$out/other.log" 2>&1; then
        cat "$out/other.log"; echo "cannot build the $other packages"; exit 1
    fi
    root="$out/multiarch-root"
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log" "$out/libc6"
    : >"$root/var/lib/dpkg/status"
    dpkg_root=(dpkg --root="$root" --force-not-root --force-script-chrootless --log=/dev/null)
    PATH=$PATH:/usr/sbin:/sbin "${dpkg_root[@]}" --add-architecture "$([ "$arch" = "$native" ] && echo "$other" || echo "$arch")"
    stand_ins=()
    for a in "$arch" "$other"; do
        mkdir -p "$out/libc6/$a/DEBIAN"
        printf 'Package: libc6\nVersion: 2.36-9\nArchitecture: %s\nMulti-Arch: same\nMaintainer: none <none@invalid>\nDescription: stand-in\n' \
            "$a" >"$out/libc6/$a/DEBIAN/control"
        dpkg-deb --root-owner-group -b "$out/libc6/$a" "$out/libc6_$a.deb" >/dev/null
        stand_ins+=("$out/libc6_$a.deb")
    done
    pair=("$runtime" "$dev" "$out"/other-packages/libmorv-lib-utility1_*_"$other".deb
          "$out"/other-packages/libmorv-lib-utility-dev_*_"$other".deb)
    PATH=$PATH:/usr/sbin:/sbin "${dpkg_root[@]}" -i "${stand_ins[@]}" "${pair[@]}" >"$out/dpkg.log" 2>&1 ||
        { cat "$out/dpkg.log"; echo "dpkg did not install the $other packages beside the $arch ones"; exit 1; }
    for a in "$arch" "$other"; do
        for p in libmorv-lib-utility1 libmorv-lib-utility-dev; do
            status=$("${dpkg_root[@]}" -s "$p:$a" 2>/dev/null | sed -n 's/^Status: //p')
            [ "$status" = "install ok installed" ] ||
                { cat "$out/dpkg.log"; echo "$p:$a is not installed beside the other: ${status:-absent}"; exit 1; }
        done
        triplet=$(dpkg-architecture -a"$a" -qDEB_HOST_MULTIARCH 2>/dev/null)
        for f in libmorv_lib_utility.so libmorv_lib_utility.so.1 pkgconfig/morv_lib_utility.pc \
            cmake/morv_lib_utility/morv_lib_utilityConfig.cmake; do
            [ -e "$root/usr/lib/$triplet/$f" ] || { echo "$a: /usr/lib/$triplet/$f not installed"; exit 1; }
        done
    done
    echo "libmorv-lib-utility1 and -dev of $arch and $other installed side by side"
fi

if command -v lintian >/dev/null; then
    # --fail-on counts only errors and warnings; info tags are listed.
    # shellcheck disable=SC2086 # no tests package in some builds
    lintian --fail-on error,warning -I "$runtime" "$dev" "$tool" $tests ||
        { echo "lintian found errors or warnings"; exit 1; }
    echo "lintian: no errors, no warnings"
else
    skipped+=("lintian not installed (apt-get install lintian)")
fi
echo "packages for $arch:"
for package in "$runtime" "$dev" "$tool" $tests; do
    contents "$package" | sed "s|^|  $(basename "$package"): |"
done
if [ ${#skipped[@]} -gt 0 ]; then
    printf 'SKIP: %s\n' "${skipped[@]}"
    [ "${MORV_REQUIRE_ALL:-0}" = 1 ] && exit 1
    exit 77
fi
