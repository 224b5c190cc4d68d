#!/usr/bin/env bash
# Fails when a binary needs a newer glibc, libstdc++ or libgcc than the oldest supported system
# has. The floor is README's table "Supported systems": one row per symbol-version family, its
# highest allowed version in backquotes. A family missing from the table fails too, so that a new
# library dependency is a decision and not an accident.
# Usage: check_symbol_versions.sh ELF_FILE...
set -euo pipefail
readme=$(cd "$(dirname "$0")/.." && pwd)/README.md

declare -A floor
while read -r version; do
  floor[${version%_*}]=$version
done < <(sed -n 's/^| [^|]* | `\([A-Z]*_[0-9.]*\)` |.*/\1/p' "$readme")
if [ "${#floor[@]}" -eq 0 ]; then
  echo "README.md has no floor of symbol versions (table \"Supported systems\")" >&2
  exit 1
fi

status=0
for file in "$@"; do
  # The versions the dynamic loader checks: the file's version references (.gnu.version_r),
  # read by readelf, which reads every architecture's files.
  mapfile -t needed < <(readelf -W --version-info "$file" |
                          sed -n 's/.*Name: \([A-Za-z]*_[0-9.]*\)  *Flags.*/\1/p' | sort -u -V)
  declare -A highest=()
  for version in "${needed[@]}"; do highest[${version%_*}]=$version; done
  line="$(basename "$file"):"
  for family in $(printf '%s\n' "${!highest[@]}" | sort); do
    version=${highest[$family]}
    line+=" $version"
    if [ -z "${floor[$family]:-}" ]; then
      echo "$file needs $version: README.md states no floor for $family" >&2
      status=1
    elif [ "$(printf '%s\n' "$version" "${floor[$family]}" | sort -V | tail -n 1)" != \
           "${floor[$family]}" ]; then
      echo "$file needs $version, above the floor ${floor[$family]}:" >&2
      objdump -T "$file" 2>/dev/null | grep -F "($version)" >&2 || true
      status=1
    fi
  done
  echo "$line"
  unset highest
done
exit "$status"
