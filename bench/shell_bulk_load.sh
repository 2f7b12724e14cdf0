#!/bin/sh
# Whole processes, as a user runs them: `tdb sql` and `sqlite3` load the same script
# of ROWS INSERT statements (default 1,000,000) into a new database, inside BEGIN and
# COMMIT unless NOTX=1, then read the count and two sums back; both must print the
# same. Each side's start-up (the same script with no INSERT) is timed too and taken
# off. Prints wall and processor seconds of both, and their ratio.
#
#   bench/shell_bulk_load.sh BUILD/tools/tdb [ROWS]
#
# Needs sqlite3 and GNU time (/usr/bin/time); works in a scratch folder of its own.
set -eu
tdb=$(realpath "$1")
rows=${2:-1000000}
work=$(mktemp -d "${TMPDIR:-/tmp}/shell_bulk_load.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# The script: CREATE TABLE, then the rows (a key, a group, a float, a name).
make_script() { # $1: rows, $2: file
  {
    echo "CREATE TABLE T (ID INTEGER, G INTEGER, F DOUBLE, NAME VARCHAR(20));"
    [ "${NOTX:-0}" = 1 ] || echo "BEGIN;"
    awk -v n="$1" 'BEGIN {
      for (i = 0; i < n; i++)
        printf "INSERT INTO T VALUES (%d, %d, %.3f, '\''n%d'\'');\n", i, i % 100, (i * 7919 % 100000) / 1000.0, i
    }'
    [ "${NOTX:-0}" = 1 ] || echo "COMMIT;"
    echo "SELECT COUNT(*), SUM(ID), SUM(G) FROM T;"
  } > "$2"
}
make_script "$rows" load.sql
make_script 0 empty.sql

# Runs one side on a script; prints "wall cpu" seconds, leaves its output in $3.
run() { # $1: ours|sqlite, $2: script, $3: output
  rm -f db.tdbd db.sqlite
  if [ "$1" = ours ]; then
    /usr/bin/time -f "%e %U %S" -o t.txt "$tdb" sql --create db.tdbd < "$2" > "$3"
  else
    /usr/bin/time -f "%e %U %S" -o t.txt sqlite3 db.sqlite < "$2" > "$3"
  fi
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' t.txt
}

set -- $(run ours empty.sql /dev/null) $(run ours load.sql ours.out) \
       $(run sqlite empty.sql /dev/null) $(run sqlite load.sql sqlite.out)
if ! cmp -s ours.out sqlite.out; then
  echo "outputs differ:"; cat ours.out sqlite.out
  exit 1
fi
awk -v rows="$rows" -v ow="$3" -v oc="$4" -v ow0="$1" -v oc0="$2" -v sw="$7" -v sc="$8" -v sw0="$5" -v sc0="$6" 'BEGIN {
  ow -= ow0; oc -= oc0; sw -= sw0; sc -= sc0
  printf "%d INSERTs%s, start-up taken off (seconds)\n", rows, ENVIRON["NOTX"] == 1 ? "" : " in one transaction"
  printf "          wall      cpu\n"
  printf "tdb sql   %8.3f %8.3f\n", ow, oc
  printf "sqlite3   %8.3f %8.3f\n", sw, sc
  printf "ratio     %7.2fx %7.2fx\n", (sw > 0 ? ow / sw : 0), (sc > 0 ? oc / sc : 0)
}'
