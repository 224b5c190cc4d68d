#!/usr/bin/env bash
# The Java package's Java requirement, checked by rpm against models of what each family's
# Java packages provide: the Red Hat family's java-headless carries epoch 1 (1:1.8.0, 1:11,
# 1:17, 1:21), SUSE's none (1.8.0, 11, 17, 21). Each model is a package that provides just that;
# rpm --test then says whether the Java package would install beside it. Java 17 and later must
# satisfy it, older ones must not (the jar's classes are of Java 17).
# Usage: check_java_requires.sh JAVA_RPM
set -euo pipefail
java_rpm=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# model NAME PROVIDES...: a noarch package NAME that provides each of PROVIDES.
model() {
  local name=$1
  shift
  {
    printf 'Name: %s\nVersion: 1\nRelease: 1\nSummary: model\nLicense: none\nBuildArch: noarch\n' \
      "$name"
    printf 'Provides: %s\n' "$@"
    printf '%%description\nmodel\n%%files\n'
  } > "$work/$name.rpmbuild"
  rpmbuild -bb --quiet --define "_topdir $work/top" "$work/$name.rpmbuild" >/dev/null 2>&1
}

# Everything else the Java package needs, met once for all cases.
model others 'jna = 5.13' 'qov-pos-sdk-core = 99'
cases=(
  "redhat-java-1.8.0 1:1.8.0 refused"
  "redhat-java-11 1:11 refused"
  "redhat-java-17 1:17 accepted"
  "redhat-java-21 1:21 accepted"
  "suse-java-1.8.0 1.8.0 refused"
  "suse-java-11 11 refused"
  "suse-java-17 17 accepted"
  "suse-java-21 21 accepted"
)
status=0
for case in "${cases[@]}"; do
  read -r name version expected <<<"$case"
  model "$name" "java-headless = $version"
  db=$work/db-$name
  rpm --root "$db" --initdb
  rpm --root "$db" -i --justdb --nodeps --force-debian "$work"/top/RPMS/noarch/{others,"$name"}-1-1.noarch.rpm
  if rpm --root "$db" -i --test --justdb --force-debian "$java_rpm" >/dev/null 2>&1; then
    outcome=accepted
  else
    outcome=refused
  fi
  echo "java-headless = $version ($name): $outcome"
  [ "$outcome" = "$expected" ] || { echo "  expected: $expected"; status=1; }
done
exit "$status"
