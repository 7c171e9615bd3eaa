#!/usr/bin/env bash
# Lists every function each program imports (DLL!function, from objdump) and
# fails on any that tools/xp_imports.txt does not allow: that list holds only
# functions Windows XP SP3 and Server 2003 export, so a program that passes
# loads there. A new import that is not on it fails here the day it appears;
# add it only after checking those systems have it.
#   check_imports.sh PROGRAM.exe...
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
ALLOW=${QEL_IMPORT_ALLOWLIST:-$ROOT/tools/xp_imports.txt}
OBJDUMP=${OBJDUMP:-i686-w64-mingw32-objdump}
[ $# -gt 0 ] || { echo "usage: $0 PROGRAM.exe..." >&2; exit 2; }

# objdump -p: "DLL Name: X" opens a DLL's list, one "vma hint name" line per
# function; an import by ordinal shows as "<none>" with the ordinal as hint.
imports_of() {
  "$OBJDUMP" -p "$1" | awk '
    /^\tDLL Name: / { dll = tolower($3); next }
    /^$/ { dll = "" }
    dll != "" && /^\t[0-9a-f]+\t/ && NF >= 3 {
      name = $3
      if (name == "<none>") name = "#" $2
      print dll "!" name
    }' | sort -u
}

allowed=$(grep -v '^[[:space:]]*\(#\|$\)' "$ALLOW" | tr -d '\r' | tr 'A-Z' 'a-z' | sort -u)
rc=0
for exe in "$@"; do
  if [ ! -f "$exe" ]; then
    echo "FAIL: $exe: no such program"
    rc=1
    continue
  fi
  list=$(imports_of "$exe")
  if [ -z "$list" ]; then
    echo "FAIL: $(basename "$exe"): objdump listed no imports"
    rc=1
    continue
  fi
  # Compared without case (DLL names); the function names of the allowlist
  # are kept as Windows spells them.
  bad=$(printf '%s\n' "$list" | awk -v allowed="$allowed" '
    BEGIN { n = split(allowed, a, "\n"); for (i = 1; i <= n; i++) ok[a[i]] = 1 }
    !(tolower($0) in ok) { print }')
  echo "== $(basename "$exe"): $(printf '%s\n' "$list" | wc -l) imports"
  if [ -n "$bad" ]; then
    printf 'FAIL: %s imports what Windows XP / Server 2003 may lack:\n' "$(basename "$exe")"
    printf '  %s\n' $bad
    rc=1
  fi
done
exit $rc
