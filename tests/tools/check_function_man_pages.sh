#!/bin/sh
# Checks the C interface's man pages as installed in MAN_ROOT (a directory holding man3/, the
# pages plain or compressed): each function that HEADER declares has a page of its own name,
# which `man` renders without a warning and which names the function and every error code of
# the header.
# Usage: check_function_man_pages.sh MAN_ROOT HEADER
set -eu
root=$1
header=$2

functions=$(sed -n 's/^QOV_EXPORT .*[^A-Za-z_]\(QOV_[A-Za-z]*\)(.*/\1/p' "$header")
codes=$(grep -oE '^#define (QOV_OK|QOV_ERROR_[A-Z_]+) ' "$header" | cut -d' ' -f2)
[ -n "$functions" ] && [ -n "$codes" ] || { echo "nothing to look for in $header"; exit 1; }

warnings=$(mktemp)
trap 'rm -f "$warnings"' EXIT
failed=0
for name in $functions; do
  if [ ! -f "$root/man3/$name.3" ] && [ ! -f "$root/man3/$name.3.gz" ]; then
    echo "no page $root/man3/$name.3"
    failed=1
    continue
  fi
  # As a reader asks for it: `man 3 NAME`, from this tree alone.
  page=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -M "$root" 3 "$name" 2>"$warnings") ||
    { echo "man 3 $name fails: $(cat "$warnings")"; failed=1; continue; }
  if [ -s "$warnings" ]; then
    echo "man 3 $name warns:"
    cat "$warnings"
    failed=1
  fi
  for mentioned in $name $codes; do
    if ! printf '%s\n' "$page" | grep -qE -- "(^|[^A-Za-z_])$mentioned([^A-Za-z_]|\$)"; then
      echo "man 3 $name does not mention $mentioned"
      failed=1
    fi
  done
done
exit $failed
