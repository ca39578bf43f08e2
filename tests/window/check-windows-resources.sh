#!/usr/bin/env bash
# Compiles the Windows resource script with the cross resource compiler and checks what
# the program file will carry: the version record, the six-size icon and the manifest.
# Usage: check-windows-resources.sh WINDRES RC_FILE WORK_DIR GENERATED_DIR VERSION
set -euo pipefail
windres=$1 rc=$2 work=$3 generated=$4 version=$5
include=/usr/x86_64-w64-mingw32/include
# The four numbers of the version record: VERSION padded with zeros.
IFS=. read -r v1 v2 v3 v4 <<<"$version"
numbers="${v1:-0}, ${v2:-0}, ${v3:-0}, ${v4:-0}"
# The host preprocessor stands in for the cross compiler's; it needs the target's macros.
flags=(--preprocessor=cpp --preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED
       --preprocessor-arg=-D_WIN32 --preprocessor-arg=-D_WIN64 -I "$include" -I "$generated")
cd "$(dirname "$rc")"
"$windres" "${flags[@]}" -i "$(basename "$rc")" -o "$work/resources.o"
"$windres" "${flags[@]}" -i "$(basename "$rc")" -O rc -o "$work/resources.rc"
listing="$work/resources.rc"
fail() { echo "windows resources: $*" >&2; exit 1; }
[ "$(grep -c 'RT_ICON \*/' "$listing")" -eq 6 ] || fail "the icon does not hold six images"
grep -q 'RT_GROUP_ICON' "$listing" || fail "no icon group"
grep -q "FILEVERSION $numbers\$" "$listing" || fail "file version is not $numbers"
grep -q "PRODUCTVERSION $numbers\$" "$listing" || fail "product version is not $numbers"
grep -q 'VALUE "ProductName", "Kavrel Plugins Manager"' "$listing" || fail "product name"
grep -q 'VALUE "FileDescription", "Kavrel Plugins Manager"' "$listing" || fail "file description"
grep -q "VALUE \"FileVersion\", \"$version\"" "$listing" || fail "file version text"
grep -q 'RT_MANIFEST' "$listing" || fail "no manifest"
manifest=kavrel-plugins-manager.manifest
grep -q 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' "$manifest" || fail "common controls 6"
grep -q 'requestedExecutionLevel level="asInvoker"' "$manifest" || fail "the program must not ask for elevation"
echo "windows resources: ok"
