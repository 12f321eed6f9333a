#!/usr/bin/env bash
# Fails when a source file includes a header of its own layer's peers or of a
# layer above it: settings and gif at the bottom, the camera link above
# settings, the two port backends above the link, the capture run on top.
set -euo pipefail
cd "$(dirname "$0")/.."
declare -A allowed=(
  [settings]="settings"
  [gif]="gif"
  [camera]="camera settings"
  [hardware]="hardware camera settings"
  [sim]="sim camera settings"
  [capture]="capture camera gif settings"
)
status=0
for folder in src/*/; do
  layer=$(basename "$folder")
  if [ -z "${allowed[$layer]+set}" ]; then
    echo "src/$layer: a folder the layers do not name"
    status=1
    continue
  fi
  while IFS=: read -r file line included; do
    [[ " ${allowed[$layer]} " == *" ${included%%/*} "* ]] && continue
    echo "$file:$line: $layer includes $included"
    status=1
  done < <(grep -rnoE '^#include "[^"]+"' "$folder" | sed -E 's/#include "([^"]+)"/\1/')
done
exit $status
