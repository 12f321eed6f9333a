#!/usr/bin/env bash
# Builds everything and runs every check: the test suite normally and under
# the address and undefined-behaviour sanitizers, the fuzzers for a bounded
# time, and the format and lint checks. Installs what it needs when missing.
# Each step says what it does as it starts and how long it took when it
# ends, and what it is waiting for when it has said nothing for 10 s; a
# suite shows a counter, each failure with its output, each skipped test
# with its reason and its totals, and leaves ctest's full log in its build
# directory. A failing step does not end the run: every later step still
# runs, except one that needs what a failed step should have made (a suite
# and its build, say), which is reported as not run. The summary repeats
# the times, the package installs included, and lists each step that failed
# or did not run; the status is 1 if any did, else 0.
# FUZZ_SECONDS sets each fuzzer's run time (default 60), JOBS the number of
# parallel jobs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
. scripts/packages.sh
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-60}

# Each step's outcome by name: passed, failed or not run.
declare -A outcome=()
timings=()
failed_steps=()
steps_not_run=()
# The suites' lines for the summary; a step runs in a subshell, so they are
# passed back through this file.
suite_summaries=$(mktemp)
trap 'rm -f "$suite_summaries"' EXIT
# Ctrl-C ends the run once the step's commands have stopped: a suite's ctest
# catches the signal and ends as a failure, which would pass on to the next
# step.
trap 'printf "\n== interrupted\n"; exit 130' INT

# step NAME COMMAND...: runs COMMAND as the step NAME. It runs in a subshell
# with set -e of its own, so that its first failing command ends the step
# and not the whole run.
step() {
  local name=$1 began=$SECONDS status=0
  shift
  printf '\n== %s\n' "$name"
  set +e
  (
    set -e
    "$@"
  )
  status=$?
  set -e
  local took=$((SECONDS - began))
  if [ $status -eq 0 ]; then
    outcome[$name]=passed
    printf '== %s: %d s\n' "$name" "$took"
    timings+=("$(printf '%6d s  %s' "$took" "$name")")
  else
    outcome[$name]=failed
    failed_steps+=("$name")
    printf '== %s: FAILED after %d s\n' "$name" "$took"
    timings+=("$(printf '%6d s  %s: FAILED' "$took" "$name")")
  fi
}

# step_after NEEDED NAME COMMAND...: the step NAME, which uses what the step
# NEEDED made; reported as not run unless NEEDED passed.
step_after() {
  local needed=$1 name=$2
  shift 2
  if [ "${outcome[$needed]:-}" = passed ]; then
    step "$name" "$@"
    return
  fi
  local why="needs \"$needed\", which failed"
  [ "${outcome[$needed]:-}" = failed ] || why="needs \"$needed\", which did not run"
  outcome[$name]="not run"
  steps_not_run+=("$name: $why")
  printf '\n== %s: not run: %s\n' "$name" "$why"
  timings+=("$(printf '%6s    %s: not run' - "$name")")
}

# What runs under process $1, for a person waiting on it: the compiler's
# output files, the tests by name, else the programs at the ends of the
# tree; $2 when none of them tells.
waiting_for() {
  local root=$1 stat line pid
  local -A parent=()
  for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    pid=${stat#/proc/}
    line=${line##*) }
    read -r _ line _ <<<"$line"
    parent[${pid%/stat}]=$line
  done
  local -a below=("$root") i=0
  while [ $i -lt ${#below[@]} ]; do
    for pid in "${!parent[@]}"; do
      [ "${parent[$pid]}" = "${below[$i]}" ] && below+=("$pid")
    done
    i=$((i + 1))
  done
  for pid in "${below[@]:1}"; do
    # One line per process: whether it has children, then its arguments.
    local has_children=0 other
    for other in "${below[@]}"; do
      [ "${parent[$other]:-}" = "$pid" ] && { has_children=1; break; }
    done
    printf '%s' "$has_children"
    { tr '\0' '\t' <"/proc/$pid/cmdline"; } 2>/dev/null || true
    printf '\n'
  done | awk -F'\t' -v here="$PWD/" -v fallback="$2" '
    function shown(path) {
      sub("^" here, "", path); sub(/CMakeFiles\/[^\/]*\.dir\//, "", path); return path
    }
    {
      leaf = substr($1, 1, 1) == "0"; program = substr($1, 2); n = split(program, parts, "/")
      program = parts[n]
    }
    program ~ /^(c\+\+|g\+\+|gcc|cc|clang\+\+|clang)(-[0-9]+)?$/ {
      verb = "linking"; out = ""
      for (i = 2; i <= NF; i++) { if ($i == "-c") verb = "compiling"; if ($i == "-o") out = $(i + 1) }
      if (out != "") { said[++count] = verb " " shown(out); next }
    }
    {
      for (i = 2; i <= NF; i++) {
        if ($i ~ /^--gtest_filter=/) { test = $i; sub(/^--gtest_filter=/, "", test); said[++count] = test; next }
      }
    }
    leaf && program != "" && program !~ /^(sh|bash|sleep|ninja|cmake|ctest|tee|awk|mawk|gawk|cat|xargs|stat|cc1plus|as|ld|collect2|lto-wrapper)$/ {
      said[++count] = program (NF > 1 ? " " shown($2) : "")
    }
    END {
      line = ""; shown_count = 0
      for (i = 1; i <= count; i++) {
        if (said[i] in seen) continue
        seen[said[i]] = 1
        if (++shown_count <= 3) line = line (line == "" ? "" : ", ") said[i]
      }
      if (shown_count > 3) line = line " and " shown_count - 3 " more"
      print line == "" ? fallback : line
    }'
}

# watched COMMAND...: runs COMMAND (a function, say), its output passed on
# line by line as it comes; after 10 s without a line, names what it is
# waiting for, and again every 10 s when that changes, else every 30 s.
watched() {
  local mark pid status=0 said_at=$EPOCHSECONDS said= looked_at=0
  mark=$(mktemp)
  { "$@" 2>&1 | while IFS= read -r line; do
    printf '%s\n' "$line"
    : >"$mark"
  done; } &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 0.5
    local quiet since waiting
    quiet=$((EPOCHSECONDS - $(stat -c %Y "$mark")))
    since=$((EPOCHSECONDS - said_at))
    if [ $quiet -lt 10 ] || [ $since -lt 10 ] || [ $((EPOCHSECONDS - looked_at)) -lt 2 ]; then
      continue
    fi
    looked_at=$EPOCHSECONDS
    waiting=$(waiting_for "$pid" "$*")
    if [ "$waiting" != "$said" ] || [ $since -ge 30 ] || [ $quiet -lt $since ]; then
      printf '  ... %d s without output, waiting for: %s\n' $quiet "$waiting"
      said=$waiting
      said_at=$EPOCHSECONDS
    fi
  done
  wait "$pid" || status=$?
  rm -f "$mark"
  return $status
}

# Ninja's line per finished edge, every tenth of them: its warnings and
# errors pass in full.
build_progress() {
  awk '
    /^\[[0-9]+\/[0-9]+\] / {
      split(substr($1, 2), position, "/")
      tenth = int(position[1] * 10 / position[2])
      if (tenth > reported || position[1] == position[2]) {
        reported = tenth
        printf "  %s\n", $0
        fflush()
      }
      next
    }
    { print "  " $0; fflush() }'
}

# build DIR [TARGET...]
build() {
  local dir=$1
  shift
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  cmake --build "$dir" -j "$jobs" "${targets[@]}" 2>&1 | build_progress
}

configure_and_build() {
  local dir=$1
  shift
  echo "  configuring $dir"
  cmake -S . -B "$dir" -G "$(build_generator "$dir")" "$@" >/dev/null
  watched build "$dir"
}

# ctest on build DIR, its full log in LOG and its totals in TOTALS; shown
# are the counter and each failure with its output.
suite_output() {
  local dir=$1 results=$2 log=$3 totals=$4
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" \
    --output-junit "$results" 2>&1 | tee "$log" | awk -v totals="$totals" -f scripts/ctest_progress.awk
}

# Runs a build's suite: the counter, each failure with its output, each
# skipped test once under its reason, and the totals; the full log of ctest
# stays in DIR/ctest.log. Keeps a line for the summary.
run_suite() {
  local dir=$1 results log totals status=0
  results=$PWD/$dir/test-results.xml
  log=$dir/ctest.log
  totals=$dir/ctest-totals.txt
  rm -f "$results" "$totals"
  watched suite_output "$dir" "$results" "$log" "$totals" || status=$?
  local skipped=
  [ -f "$results" ] && skipped=$(awk -f scripts/skipped_tests.awk "$results")
  local summary
  summary=$(head -n 1 "$totals" 2>/dev/null || echo "no totals (ctest ended early)")
  if [ -n "$skipped" ]; then
    printf '%s\n' "$skipped" | awk -F'\t' '
      { if (!($2 in count)) order[++reasons] = $2; count[$2]++; names[$2] = names[$2] "\n    " $1 }
      END { for (i = 1; i <= reasons; i++) printf "  skipped (%d): %s%s\n", count[order[i]], order[i], names[order[i]] }'
    summary="$summary"$'\n'"  skipped: $(printf '%s\n' "$skipped" | awk -F'\t' '
      { if (!($2 in count)) order[++reasons] = $2; count[$2]++ }
      END { for (i = 1; i <= reasons; i++) printf "%s%s (%d)", (i > 1 ? "; " : ""), order[i], count[order[i]] }')"
  fi
  if [ -f "$totals" ]; then sed '1s/^/  /' "$totals"; fi
  echo "  full log: $log"
  printf '%s\n' "$dir: $summary" >>"$suite_summaries"
  return $status
}

build_fuzzers() {
  echo "  configuring build-fuzz"
  CXX=clang++ cmake -S . -B build-fuzz -G "$(build_generator build-fuzz)" -DSTILLO_BUILD_FUZZ=ON \
    -DSTILLO_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  watched build build-fuzz fuzz_command_line fuzz_gif_writer
}

fuzz() {
  local target=$1 corpus log
  corpus=$(mktemp -d)
  log=$(mktemp)
  cp fuzz/corpus/"$target"/* "$corpus"/
  if build-fuzz/fuzz/"$target" -max_total_time="$fuzz_seconds" "$corpus" >"$log" 2>&1; then
    echo "  $target: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log")"
  else
    tail -n 60 "$log"
    echo "  $target: FAILED"
    exit 1
  fi
  rm -rf "$corpus" "$log"
}

check_format() {
  local sources
  mapfile -t sources < <(find src tests fuzz bench -name '*.cpp' -o -name '*.h' | sort)
  clang-format --dry-run --Werror "${sources[@]}"
  echo "  ${#sources[@]} files formatted"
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
  echo "  ${#units[@]} files, $jobs at a time"
  printf '%s\n' "${units[@]}" >"build/lint-units.txt"
  watched xargs -a build/lint-units.txt -P "$jobs" -I {} bash -c 'lint_file "$1"' lint_file {}
}

install_missing() {
  local wanted=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}")
  if [ -z "$(missing_packages "${wanted[@]}")" ]; then
    echo "  all ${#wanted[@]} present"
  else
    watched ensure_packages "${wanted[@]}"
  fi
}

# Every step but the last uses the packages' tools.
installed="install the Debian packages missing"
step "$installed" install_missing
built="build (with the benchmarks)"
step_after "$installed" "$built" configure_and_build build -DSTILLO_BUILD_BENCH=ON
step_after "$built" "test suite" run_suite build
sanitized="build with address and undefined-behaviour sanitizers"
step_after "$installed" "$sanitized" configure_and_build build-sanitize -DSTILLO_SANITIZE=ON
step_after "$sanitized" "test suite under the sanitizers" run_suite build-sanitize
fuzzers="build the fuzzers (with clang)"
step_after "$installed" "$fuzzers" build_fuzzers
for target in fuzz_command_line fuzz_gif_writer; do
  step_after "$fuzzers" "fuzz $target for $fuzz_seconds s" fuzz "$target"
done
step_after "$installed" "clang-format" check_format
# clang-tidy reads the compile commands of the build and its generated files.
step_after "$built" "clang-tidy, file by file" lint
step "layers" bash scripts/check_layers.sh

printf '\n== summary\n'
printf '%s\n' "${timings[@]}"
printf '%6d s  in all\n' $((SECONDS - started))
cat "$suite_summaries"
if [ ${#failed_steps[@]} -eq 0 ] && [ ${#steps_not_run[@]} -eq 0 ]; then
  echo "all checks passed"
  exit 0
fi
if [ ${#failed_steps[@]} -gt 0 ]; then
  echo "failed (${#failed_steps[@]}):"
  printf '  %s\n' "${failed_steps[@]}"
fi
if [ ${#steps_not_run[@]} -gt 0 ]; then
  echo "not run (${#steps_not_run[@]}):"
  printf '  %s\n' "${steps_not_run[@]}"
fi
exit 1
