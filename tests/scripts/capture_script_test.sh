#!/usr/bin/env bash
# scripts/capture.sh called from a directory outside the clone: it builds
# in the clone, but a relative file name, the default one included, names a
# file where it was called, and every argument reaches stillo-sim as given.
# Each row's output and picture are those of the built stillo-sim run with
# the same arguments in a directory of its own.
# Usage: capture_script_test.sh SOURCE_DIR
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/source_copy.sh"
copy_sources "$1" "$work/clone"
# The sources may hold pictures of their own (docs/sample.gif, a capture's).
pictures_in_clone() { find "$work/clone" -path "$work/clone/build" -prune -o -name '*.gif' -print | sort; }
pictures_before=$(pictures_in_clone)
# A stand-in for the package database: the script installs nothing here.
mkdir "$work/bin"
printf '#!/bin/sh\nprintf "install ok installed"\n' >"$work/bin/dpkg-query"
chmod +x "$work/bin/dpkg-query"
export PATH=$work/bin:$PATH

# name | arguments (split at spaces) | the file, relative to the caller
# (none: the run fails and writes nothing)
rows=(
  "file attached to its letter|-x 80 -y 60 -B 4 -fsmall.gif|small.gif"
  "file in a subdirectory|-x 160 -y 120 -f sub/pic.gif|sub/pic.gif"
  "default file after a bare --|-x 80 -y 60 --|output.gif"
  "file name after the options' end|-x 80 -y 60 -- shot.gif|"
)
fail=0
for row in "${rows[@]}"; do
  IFS='|' read -r name arguments file <<<"$row"
  read -ra args <<<"$arguments"
  caller=$work/caller/$name
  reference=$work/reference/$name
  mkdir -p "$caller/sub" "$reference/sub"
  status=0
  (cd "$caller" && bash "$work/clone/scripts/capture.sh" "${args[@]}") >"$work/out.txt" 2>&1 || status=$?
  expected_status=0
  (cd "$reference" && "$work/clone/build/stillo-sim" "${args[@]}") >"$work/expected.txt" 2>&1 ||
    expected_status=$?
  lines=$(wc -l <"$work/expected.txt")
  if [ $status -ne $expected_status ] ||
    ! cmp -s <(tail -n "$lines" "$work/out.txt") "$work/expected.txt"; then
    echo "$name: status $status (expected $expected_status), output:"
    cat "$work/out.txt"
    fail=1
  fi
  if [ -n "$file" ]; then
    cmp "$caller/$file" "$reference/$file" || { echo "$name: no picture $file where called"; fail=1; }
  elif [ $expected_status -ne 1 ]; then
    echo "$name: the program itself ended with status $expected_status, not 1"
    fail=1
  fi
  if [ "$(cd "$caller" && find . -type f)" != "$(cd "$reference" && find . -type f)" ]; then
    echo "$name: the files where it was called differ from those of the program's own run"
    fail=1
  fi
done
# Not one picture landed in the clone.
[ "$(pictures_in_clone)" = "$pictures_before" ] ||
  { echo "new pictures in the clone:"; diff <(echo "$pictures_before") <(pictures_in_clone); fail=1; }
exit $fail
