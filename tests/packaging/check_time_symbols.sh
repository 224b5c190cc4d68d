#!/usr/bin/env bash
# On a 32-bit target, every ELF file below TREE binds the C library's 64-bit time and file-offset
# functions: none calls a function of LIBC (that target's libc.so.6) of which LIBC also has a
# 64-bit variant (ppoll beside __ppoll64, stat beside __stat64_time64, open beside open64,
# localtime_r beside __localtime64_r); the message names the 64-bit time one where there is one. A call bound to the 32-bit one passes a 64-bit time_t or
# off_t where the C library reads 32 bits.
# Usage: check_time_symbols.sh LIBC TREE
set -euo pipefail
libc=$1
tree=$(cd "$2" && pwd)
# shellcheck source=tests/packaging/elf_files.sh
. "$(dirname "$0")/elf_files.sh"

# dynamic_symbols FILE DEFINED: the names FILE defines (DEFINED=1) or imports from glibc (0).
dynamic_symbols() {
  objdump -T "$1" | awk -v defined="$2" '
    NF > 2 && $NF ~ /^[A-Za-z_]/ && $(NF-1) ~ /GLIBC_/ {
      if ((defined && $0 !~ /\*UND\*/) || (!defined && $0 ~ /\*UND\*/)) print $NF
    }'
}

declare -A exported
while read -r name; do exported[$name]=1; done < <(dynamic_symbols "$libc" 1)
[ -n "${exported[__ppoll64]:-}" ] || { echo "$libc has no 64-bit time functions"; exit 1; }

# narrow NAME: the 64-bit variant LIBC has of NAME, if any. strtof64 and its kin are not
# variants but other functions (of _Float64).
narrow() {
  local name=$1 candidate
  case $name in strtof|wcstof|strfromf) return ;; esac
  for candidate in "__${name}64_time64" "__${name}_time64" "${name}64" "__${name}64" \
                   "__${name%_r}64_r" "${name%_2}64_2"; do
    if [ "$candidate" != "$name" ] && [ -n "${exported[$candidate]:-}" ]; then
      echo "$candidate"
      return
    fi
  done
}

checked=0 found=0
while IFS= read -r -d '' file; do
  checked=$((checked + 1))
  while read -r name; do
    wide=$(narrow "$name")
    if [ -n "$wide" ]; then
      echo "${file#"$tree"}: binds $name, not $wide"
      found=$((found + 1))
    fi
  done < <(dynamic_symbols "$file" 0 | sort -u)
done < <(elf_files "$tree")
[ "$checked" -gt 0 ] || { echo "no ELF file below $2"; exit 1; }
[ "$found" -eq 0 ] || exit 1
echo "$checked ELF files: 64-bit time and file offsets throughout"
