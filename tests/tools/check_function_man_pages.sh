#!/bin/sh
# Checks the C interface's man pages as installed in MAN_ROOT (a directory holding man3/, the
# pages plain or compressed): each function that HEADER declares has a page of its own name,
# which `man` renders without a warning, with the sections NAME, SYNOPSIS, DESCRIPTION, RETURN
# VALUE, ERRORS, THREADS, EXAMPLE and SEE ALSO in that order; its synopsis is the header's
# declaration; its description names each parameter; each code it names carries the header's
# number; each page it refers to exists (in MAN_ROOT, or beside the sources' section-1 pages);
# and its example compiles against HEADER with CC (default cc).
# Usage: check_function_man_pages.sh MAN_ROOT HEADER [CC]
set -eu
root=$1
header=$2
cc=${3:-cc}
section_one=$(dirname "$header")/../docs/man

functions=$(sed -n 's/^QOV_EXPORT .*[^A-Za-z_]\(QOV_[A-Za-z]*\)(.*/\1/p' "$header")
[ -n "$functions" ] || { echo "nothing to look for in $header"; exit 1; }
sections="NAME SYNOPSIS DESCRIPTION RETURN_VALUE ERRORS THREADS EXAMPLE SEE_ALSO"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "$name: $*"
  failed=1
}

# The rendered page's section $1 (its title's blanks as "_"), without the indent.
section() {
  awk -v want="$1" '
    /^[A-Z][A-Z ]*[A-Z]$/ { title = $0; gsub(/ /, "_", title); on = (title == want); next }
    on' "$work/page" | sed 's/^       //'
}

# Every whitespace run as one blank.
squeezed() {
  tr -s ' \n\t' '   ' | sed 's/^ //; s/ $//'
}

# The value the header gives the code $1, its parentheses dropped.
code_value() {
  sed -n "s/^#define $1 (\{0,1\}\(-\{0,1\}[0-9][0-9]*\))\{0,1\}\( .*\)\{0,1\}\$/\1/p" "$header"
}

for name in $functions; do
  if [ ! -f "$root/man3/$name.3" ] && [ ! -f "$root/man3/$name.3.gz" ]; then
    fail "no page $root/man3/$name.3"
    continue
  fi
  # As a reader asks for it: `man 3 NAME`, from this tree alone.
  if ! LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -M "$root" 3 "$name" >"$work/page" \
    2>"$work/warnings"; then
    fail "man 3 $name fails: $(cat "$work/warnings")"
    continue
  fi
  [ -s "$work/warnings" ] && fail "man warns: $(cat "$work/warnings")"

  found=$(grep -E '^[A-Z][A-Z ]*[A-Z]$' "$work/page" | sed 's/ /_/g' | paste -sd' ')
  [ "$found" = "$sections" ] || fail "sections '$found', not '$sections'"
  section NAME | grep -q "^$name - " || fail "NAME does not begin with '$name - '"

  declaration=$(sed -n "s/^QOV_EXPORT \(.*[^A-Za-z_]$name(.*\)\$/\1/p" "$header" | squeezed)
  synopsis=$(section SYNOPSIS | squeezed)
  case "$synopsis" in
    *"$declaration"*) ;;
    *) fail "SYNOPSIS '$synopsis' lacks the header's declaration '$declaration'" ;;
  esac
  description=$(section DESCRIPTION)
  for parameter in $(printf '%s\n' "$declaration" | sed 's/.*(\(.*\)).*/\1/' | tr ',' '\n' |
    sed 's/.*[ *]\([A-Za-z_]*\) *$/\1/' | grep -v '^void$' || true); do
    printf '%s\n' "$description" | grep -qw -- "$parameter" ||
      fail "DESCRIPTION does not name the parameter $parameter"
  done

  errors=$(section ERRORS)
  printf '%s\n' "$errors" | grep -qE 'QOV_(OK|ERROR_[A-Z_]+)' || fail "ERRORS names no code"
  for named in $(grep -oE 'QOV_(OK|ERROR_[A-Z_]+)( \(-?[0-9]+\))?' "$work/page" | tr ' ' '='); do
    code=${named%%=*}
    value=$(code_value "$code")
    [ -n "$value" ] || { fail "names $code, which the header does not define"; continue; }
    case $named in
      *=*) [ "${named#*=}" = "($value)" ] || fail "gives $code as ${named#*=}; the header: $value" ;;
    esac
  done

  for page in $(section SEE_ALSO | grep -oE '[A-Za-z_][A-Za-z_-]*\([0-9]\)'); do
    page_name=${page%(*}
    number=$(printf '%s' "$page" | tr -dc '0-9')
    [ "$number" = 3 ] || [ "$number" = 1 ] || { fail "SEE ALSO names $page"; continue; }
    installed=$root/man$number/$page_name.$number
    [ -f "$installed" ] || [ -f "$installed.gz" ] || [ -f "$section_one/$page_name.$number" ] ||
      fail "SEE ALSO names $page, which is missing"
  done

  # The example as a reader copies it, after the headers it uses without naming them.
  {
    printf '#include <stdint.h>\n#include <stdio.h>\n#include <wchar.h>\n'
    printf '#include "qov_pos_sdk.h"\n'
    section EXAMPLE
  } >"$work/example.c"
  if ! "$cc" -x c -std=c11 -fsyntax-only -Wall -Wextra -Werror -I "$(dirname "$header")" \
    "$work/example.c" >"$work/compiler" 2>&1; then
    fail "the EXAMPLE does not compile: $(cat "$work/compiler")"
  fi
done
exit $failed
