#!/usr/bin/env bash
# Builds everything and runs every check: the test suite normally and under
# the address and undefined-behaviour sanitizers, the fuzzers for a bounded
# time, and the format and lint checks. Installs what it needs when missing.
# Each step says what it does as it starts and how long it took when it
# ends; the summary repeats the times and names the tests skipped and why.
# FUZZ_SECONDS sets each fuzzer's run time (default 60), JOBS the number of
# parallel jobs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-60}

timings=()
skip_summaries=()
current_step=
step_began=0

# A failing command ends the script (set -e); this names the step it ended.
trap 'status=$?; if [ $status -ne 0 ] && [ -n "$current_step" ]; then
  printf "== %s: FAILED after %d s\n" "$current_step" $((SECONDS - step_began)); fi' EXIT

# step NAME COMMAND...: runs COMMAND as the step NAME.
step() {
  current_step=$1
  step_began=$SECONDS
  shift
  printf '\n== %s\n' "$current_step"
  "$@"
  local took=$((SECONDS - step_began))
  printf '== %s: %d s\n' "$current_step" "$took"
  timings+=("$(printf '%6d s  %s' "$took" "$current_step")")
  current_step=
}

configure_and_build() {
  local dir=$1
  shift
  echo "configuring $dir"
  cmake -S . -B "$dir" -G "$(build_generator "$dir")" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# Runs a build's suite; then lists each skipped test with its reason, and
# keeps a line for the summary: how many were skipped, and why.
run_suite() {
  local dir=$1 results
  results=$PWD/$dir/test-results.xml
  rm -f "$results"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --output-junit "$results"
  local skipped
  skipped=$(awk -f scripts/skipped_tests.awk "$results")
  if [ -z "$skipped" ]; then
    skip_summaries+=("$dir: no test skipped")
    return
  fi
  echo "Skipped, with the reason:"
  printf '%s\n' "$skipped" | awk -F'\t' '{ print "  " $1 ": " $2 }'
  skip_summaries+=("$dir: $(printf '%s\n' "$skipped" | awk -F'\t' '
    { if (!($2 in count)) order[++reasons] = $2; count[$2]++ }
    END {
      line = NR " skipped:"
      for (i = 1; i <= reasons; i++) line = line (i > 1 ? ";" : "") " " order[i] " (" count[order[i]] ")"
      print line
    }')")
}

build_fuzzers() {
  echo "configuring build-fuzz"
  CXX=clang++ cmake -S . -B build-fuzz -G "$(build_generator build-fuzz)" -DSTILLO_BUILD_FUZZ=ON \
    -DSTILLO_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzz_command_line fuzz_gif_writer
}

fuzz() {
  local target=$1 corpus log
  corpus=$(mktemp -d)
  log=$(mktemp)
  cp fuzz/corpus/"$target"/* "$corpus"/
  if build-fuzz/fuzz/"$target" -max_total_time="$fuzz_seconds" "$corpus" >"$log" 2>&1; then
    echo "$target: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log")"
  else
    tail -n 60 "$log"
    echo "$target: FAILED"
    exit 1
  fi
  rm -rf "$corpus" "$log"
}

check_format() {
  local sources
  mapfile -t sources < <(find src tests fuzz bench -name '*.cpp' -o -name '*.h' | sort)
  clang-format --dry-run --Werror "${sources[@]}"
  echo "${#sources[@]} files formatted"
}

# clang-tidy one file; prints the file, its time and any finding at once,
# so that lines from parallel runs do not mix.
lint_file() {
  local began=$SECONDS out status=0
  out=$(clang-tidy -p build --quiet --warnings-as-errors='*' "$1" 2>/dev/null) || status=$?
  if [ $status -eq 0 ]; then
    printf '  %-40s clean, %d s\n' "$1" $((SECONDS - began))
  else
    printf '  %-40s FINDINGS, %d s\n%s\n' "$1" $((SECONDS - began)) "$out"
  fi
  return $status
}
export -f lint_file

lint() {
  local units
  mapfile -t units < <(find src -name '*.cpp' | sort)
  echo "${#units[@]} files, $jobs at a time"
  printf '%s\n' "${units[@]}" | xargs -P "$jobs" -I {} bash -c 'lint_file "$1"' lint_file {}
}

started=$SECONDS
step "build (with the benchmarks)" configure_and_build build -DSTILLO_BUILD_BENCH=ON
step "test suite" run_suite build
step "build with address and undefined-behaviour sanitizers" configure_and_build build-sanitize \
  -DSTILLO_SANITIZE=ON
step "test suite under the sanitizers" run_suite build-sanitize
step "build the fuzzers (with clang)" build_fuzzers
for target in fuzz_command_line fuzz_gif_writer; do
  step "fuzz $target for $fuzz_seconds s" fuzz "$target"
done
step "clang-format" check_format
step "clang-tidy, file by file" lint
step "layers" bash scripts/check_layers.sh

printf '\n== summary\n'
printf '%s\n' "${timings[@]}"
printf '%6d s  in all\n' $((SECONDS - started))
printf '%s\n' "${skip_summaries[@]}"
echo "all checks passed"
