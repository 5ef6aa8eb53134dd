#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the shell round trip's locales in DIR: /usr/lib/locale for the
# machine's own C library (CI), or a directory for LOCPATH with extra
# localedef options such as --big-endian, since locale data is read in the
# byte order of the C library that reads it.  A locale that cannot be made
# is left out; the test then skips it and says why (or fails, in CI).
# Usage: make_locales.sh DIR [LOCALEDEF-OPTIONS...]
set -uo pipefail
dir=$1
shift
mkdir -p "$dir"
for locale in C.UTF-8 zh_CN.GBK zh_CN.GB18030 zh_TW.BIG5 zh_HK.BIG5-HKSCS ja_JP.EUC-JP \
    ko_KR.EUC-KR zh_TW.EUC-TW; do
    # -c: the East Asian charmaps draw warnings that are not errors.
    localedef -c "$@" -i "${locale%%.*}" -f "${locale#*.}" "$dir/$locale" 2>/dev/null ||
        [ -e "$dir/$locale/LC_CTYPE" ] || echo "cannot make locale $locale"
done
touch "$dir/.made"
