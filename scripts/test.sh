#!/usr/bin/env bash
# Builds everything and runs every check: the test suite normally and under
# the address and undefined-behaviour sanitizers, the fuzzers for a bounded
# time, and the format and lint checks. Installs what it needs when missing.
# FUZZ_SECONDS sets each fuzzer's run time (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" libgtest-dev libgif-dev libbenchmark-dev valgrind \
  groff-base lintian clang libclang-rt-14-dev clang-format clang-tidy \
  qemu-system-x86 busybox-static cpio
jobs=$(nproc)

step() { printf '\n== %s\n' "$*"; }

# ctest keeps a skipped test's output to itself: why the kernel test could
# not boot its machine (no QEMU, no kernel package, no mount namespace).
show_kernel_skips() {
  local reason
  for reason in "$1"/kernel-machine/*.skipped; do
    if [ -f "$reason" ]; then echo "kernel test skipped: $(cat "$reason")"; fi
  done
}

step "build and test"
cmake -S . -B build -G "$(build_generator build)" -DSTILLO_BUILD_BENCH=ON >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"
show_kernel_skips build

step "build and test with address and undefined-behaviour sanitizers"
cmake -S . -B build-sanitize -G "$(build_generator build-sanitize)" -DSTILLO_SANITIZE=ON >/dev/null
cmake --build build-sanitize
ctest --test-dir build-sanitize --output-on-failure --no-tests=error -j "$jobs"
show_kernel_skips build-sanitize

step "fuzz for ${FUZZ_SECONDS:-60} s per target"
CXX=clang++ cmake -S . -B build-fuzz -G "$(build_generator build-fuzz)" -DSTILLO_BUILD_FUZZ=ON -DSTILLO_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target fuzz_command_line fuzz_gif_writer
for target in fuzz_command_line fuzz_gif_writer; do
  corpus=$(mktemp -d)
  log=$(mktemp)
  cp fuzz/corpus/"$target"/* "$corpus"/
  if build-fuzz/fuzz/"$target" -max_total_time="${FUZZ_SECONDS:-60}" "$corpus" >"$log" 2>&1; then
    echo "$target: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log")"
  else
    tail -n 60 "$log"
    echo "$target: FAILED"
    exit 1
  fi
  rm -rf "$corpus" "$log"
done

step "format, lint and layers"
mapfile -t sources < <(find src tests fuzz bench -name '*.cpp' -o -name '*.h' | sort)
clang-format --dry-run --Werror "${sources[@]}"
mapfile -t units < <(find src -name '*.cpp' | sort)
clang-tidy -p build --quiet --warnings-as-errors='*' "${units[@]}" 2>/dev/null
bash scripts/check_layers.sh

step "all checks passed"
