#!/bin/sh
# Installs the build into a temporary prefix and takes a picture with the
# installed stillo-sim; checks the man pages landed beside it.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/stillo bin/stillo-sim share/man/man1/stillo.1 share/man/man1/stillo-sim.1; do
  [ -e "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
cd "$prefix"
out=$("$prefix/bin/stillo-sim" -x 80 -y 60 -f shot.gif)
expected_tail="Wrote file..shot.gif"
case "$out" in
  *"$expected_tail") ;;
  *) echo "unexpected output: $out"; exit 1 ;;
esac
[ "$(head -c 6 shot.gif)" = GIF87a ] || { echo "shot.gif is not a GIF87a file"; exit 1; }
