#!/bin/sh
# Makes the Debian package from the build and checks that it holds both
# programs and the man page, and that stillo is not set-user-ID.
set -eu
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
package=$(ls "$out"/*.deb)
contents=$(dpkg-deb -c "$package")
for f in ./usr/bin/stillo ./usr/bin/stillo-sim ./usr/share/man/man1/stillo.1; do
  printf '%s\n' "$contents" | grep -q " $f\$" || { echo "package lacks $f"; exit 1; }
done
if printf '%s\n' "$contents" | grep ' ./usr/bin/stillo$' | grep -q '^...s'; then
  echo "stillo must not be packaged set-user-ID"
  exit 1
fi
[ "$(dpkg-deb -f "$package" Package)" = stillo ]
