#!/bin/sh
# Checks one man page: man renders it without a warning, and it names every option that
# PROGRAM's --help prints (or, for a page of the C interface, every function and macro that
# HEADER declares). With --tools-md it also holds the page and docs/TOOLS.md against the program
# itself: each command, option and exit status they name is run.
# Usage: check_man_page.sh PAGE (--help-of PROGRAM [--tools-md TOOLS_MD] | --header HEADER)
set -eu
page=$1
kind=$2
source=$3
tools_md=
if [ "${4:-}" = --tools-md ]; then tools_md=$5; fi

# --- The programs' documents: docs/TOOLS.md and the section-1 pages --------------------------

# The page as plain text: roff's escaped hyphens and fonts made plain, macros and quotes gone.
page_text() {
  sed 's/\\-/-/g; s/\\f[BIRP]//g; s/\\(aq/'"'"'/g; s/^\.[A-Za-z]* *//; s/"//g' "$1"
}

# One section of the page's text (SYNOPSIS, EXIT STATUS, ...), lines joined at .br.
page_section() {
  sed 's/\\-/-/g; s/\\f[BIRP]//g; s/"//g' "$1" | awk -v want="$2" '
    /^\.SH / { on = (substr($0, 5) == want); next }
    on && /^\.br/ { print line; line = ""; next }
    on { sub(/^\.[A-Za-z]* */, ""); line = line " " $0 }
    END { if (line != "") print line }'
}

# TOOLS.md's words for program: the text before the first section, and the program's section.
tools_md_text() {
  awk -v name="## $2" '/^## / { on = ($0 == name); heading = 1; next } !heading || on' "$1"
}

# The synopsis lines of TOOLS.md's code blocks that begin with the program's name.
tools_md_synopses() {
  tools_md_text "$1" "$2" | awk -v name="$2" '
    /^```/ { code = !code; next }
    code && index($0, name " ") == 1 { print }'
}

# The options a text names, each as "--name", "--name METAVAR" or "--name value" (examples).
named_options() {
  grep -oE -- '(^|[^a-z-])--[a-z][a-z-]*( +[A-Za-z0-9./:_][A-Za-z0-9./:_-]*)?' |
    sed 's/^[^-]*--/--/; s/  */ /g' | sort -u
}

# TOOLS.md's code spans that begin with an option, such as `--key-file FILE`: others, such as
# `serial --run`, speak of another program's options or of a command line as a whole.
option_spans() {
  grep -oE '`--[a-z][^`]*`' | tr -d '`'
}

# A value of the kind the document's metavariable names: only loopback addresses, and files
# that do not exist, so that nothing leaves the machine or is written.
sample_value() {
  case $1 in
    ADDRESS) echo 127.0.0.1 ;;
    MS | N) echo 100 ;;
    PORT) echo 8080 ;;
    MODE) echo approve ;;
    PATH) echo /dev/null ;;
    COMMAND) echo true ;;
    *) echo /nonexistent/qov-docs-check ;;
  esac
}

# Runs program with the arguments, standard input empty: what it said in said, its exit status in
# status.
run_program() {
  status=0
  said=$(timeout 20 "$@" </dev/null 2>&1) || status=$?
}

# Whether the program refused what it was given as unknown, or missed a value it wanted.
refused() {
  printf '%s\n' "$said" |
    grep -qE -- "unknown (option|command|mode)|takes no arguments|$1 needs (a|an) " ||
    [ "$status" -eq 124 ]
}

# Each command that a synopsis names runs; each option that the documents name is taken by the
# command its synopsis gives, or else by one of the program's commands. Each refusal is told
# and counted in the file $failures.
run_documented_options() {
  program=$1
  name=$(basename "$program")
  synopses=$(
    page_section "$page" SYNOPSIS
    tools_md_synopses "$tools_md" "$name"
  )
  commands=$(printf '%s\n' "$synopses" | grep -oE -- "^ *$name [a-z]+" | awk '{ print $2 }' |
    sort -u)
  for command in $commands; do
    run_program "$program" "$command"
    if refused "$command"; then
      echo "$name: the documented command $command is refused: $said"
      echo x >>"$failures"
    fi
  done
  # Option, metavariable: from the synopses by command, then from all the documents' text.
  {
    printf '%s\n' "$synopses" | while IFS= read -r line; do
      command=$(printf '%s\n' "$line" | grep -oE -- "^ *$name [a-z]+" | awk '{ print $2 }')
      printf '%s\n' "$line" | named_options | sed "s/^/${command:--} /"
    done
    # One line an option: its value where any mention gives one.
    { page_text "$page"; tools_md_text "$tools_md" "$name" | option_spans; } | named_options |
      awk '!($1 in value) || value[$1] == "" { value[$1] = $2 }
           END { for (option in value) print "*", option, value[option] }'
  } | sort -u | while read -r command option metavariable; do
    value=${metavariable:-}
    case $value in [A-Z]*) value=$(sample_value "$value") ;; esac
    candidates=$command
    [ "$command" = "*" ] && candidates="$commands -"
    [ "$command" = "-" ] && candidates=-
    taken=0
    for candidate in $candidates; do
      [ "$candidate" = - ] && candidate=
      # shellcheck disable=SC2086 # an absent command or value is no argument
      run_program "$program" $candidate "$option" ${value:+"$value"}
      if ! refused "$option"; then
        taken=1
        break
      fi
    done
    if [ "$taken" -eq 0 ]; then
      echo "$name: the documented option $option${metavariable:+ $metavariable} is refused" \
        "(${command}): $said"
      echo x >>"$failures"
    fi
  done
}

# Every option of --help is in TOOLS.md too.
check_tools_md_names() {
  text=$(tools_md_text "$tools_md" "$(basename "$1")")
  failed=0
  for option in $("$1" --help | grep -oE -- '(^|[[ (|])--?[a-z][a-z-]*' | grep -oE -- '--?[a-z-]+' |
    sort -u); do
    if ! printf '%s\n' "$text" | grep -qE -- "(^|[^a-z-])$option([^a-z-]|\$)"; then
      echo "$tools_md does not mention $option of $(basename "$1")"
      failed=1
    fi
  done
  return $failed
}

# The exit statuses of qov-pos: those the page, TOOLS.md and --help list (each in rising order)
# are those exit_codes.h defines, and the ones a run without a terminal reaches come out so.
check_exit_statuses() {
  program=$1
  codes=$2
  defined=$(grep -oE 'constexpr int EXIT_[A-Z_]+ = [0-9]+' "$codes" | awk '{ print $NF }' |
    sort -n | paste -sd' ')
  on_page=$(awk '/^\.SH / { on = ($0 == ".SH EXIT STATUS"); next }
                 on && /^\.B [0-9]+$/ { print $2 }' "$page" | paste -sd' ')
  in_tools_md=$(tools_md_text "$tools_md" "$(basename "$program")" |
    grep -oE '^\| [0-9]+ \|' | tr -d '| ' | paste -sd' ')
  in_help=$("$program" --help | sed -n '/^exit status:/,$p' | sed 's/^exit status://' |
    grep -oE '(^|[ ,])[0-9]+ [a-z]' | grep -oE '[0-9]+' | paste -sd' ')
  key=$(mktemp)
  printf 'docs-check-key' >"$key"
  failed=0
  for listed in "page:$on_page" "TOOLS.md:$in_tools_md" "--help:$in_help"; do
    if [ "${listed#*:}" != "$defined" ]; then
      echo "exit statuses in ${listed%%:*}: ${listed#*:}; exit_codes.h defines: $defined"
      failed=1
    fi
  done
  # Status, then the arguments that reach it (4 and 130 need a Ctrl-C, 3 and 9 a terminal: the
  # command-line tests run those).
  while read -r expected arguments; do
    # shellcheck disable=SC2086 # the arguments are words
    run_program "$program" $arguments
    if [ "$status" -ne "$expected" ]; then
      echo "qov-pos $arguments: exit status $status, documented $expected: $said"
      failed=1
    fi
  done <<EOF
0 --version
1 doctor --ip fe80::1
6 send --ip 127.0.0.1 --key-file $key x
8 send --ip fe80::1 --key-file $key x
64 send
EOF
  rm -f "$key"
  return $failed
}

check_program_documents() {
  failures=$(mktemp)
  status_all=0
  run_documented_options "$1"
  [ -s "$failures" ] && status_all=1
  rm -f "$failures"
  check_tools_md_names "$1" || status_all=1
  case $(basename "$1") in
    qov-pos) check_exit_statuses "$1" "$(dirname "$0")/../../tools/qov_pos/exit_codes.h" ||
      status_all=1 ;;
  esac
  return $status_all
}

# --- The page itself --------------------------------------------------------------------------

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
if [ "$kind" = --help-of ] && [ -n "$tools_md" ]; then
  check_program_documents "$source" || missing=1
fi
exit $missing
