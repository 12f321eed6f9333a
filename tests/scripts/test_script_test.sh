#!/usr/bin/env bash
# scripts/test.sh in copies of the sources where steps fail on purpose. Every
# step still runs, or is reported as not run with the step it needs; the
# summary lists what failed and what did not run, and the status is 1.
# Stand-ins for the package tools keep the script from installing anything.
# Usage: test_script_test.sh SOURCE_DIR
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/source_copy.sh"
sources=$1
fail=0

# new_case NAME: a copy of the sources in $work/NAME/src, beside an empty
# $work/NAME/bin for the stand-ins.
new_case() {
  here=$work/$1
  copy_sources "$sources" "$here/src"
  mkdir "$here/bin"
}

# stand_in NAME BODY: a command NAME of the case that runs BODY (sh).
stand_in() {
  printf '#!/bin/sh\n%s\n' "$2" >"$here/bin/$1"
  chmod +x "$here/bin/$1"
}

# run_case NAME EXPECTED_SUMMARY: runs the case's copy with its stand-ins;
# the summary's times read as N. Leaves the run's output in out.txt there.
run_case() {
  local status=0 summary
  PATH=$here/bin:$PATH JOBS=2 FUZZ_SECONDS=1 bash "$here/src/scripts/test.sh" >"$here/out.txt" 2>&1 \
    </dev/null || status=$?
  summary=$(sed -n '/^== summary$/,$p' "$here/out.txt" | sed -E 's/^ *[0-9]+ s  /     N s  /')
  if [ "$summary" != "$2" ] || [ $status -ne 1 ]; then
    echo "$1: status $status (expected 1), the summary against the expected one:"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$summary") || true
    echo "--- the run's output:"
    cat "$here/out.txt"
    fail=1
  fi
}

# A project that does not configure and one badly formatted file, every
# package present.
new_case broken
stand_in dpkg-query 'printf "install ok installed"'
echo 'message(FATAL_ERROR "does not configure")' >>"$here/src/CMakeLists.txt"
misformatted=$(cd "$here/src" && find src -name '*.cpp' | sort | head -n 1)
printf 'int  badly_formatted ;\n' >>"$here/src/$misformatted"
run_case "broken sources" '== summary
     N s  install the Debian packages missing
     N s  build (with the benchmarks): FAILED
     -    test suite: not run
     N s  build with address and undefined-behaviour sanitizers: FAILED
     -    test suite under the sanitizers: not run
     N s  build the fuzzers (with clang): FAILED
     -    fuzz fuzz_command_line for 1 s: not run
     -    fuzz fuzz_gif_writer for 1 s: not run
     N s  clang-format: FAILED
     -    clang-tidy, file by file: not run
     N s  layers
     N s  in all
failed (4):
  build (with the benchmarks)
  build with address and undefined-behaviour sanitizers
  build the fuzzers (with clang)
  clang-format
not run (5):
  test suite: needs "build (with the benchmarks)", which failed
  test suite under the sanitizers: needs "build with address and undefined-behaviour sanitizers", which failed
  fuzz fuzz_command_line for 1 s: needs "build the fuzzers (with clang)", which failed
  fuzz fuzz_gif_writer for 1 s: needs "build the fuzzers (with clang)", which failed
  clang-tidy, file by file: needs "build (with the benchmarks)", which failed'
# The failing format check names the file it found.
grep -qF "$misformatted:" "$here/out.txt" || { echo "clang-format's finding is not shown"; fail=1; }

# Sound sources, but no package can be installed: only the layer check,
# which needs none, runs.
new_case no-packages
stand_in dpkg-query 'printf "unknown ok not-installed"'
stand_in sudo 'exec "$@"'
stand_in apt-get 'echo "E: no package source here"; exit 100'
run_case "no packages" '== summary
     N s  install the Debian packages missing: FAILED
     -    build (with the benchmarks): not run
     -    test suite: not run
     -    build with address and undefined-behaviour sanitizers: not run
     -    test suite under the sanitizers: not run
     -    build the fuzzers (with clang): not run
     -    fuzz fuzz_command_line for 1 s: not run
     -    fuzz fuzz_gif_writer for 1 s: not run
     -    clang-format: not run
     -    clang-tidy, file by file: not run
     N s  layers
     N s  in all
failed (1):
  install the Debian packages missing
not run (9):
  build (with the benchmarks): needs "install the Debian packages missing", which failed
  test suite: needs "build (with the benchmarks)", which did not run
  build with address and undefined-behaviour sanitizers: needs "install the Debian packages missing", which failed
  test suite under the sanitizers: needs "build with address and undefined-behaviour sanitizers", which did not run
  build the fuzzers (with clang): needs "install the Debian packages missing", which failed
  fuzz fuzz_command_line for 1 s: needs "build the fuzzers (with clang)", which did not run
  fuzz fuzz_gif_writer for 1 s: needs "build the fuzzers (with clang)", which did not run
  clang-format: needs "install the Debian packages missing", which failed
  clang-tidy, file by file: needs "build (with the benchmarks)", which did not run'
grep -qF "  E: no package source here" "$here/out.txt" || { echo "apt's error is not shown"; fail=1; }
exit $fail
