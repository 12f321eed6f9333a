# shellcheck shell=bash
# Sourced by the tests of the scripts: copy_sources SOURCE_DIR DEST copies
# the project's sources (everything but the build directories and the git
# metadata) to DEST, so that a test can break or build a copy of its own.
copy_sources() {
  mkdir -p "$2"
  find "$1" -mindepth 1 -maxdepth 1 ! -name 'build*' ! -name .git -exec cp -R {} "$2"/ \;
}
