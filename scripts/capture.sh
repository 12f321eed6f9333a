#!/usr/bin/env bash
# Builds stillo and stillo-sim, then takes a picture from the virtual camera.
# Usage: scripts/capture.sh [stillo-sim options]   (the file: -f, default output.gif)
# The build is the clone's; the picture is taken in the directory the script
# was called from, so that a relative file name names a file there.
set -euo pipefail
called_from=$PWD
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}"
build_programs build
program=$PWD/build/stillo-sim
cd "$called_from"
exec "$program" "$@"
