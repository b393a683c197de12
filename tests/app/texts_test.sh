#!/usr/bin/env bash
# The texts written beside their one source, held to it: the manual pages
# (as the build makes them), the READMEs and the help of both programs.
#   - natdetect(1) gives every NAT code, hint result, JSON field and advice
#     sentence the words of the tables that --help prints
#     (app/report_words.cpp, app/report_json.cpp), and names every setting;
#     README.md's JSON table names the same fields in the same order;
#   - natdetect-server(8) and server/README.md name every flag and variable of
#     natdetect-server --help, and no flag it does not have;
#   - every version that README.md and the manual pages show is the project's.
# Each program runs with NIC unset and only --help or --version: nothing runs.
#
#   texts_test.sh NATDETECT NATDETECT_SERVER MAN_DIR VERSION
set -u
natdetect=$1 server=$2 mandir=$3 version=$4
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...
    local what=$1; shift
    if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
same() {  # same EXPECTED_FILE ACTUAL_FILE: equal and not empty, else the difference shown
    diff -u "$1" "$2" | sed 's/^/    /' >&2
    [ "${PIPESTATUS[0]}" = 0 ] && [ -s "$1" ]
}

env -u NIC "$natdetect" --help > "$work/help" || { echo "FAIL natdetect --help"; exit 1; }
"$server" --help > "$work/server-help" || { echo "FAIL natdetect-server --help"; exit 1; }
man1=$mandir/natdetect.1 man8=$mandir/natdetect-server.8
sed 's/\\-/-/g' "$man1" > "$work/man1"
sed 's/\\-/-/g' "$man8" > "$work/man8"

# "CODE WORDS" rows of the --help section that starts with heading (a row:
# two spaces, then a code or a field name)
help_rows() { awk -v h="$1" 'index($0, h) == 1 {on = 1; next} on && /^$/ {exit} on && /^  [0-9a-z]/ {$1 = $1; print}' "$work/help"; }
# "CODE WORDS" rows of the .IP list of the manual page section named
man_rows() { awk -v s=".SH $1" '$0 == s {on = 1; next} on && /^\.SH/ {exit} on && /^\.IP / {code = $2; getline; print code, $0}' "$work/man1"; }
help_rows "NAT codes" > "$work/help-nat"
man_rows "NAT CODES" > "$work/man-nat"
check "natdetect(1) NAT codes: the words of --help" same "$work/help-nat" "$work/man-nat"
help_rows "Hint results" > "$work/help-hint"
man_rows "HINTS" > "$work/man-hint"
check "natdetect(1) hint results: the words of --help" same "$work/help-hint" "$work/man-hint"
# the JSON fields: one table in the code (app/report_json.cpp), which --help
# prints and which the JSON builder writes by (tests/app/report_json_test.cpp)
help_rows "JSON fields of" > "$work/help-json"
man_rows "JSON FIELDS" > "$work/man-json"
check "natdetect(1) JSON fields: the names, types and meanings of --help" same "$work/help-json" "$work/man-json"
cut -d' ' -f1 "$work/help-json" > "$work/help-json-names"
awk '/^### JSON output/ {on = 1; next} on && /^#/ {exit} on && /^\| `[a-z0-9_]+` \|/ {print $2}' "$root/README.md" |
    tr -d '`' > "$work/readme-json-names"
check "README.md JSON table: the fields of --help, in their order" same "$work/help-json-names" "$work/readme-json-names"
help_rows "Advice" > "$work/help-advice"
man_rows "ADVICE" > "$work/man-advice"
check "natdetect(1) advice: the sentences of --help" same "$work/help-advice" "$work/man-advice"

# the settings of natdetect --help (its Environment section), each a .B entry
awk '/^Environment:/ {on = 1; next} on && /^$/ {exit} on && /^  [A-Z_]+ / {print $1}' "$work/help" | sort -u > "$work/help-env"
awk '/^\.SH ENVIRONMENT/ {on = 1; next} on && /^\.SH/ {exit} on && /^\.B [A-Z_]+$/ {print $2}' "$work/man1" | sort -u > "$work/man-env"
check "natdetect(1) names the settings of --help" same "$work/help-env" "$work/man-env"

# natdetect-server: its flags and variables
grep -oE -- '--[a-z][a-z0-9-]+' "$work/server-help" | grep -vx -- --help | sort -u > "$work/server-flags"
grep -oE 'NAT_[A-Z_]+' "$work/server-help" | sort -u > "$work/server-vars"
for doc in "$work/man8" "$root/server/README.md"; do
    name=${doc##*/}
    [ "$name" = man8 ] && name="natdetect-server(8)"
    grep -oE -- '--[a-z][a-z0-9-]+' "$doc" | sort -u > "$work/doc-flags"
    grep -oE 'NAT_[A-Z_]+' "$doc" | sort -u > "$work/doc-vars"
    check "$name names every flag of natdetect-server --help" bash -c \
        "comm -23 '$work/server-flags' '$work/doc-flags' | sed 's/^/    missing: /' | grep . >&2 && exit 1 || exit 0"
    check "$name names every variable of natdetect-server --help" bash -c \
        "comm -23 '$work/server-vars' '$work/doc-vars' | sed 's/^/    missing: /' | grep . >&2 && exit 1 || exit 0"
done
check "natdetect-server(8) names no flag the server lacks" bash -c \
    "grep -oE -- '--[a-z][a-z0-9-]+' '$work/man8' | sort -u | comm -13 '$work/server-flags' - | grep -vx -- --help | sed 's/^/    unknown: /' | grep . >&2 && exit 1 || exit 0"

# the versions a text shows: X.Y.Z (not part of an address) on a line that
# speaks of a version or names "natdetect X.Y.Z"
versions() {
    grep -iE 'version|natdetect [0-9]' "$1" | grep -oE '(^|[^0-9.])[0-9]+\.[0-9]+\.[0-9]+([^0-9.]|$)' |
        grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | sort -u
}
for doc in "$root/README.md" "$man1" "$man8"; do
    check "${doc##*/} shows version $version only: $(versions "$doc" | tr '\n' ' ')" \
        [ "$(versions "$doc")" = "$version" ]
done

[ "$failures" = 0 ]
