#!/usr/bin/env bash
# Builds stillo and stillo-sim, then takes a picture from the virtual camera.
# Usage: scripts/capture.sh [stillo-sim options]   (the file: -f, default output.gif)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}"
cmake -S . -B build -G "$(build_generator build)" >/dev/null
cmake --build build --target stillo stillo-sim
exec build/stillo-sim "$@"
