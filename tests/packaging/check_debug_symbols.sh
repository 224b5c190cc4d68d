#!/usr/bin/env bash
# Every ELF file a package set ships has its debug file in that set's debug packages: for each
# ELF file in SHIPPED (the packages unpacked), a file below DEBUG (the debug packages unpacked)
# in /usr/lib/debug whose build id is the same, which is how a debugger pairs them.
# Usage: check_debug_symbols.sh LABEL SHIPPED DEBUG
set -euo pipefail
label=$1
shipped=$(cd "$2" && pwd)
debug=$(cd "$3" && pwd)
# shellcheck source=tests/packaging/elf_files.sh
. "$(dirname "$0")/elf_files.sh"

build_id() { readelf -n "$1" 2>/dev/null | sed -n 's/^ *Build ID: *//p' | head -n 1; }

declare -A debug_files
while IFS= read -r -d '' file; do
  id=$(build_id "$file")
  [ -n "$id" ] && debug_files[$id]=${file#"$debug"}
done < <(find "$debug/usr/lib/debug" -type f -name '*.debug' -print0 2>/dev/null)

checked=0 missing=0
while IFS= read -r -d '' file; do
  path=${file#"$shipped"}
  id=$(build_id "$file")
  checked=$((checked + 1))
  if [ -z "$id" ]; then
    echo "$label: $path has no build id"
    missing=$((missing + 1))
  elif [ -z "${debug_files[$id]:-}" ]; then
    echo "$label: $path (build id $id) has no debug file"
    missing=$((missing + 1))
  else
    echo "$label: $path $id -> ${debug_files[$id]}"
  fi
done < <(elf_files "$shipped")
[ "$checked" -gt 0 ] || { echo "$label: no ELF file in $2"; exit 1; }
[ "$missing" -eq 0 ] || exit 1
echo "$label: $checked ELF files, each with its debug file"
