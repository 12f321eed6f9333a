#!/usr/bin/env bash
# Builds stillo and stillo-sim, then takes a picture from the virtual camera.
# Usage: scripts/capture.sh [stillo-sim options]   (the file: -f, default output.gif)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}"
build_programs build
exec build/stillo-sim "$@"
