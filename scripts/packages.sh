# Sourced by the other scripts: installs the Debian packages a step needs
# when they are missing (with sudo when not run as root), picks the
# generator for a build directory and builds the programs.

ensure_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      {
        echo "$0: these Debian packages are missing: ${missing[*]}"
        echo "Install them as root (for example after 'su -'), then run $0 again:"
        echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
      } >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  echo "Installing: ${missing[*]}"
  # apt's own progress shows while it downloads; sudo would drop a plain
  # DEBIAN_FRONTEND assignment, env passes it through.
  "${sudo[@]}" apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

# The generator an existing build directory was configured with, since cmake
# refuses to switch it; Ninja for a new one.
build_generator() {
  local generator=
  [ -f "$1/CMakeCache.txt" ] && generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$1/CMakeCache.txt")
  echo "${generator:-Ninja}"
}

# Configures build directory $1 when needed and builds what a capture runs
# and what `cmake --install` copies: the two programs and the packaged man
# page and changelog.
build_programs() {
  cmake -S . -B "$1" -G "$(build_generator "$1")" >/dev/null
  cmake --build "$1" --target stillo stillo-sim packaged_docs
}

# What building the two programs needs.
BUILD_PACKAGES=(g++ cmake ninja-build)
