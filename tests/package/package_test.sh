#!/bin/sh
# Makes the Debian package from the build and checks that it holds both
# programs, the man page as built from docs/stillo.1 with stillo-sim's page a
# link to it, the copyright file and the changelog, that stillo is not
# set-user-ID, that its version is the one the programs and the documents
# carry, and, when a lintian is given, that lintian finds no error and
# no warning in it (stripping, compression and the control fields among them).
# Usage: package_test.sh BUILD_DIR [LINTIAN]
set -eu
build=$1
lintian=${2:-}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
package=$(ls "$out"/*.deb)
contents=$(dpkg-deb -c "$package")
for f in ./usr/bin/stillo ./usr/bin/stillo-sim ./usr/share/man/man1/stillo.1.gz \
  "./usr/share/man/man1/stillo-sim.1.gz -> stillo.1.gz" \
  ./usr/share/doc/stillo/copyright ./usr/share/doc/stillo/changelog.gz; do
  printf '%s\n' "$contents" | grep -q " $f\$" || { echo "package lacks $f"; exit 1; }
done
if printf '%s\n' "$contents" | grep ' ./usr/bin/stillo$' | grep -q '^...s'; then
  echo "stillo must not be packaged set-user-ID"
  exit 1
fi
[ "$(dpkg-deb -f "$package" Package)" = stillo ]

# One version everywhere: the package's is the build's, which --version and
# the banner print; the changelog's newest entry and the man page, written
# by hand, must carry it too.
docs=$(dirname "$0")/../../docs
version=$(dpkg-deb -f "$package" Version)
expect_version() {
  [ "$1" = "$2" ] || { echo "not the package's version $version: $1"; exit 1; }
}
expect_version "$("$build/stillo-sim" --version)" "stillo-sim $version"
expect_version "$(head -n 1 "$docs/changelog")" "stillo ($version) unstable; urgency=medium"
expect_version "$(grep '^\.TH' "$docs/stillo.1")" ".TH STILLO 1 \"December 2026\" \"Stillo $version\" \"User Commands\""

dpkg-deb -x "$package" "$out/root"
gzip -dc "$out/root/usr/share/man/man1/stillo.1.gz" | cmp -s - "$(dirname "$0")/../../docs/stillo.1" ||
  { echo "the packaged man page differs from docs/stillo.1"; exit 1; }

if [ -n "$lintian" ]; then
  # lintian warns on stderr when run as root; only its findings matter.
  findings=$("$lintian" --fail-on error,warning "$package" 2>/dev/null) || {
    printf '%s\n' "$findings"
    echo "lintian found errors or warnings"
    exit 1
  }
fi
