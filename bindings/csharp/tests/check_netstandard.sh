#!/usr/bin/env bash
# Fails when the assembly uses a type outside .NET Standard 2.0, the surface it promises to .NET
# hosts: mono compiles it against its own class libraries, which offer more. Every type the
# assembly refers to must be one that netstandard.dll carries (members are not checked).
# Usage: check_netstandard.sh ASSEMBLY NETSTANDARD_DLL
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ikdasm -exported "$2" | sed -n 's/^[0-9]*: \([^ ]*\) is in assemblyref.*/\1/p' | sort -u > "$work/surface"
ikdasm "$1" | grep -o '\[[A-Za-z.]\+\][A-Za-z0-9_.`]\+' | grep -v '^\[Qov\.Pos\]' |
  sed 's/^\[[^]]*\]//' | sort -u > "$work/used"
[ -s "$work/surface" ] && [ -s "$work/used" ] || { echo "ikdasm read nothing" >&2; exit 1; }
outside=$(comm -23 "$work/used" "$work/surface")
if [ -n "$outside" ]; then
  echo "$1 uses types outside .NET Standard 2.0:" >&2
  echo "$outside" >&2
  exit 1
fi
echo "$(wc -l < "$work/used") types used, all in .NET Standard 2.0"
