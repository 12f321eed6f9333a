#!/usr/bin/env bash
# Builds the programs in a new build directory exactly as scripts/capture.sh
# does, installs that build into a temporary prefix and takes a picture with
# the installed stillo-sim; checks the man pages and the documents landed
# beside it as the source has them, stillo-sim's page as a link to stillo's,
# and that stillo-sim names the changelog's version. Then removes it as the
# README says, which leaves the prefix as it was: the directories a fresh
# Debian has under /usr/local stay, those the install made go.
# Usage: install_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. scripts/packages.sh
build_programs "$work/build" >"$work/build.log" 2>&1 || { tail -n 30 "$work/build.log"; exit 1; }
prefix=$work/prefix
mkdir -p "$prefix/bin" "$prefix/share/man"
before=$(cd "$prefix" && find . | sort)
cmake --install "$work/build" --prefix "$prefix" >/dev/null
for f in bin/stillo bin/stillo-sim share/man/man1/stillo.1.gz share/man/man1/stillo-sim.1.gz \
  share/doc/stillo/copyright share/doc/stillo/changelog.gz; do
  [ -e "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
# What landed is what the source holds.
same() { cmp -s "$1" "$2" || { echo "installed $3 differs from the source's"; exit 1; }; }
gzip -dc "$prefix/share/man/man1/stillo.1.gz" | same - docs/stillo.1 "man page"
gzip -dc "$prefix/share/doc/stillo/changelog.gz" | same - docs/changelog changelog
same "$prefix/share/doc/stillo/copyright" docs/copyright copyright
version=$(sed -n '1s/^stillo (\([^)]*\)).*/\1/p' docs/changelog)
[ "$("$prefix/bin/stillo-sim" --version)" = "stillo-sim $version" ] ||
  { echo "installed stillo-sim does not print the version $version"; exit 1; }
link=$(readlink "$prefix/share/man/man1/stillo-sim.1.gz") || link=
[ "$link" = stillo.1.gz ] || { echo "stillo-sim.1.gz is not a link to stillo.1.gz"; exit 1; }
mkdir "$work/shots"
cd "$work/shots"
out=$("$prefix/bin/stillo-sim" -x 80 -y 60 -f shot.gif)
expected_tail="Wrote file..shot.gif"
case "$out" in
  *"$expected_tail") ;;
  *) echo "unexpected output: $out"; exit 1 ;;
esac
[ "$(head -c 6 shot.gif)" = GIF87a ] || { echo "shot.gif is not a GIF87a file"; exit 1; }
xargs rm <"$work/build/install_manifest.txt"
rmdir --ignore-fail-on-non-empty "$prefix/share/doc/stillo" "$prefix/share/doc" "$prefix/share/man/man1"
after=$(cd "$prefix" && find . | sort)
[ "$after" = "$before" ] || { echo "left after removal:"; diff <(echo "$before") <(echo "$after"); exit 1; }
