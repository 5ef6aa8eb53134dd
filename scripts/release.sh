#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cuts a release in this checkout: docs/maintaining.md, "Releases".
#
#  1. The release commit: project() says VERSION with no pre-release
#     marker, and so do the header, the Buildroot package and the Debian
#     changelog (its top entry, now dated); CHANGELOG.md's Unreleased
#     becomes "VERSION - DATE".  With --tag, an annotated tag VERSION.
#  2. The pin commit: the Yocto recipe (renamed to VERSION) takes the
#     release commit as SRCREV, the Buildroot hash file the hash of the
#     tarball Buildroot makes of it (and of the tag, with --tag), and
#     CHANGELOG.md's section names the commit, for mirrors without tags.
#  3. With --next NEXT: development reopens as NEXT~dev, with an empty
#     Unreleased and a Debian changelog entry to fill in.
# Nothing is pushed.
#
# Usage: scripts/release.sh VERSION [--tag] [--next NEXT] [--date YYYY-MM-DD]
set -euo pipefail
usage() { sed -n 's/^# Usage: //p' "$0" >&2; exit 2; }

version='' next='' tag=0 day=''
while [ $# -gt 0 ]; do
    case $1 in
    --tag) tag=1 ;;
    --next) [ $# -ge 2 ] || usage; next=$2; shift ;;
    --date) [ $# -ge 2 ] || usage; day=$2; shift ;;
    -*) usage ;;
    *) [ -z "$version" ] || usage; version=$1 ;;
    esac
    shift
done
[ -n "$version" ] || usage
cd "$(git rev-parse --show-toplevel)"

die() { echo "release: $*" >&2; exit 1; }
semver='^[0-9]+\.[0-9]+\.[0-9]+$'
[[ $version =~ $semver ]] || die "VERSION must be three numbers, e.g. 1.5.0: $version"
[ -z "$next" ] || [[ $next =~ $semver ]] || die "NEXT must be three numbers: $next"
# Sorted as dpkg does (the same order for plain numbers).
newer() { dpkg --compare-versions "$1" gt "$2"; }
day=${day:-$(date -u +%Y-%m-%d)}
[[ $day =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}$ ]] || die "--date must be YYYY-MM-DD: $day"
stamp=$(LC_ALL=C date -u -R -d "$day $(date -u +%T)")

cmakelists=CMakeLists.txt
header=include/morv_lib_utility.h
debian=cmake/debian/changelog
buildroot=contrib/buildroot/package/libmorv-lib-utility
recipes=contrib/yocto/meta-morv/recipes-support/libmorv-lib-utility
placeholder="to be summarised before the release"

# --- what must hold before anything changes --------------------------------
[ -z "$(git status --porcelain)" ] || die "the tree has changes: commit or stash them first"
git symbolic-ref -q HEAD >/dev/null || die "HEAD is detached: release from a branch"
numbers=$(sed -n 's/^project(morv_lib_utility VERSION \([0-9.]*\) .*/\1/p' "$cmakelists")
marker=$(sed -n 's/^set(MORV_PRERELEASE "\(.*\)")$/\1/p' "$cmakelists")
[ -n "$numbers" ] || die "no project() version in $cmakelists"
[ -n "$marker" ] || die "$numbers is released already: nothing between releases to cut"
last=$(sed -n 's/^## \([0-9][0-9.]*\)\( - .*\)\{0,1\}$/\1/p' CHANGELOG.md | head -1)
newer "$version" "$last" || die "$version is not newer than the last release, $last"
[ -z "$next" ] || newer "$next" "$version" || die "NEXT $next is not newer than $version"
[ "$(grep -m1 '^## ' CHANGELOG.md)" = "## Unreleased" ] || die "CHANGELOG.md does not begin with ## Unreleased"
unreleased=$(awk '/^## /{n++; next} n==1' CHANGELOG.md | grep -c '[^[:space:]]' || true)
[ "$unreleased" -gt 0 ] || die "CHANGELOG.md's Unreleased is empty"
top=$(head -1 "$debian")
[[ $top =~ ^libmorv-lib-utility\ \([0-9.]+~[a-z0-9]+\)\ UNRELEASED\; ]] ||
    die "$debian must begin with the entry being released, (X~dev) UNRELEASED: $top"
entry=$(awk 'NR>1 && /^libmorv-lib-utility /{exit} {print}' "$debian")
if grep -q "$placeholder" <<<"$entry"; then
    die "$debian: summarise the release's changes in its top entry first"
fi
if [ "$tag" = 1 ] && git rev-parse -q --verify "refs/tags/$version" >/dev/null; then
    die "the tag $version exists"
fi
recipe=$(ls "$recipes"/libmorv-lib-utility_*.bb)
[ "$(wc -l <<<"$recipe")" = 1 ] || die "$recipes must hold one recipe"

# --- the version everywhere ---------------------------------------------------
set_version() { # NUMBERS MARKER
    local full=$1${2:+~$2}
    local major minor patch
    IFS=. read -r major minor patch <<<"$1"
    sed -i "s/^project(morv_lib_utility VERSION [0-9.]* /project(morv_lib_utility VERSION $1 /" "$cmakelists"
    sed -i "s/^set(MORV_PRERELEASE \".*\")$/set(MORV_PRERELEASE \"$2\")/" "$cmakelists"
    sed -i -e "s/^#define MORV_LIB_UTILITY_VERSION_MAJOR .*/#define MORV_LIB_UTILITY_VERSION_MAJOR $major/" \
           -e "s/^#define MORV_LIB_UTILITY_VERSION_MINOR .*/#define MORV_LIB_UTILITY_VERSION_MINOR $minor/" \
           -e "s/^#define MORV_LIB_UTILITY_VERSION_PATCH .*/#define MORV_LIB_UTILITY_VERSION_PATCH $patch/" \
           -e "s/^#define MORV_LIB_UTILITY_VERSION \".*\"/#define MORV_LIB_UTILITY_VERSION \"$full\"/" "$header"
    sed -i "s/^LIBMORV_LIB_UTILITY_VERSION = .*/LIBMORV_LIB_UTILITY_VERSION = $full/" "$buildroot/libmorv-lib-utility.mk"
}

# --- 1. the release commit ---------------------------------------------------
set_version "$version" ""
# The top entry: its version, a distribution, the date of the release.
awk -v v="$version" -v stamp="$stamp" '
    NR == 1 { print "libmorv-lib-utility (" v ") unstable; urgency=medium"; next }
    !done && /^ -- / { sub(/  .*$/, "  " stamp); done = 1 }
    { print }' "$debian" >"$debian.new" && mv "$debian.new" "$debian"
sed -i "0,/^## Unreleased$/s//## $version - $day/" CHANGELOG.md
git add -A
git commit -q -m "Release $version: the version everywhere without a marker, the changelogs dated"
release=$(git rev-parse HEAD)
if [ "$tag" = 1 ]; then
    git tag -a "$version" -m "libmorv_lib_utility $version" "$release"
fi

# --- 2. the image builders pinned to it -------------------------------------
new_recipe=$recipes/libmorv-lib-utility_$version.bb
[ "$recipe" = "$new_recipe" ] || git mv "$recipe" "$new_recipe"
sed -i "s/^SRCREV = \".*\"/SRCREV = \"$release\"/" "$new_recipe"
grep -q "^SRCREV = \"$release\"$" "$new_recipe" || die "no SRCREV line in $new_recipe"
hash_file=$buildroot/libmorv-lib-utility.hash
names=("$release")
[ "$tag" = 0 ] || names+=("$version")
{
    grep -v -- '-git4\.tar\.gz$' "$hash_file"
    for name in "${names[@]}"; do
        python3 scripts/buildroot_tarball.py . "$release" libmorv-lib-utility "$name"
    done
} >"$hash_file.new"
mv "$hash_file.new" "$hash_file"
# The commit, under the release's heading.
awk -v heading="## $version - $day" -v commit="$release" '
    { print }
    !done && $0 == heading { print ""; print "Release commit: `" commit "`."; done = 1 }' \
    CHANGELOG.md >CHANGELOG.md.new && mv CHANGELOG.md.new CHANGELOG.md
git add -A
git commit -q -m "Pin $version: the Yocto recipe's SRCREV and the Buildroot hash are its release commit, which CHANGELOG.md names for mirrors without tags"
pin=$(git rev-parse HEAD)

# --- 3. development reopens ---------------------------------------------------
if [ -n "$next" ]; then
    set_version "$next" dev
    {
        printf 'libmorv-lib-utility (%s~dev) UNRELEASED; urgency=medium\n\n' "$next"
        printf '  * The changes since %s: %s.\n\n' "$version" "$placeholder"
        printf ' -- %s  %s\n\n' "$(sed -n 's/^ -- \(.*>\)  .*/\1/p' "$debian" | head -1)" "$stamp"
        cat "$debian"
    } >"$debian.new" && mv "$debian.new" "$debian"
    sed -i "0,/^## $version - $day$/s//## Unreleased\n\n## $version - $day/" CHANGELOG.md
    git add -A
    git commit -q -m "Open $next~dev: the tree says it is past $version"
fi

echo "released $version: $release"
echo "pinned:           $pin"
[ -z "$next" ] || echo "reopened as $next~dev: $(git rev-parse HEAD)"
if [ "$tag" = 1 ]; then
    echo "tagged $version; push the branch and the tag when the tests pass"
else
    echo "push the branch when the tests pass"
fi
