#!/bin/sh
# Checks one man page: man renders it without a warning, and it names every option that
# PROGRAM's --help prints (or, for a page of the C interface, every function and macro that
# HEADER declares). Usage: check_man_page.sh PAGE (--help-of PROGRAM | --header HEADER)
set -eu
page=$1
kind=$2
source=$3

warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "$page: man warns:"
  echo "$warnings"
  exit 1
fi

case $kind in
  --help-of)
    names=$("$source" --help | grep -oE -- '(^|[[ (|])--?[a-z][a-z-]*' | grep -oE -- '--?[a-z-]+')
    ;;
  --header)
    names=$(grep -oE '\b(QOV_[A-Za-z]+\(|QOV_POS_SDK_VERSION_[A-Z]+)' "$source" | tr -d '(')
    ;;
  *) echo "unknown kind $kind"; exit 64 ;;
esac
[ -n "$names" ] || { echo "nothing to look for in $source"; exit 1; }

# The page's text with roff's escaped hyphens made plain.
text=$(sed 's/\\-/-/g' "$page")
missing=0
for name in $(printf '%s\n' "$names" | sort -u); do
  if ! printf '%s\n' "$text" | grep -qE -- "(^|[^a-z-])$name([^a-z-]|\$)"; then
    echo "$page does not mention $name"
    missing=1
  fi
done
exit $missing
