#!/usr/bin/env bash
# scripts/test.sh in a copy of the sources broken twice on purpose: the
# project does not configure, and one source file is badly formatted. Every
# step still runs or is reported as not run with the step it needs; the
# summary lists what failed and what did not run, and the status is 1.
# Usage: test_script_test.sh SOURCE_DIR
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/source_copy.sh"
# The script installs the packages it misses; here a stand-in for the
# package database reports every one installed, so that the test installs
# nothing and needs only what the steps run (cmake, clang-format).
mkdir "$work/bin"
printf '#!/bin/sh\nprintf "install ok installed"\n' >"$work/bin/dpkg-query"
chmod +x "$work/bin/dpkg-query"
copy_sources "$1" "$work/src"
echo 'message(FATAL_ERROR "does not configure")' >>"$work/src/CMakeLists.txt"
misformatted=$(cd "$work/src" && find src -name '*.cpp' | sort | head -n 1)
printf 'int  badly_formatted ;\n' >>"$work/src/$misformatted"

status=0
PATH=$work/bin:$PATH JOBS=2 FUZZ_SECONDS=1 bash "$work/src/scripts/test.sh" >"$work/out.txt" 2>&1 </dev/null || status=$?
summary=$(sed -n '/^== summary$/,$p' "$work/out.txt" | sed -E 's/^ *[0-9]+ s  /     N s  /')
expected='== summary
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
fail=0
if [ "$summary" != "$expected" ]; then
  echo "the summary differs from the expected one:"
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$summary") || true
  fail=1
fi
[ $status -eq 1 ] || { echo "status $status, expected 1"; fail=1; }
# The failing format check names the file it found.
grep -qF "$misformatted:" "$work/out.txt" ||
  { echo "clang-format's finding is not shown"; fail=1; }
[ $fail -eq 0 ] || { echo "--- the run's output:"; cat "$work/out.txt"; }
exit $fail
