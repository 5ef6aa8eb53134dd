#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# No ELF file of the build has an empty run-path element: the loader takes
# one for the current directory, and would load a libc.so.6 found there.
# Usage: check_runpaths.sh READELF DIR...
set -euo pipefail
readelf=$1
shift
checked=0 failed=0
while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    checked=$((checked + 1))
    while read -r path; do
        case ":$path:" in
        *::*)
            echo "FAIL: $file: run path [$path] has an empty element"
            failed=1
            ;;
        esac
    done < <("$readelf" -d "$file" 2>/dev/null | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
done < <(find "$@" -type f \( -perm -u+x -o -name '*.so*' \) -not -path '*/CMakeFiles/*' -print0)
echo "$checked ELF files checked"
[ "$checked" -gt 0 ] || { echo "FAIL: no ELF file found in $*"; exit 1; }
exit "$failed"
