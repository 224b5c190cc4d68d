#!/usr/bin/env bash
# The RPM build file as each family's rpm reads it, where no repository of theirs is reachable:
# parsed by rpmspec with the macros that tell the families apart (and stand-ins for their CMake
# macros), then each family's BuildRequires, packages and requirements printed and the points
# where they differ checked.
# Usage: check_rpm_build_file.sh BUILD_FILE
set -euo pipefail
build_file=$1
cmake_macros=(--define 'cmake FAMILY_CMAKE' --define 'cmake_build FAMILY_CMAKE_BUILD'
              --define 'cmake_install FAMILY_CMAKE_INSTALL' --define 'ctest FAMILY_CTEST')
declare -A family=(
  [fedora]="--define 'fedora 41' --define 'python3_version 3.13'"
  [rhel9]="--define 'rhel 9' --define 'python3_version 3.9'"
  [sles15]="--define 'suse_version 1500' --define 'sle_version 150600' --define 'python3_version 3.6'"
)
# expect NAME WHAT PATTERN TEXT: TEXT holds a line matching PATTERN (or, for "no ...", none).
status=0
expect() {
  local wanted=1 found=0
  [ "${2%% *}" != no ] || wanted=0
  grep -qE "$3" <<<"$4" && found=1
  [ "$found" -eq "$wanted" ] || { echo "  $1: expected $2"; status=1; }
}
for name in fedora rhel9 sles15; do
  eval "defines=(${family[$name]})"
  parsed=$(rpmspec -P "${defines[@]}" "${cmake_macros[@]}" "$build_file")
  requires=$(rpmspec -q "${defines[@]}" --qf '[%{=name}: %{requires} %{requireflags:depflags} %{requireversion}\n]' "$build_file")
  build_requires=$(rpmspec -q --buildrequires "${defines[@]}" "$build_file" | sort | paste -sd ' ')
  echo "$name: BuildRequires: $build_requires"
  echo "$name: packages: $(rpmspec -q "${defines[@]}" --qf '%{name} ' "$build_file")"
  grep -E "^(python|qov-pos-java)" <<<"$requires" | sed "s/ *$//; s/^/$name: /"
  expect "$name" "the family's CMake macros" '^FAMILY_CMAKE ' "$parsed"
  expect "$name" "no plain CMake call" '^cmake -S' "$parsed"
  case $name in
    sles15)
      expect "$name" "SUSE's Java spelling" '^qov-pos-java: java-headless >= 17$' "$requires"
      expect "$name" "no python3 package (3.6)" '^python3-qov-pos:' "$requires"
      expect "$name" "GCC 11" '^gcc11-c\+\+$' "$(tr ' ' '\n' <<<"$build_requires")" ;;
    *)
      expect "$name" "the epoch of Java" '^qov-pos-java: .*java-headless >= 1:17' "$requires"
      expect "$name" "a python3 package" '^python3-qov-pos: python\(abi\) = 3\.' "$requires" ;;
  esac
done
# rpm on its own (Debian's, which CI rebuilds with): plain CMake calls.
expect plain "plain CMake calls" '^cmake -S' "$(rpmspec -P "$build_file")"
[ "$status" -eq 0 ] && echo "each family's reading of $build_file: as expected"
exit "$status"
