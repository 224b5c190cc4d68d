# Sourced by the package checks. elf_files TREE: the ELF files below TREE, NUL-terminated and
# sorted, bar those in its /usr/lib/debug (the debug files, not what the packages ship).
elf_files() {
  local file
  while IFS= read -r -d '' file; do
    if [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
      printf '%s\0' "$file"
    fi
  done < <(find "$1" -type f ! -path '*/usr/lib/debug/*' -print0 | sort -z)
}
