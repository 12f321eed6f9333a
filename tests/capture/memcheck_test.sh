#!/bin/sh
# One full 320x240 capture with a brightness adjustment under memcheck: any
# leak or invalid access fails.
set -eu
valgrind=$1
program=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
"$valgrind" --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=all \
  --errors-for-leak-kinds=all "$program" -a 120 -f memcheck.gif >/dev/null
[ -s memcheck.gif ]
