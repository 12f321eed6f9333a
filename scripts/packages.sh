# Sourced by the other scripts: installs the Debian packages a step needs
# when they are missing (with sudo when not run as root), picks the
# generator for a build directory and builds the programs.

# What building the two programs needs.
BUILD_PACKAGES=(g++ cmake ninja-build)
# What scripts/test.sh needs besides: the test and benchmark libraries,
# memcheck, the man page and package checks, the fuzzers, format and lint,
# and the machine of the kernel test.
TEST_PACKAGES=(libgtest-dev libgif-dev libbenchmark-dev valgrind groff-base lintian clang
  libclang-rt-14-dev clang-format clang-tidy qemu-system-x86 busybox-static cpio)

# The packages among the arguments that are not installed.
missing_packages() {
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || echo "$package"
  done
}

ensure_packages() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      # One trip to root should do: name what the tests will ask for too.
      local later=() package
      for package in $(missing_packages "${TEST_PACKAGES[@]}"); do
        [[ " ${missing[*]} " == *" $package "* ]] || later+=("$package")
      done
      {
        echo "$0: these Debian packages are missing: ${missing[*]}"
        [ ${#later[@]} -eq 0 ] || echo "scripts/test.sh needs these besides: ${later[*]}"
        echo "Install them as root (for example after 'su -'), then run $0 again:"
        local all=("${missing[@]}" "${later[@]}")
        echo "  apt-get update && apt-get install -y --no-install-recommends ${all[*]}"
        [ ${#later[@]} -eq 0 ] || echo "(${missing[*]} alone are enough for $0)"
      } >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  echo "Installing: ${missing[*]}"
  # sudo would drop a plain DEBIAN_FRONTEND assignment; env passes it through.
  "${sudo[@]}" apt-get update 2>&1 | apt_progress
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "${missing[@]}" 2>&1 | apt_progress
}

# apt's output, shortened: its summary of what it installs and how much, a
# counter at each tenth of the downloads, the unpacked and the set-up, and
# whatever else it says (its errors among them); not the line per package.
apt_progress() {
  awk '
    / newly installed, / { total = $3 + 0 }
    total > 0 && /^Unpacking / { count("unpacked", ++unpacked); next }
    /^(Selecting previously unselected|Preparing to unpack|Processing triggers|\(Reading database|update-[a-z-]+: |Creating config file |Replacing config file |$|Reading package lists|Building dependency tree|Reading state information|The following (additional|NEW) packages|Suggested packages:|Recommended packages:)/ { next }
    /^  [^ ]/ && total == 0 { next }
    total > 0 && sub(/^Get:[0-9]+ .*/, "") { count("downloaded", ++got); next }
    total > 0 && /^Setting up / { count("set up", ++set_up); next }
    { print "  " $0; fflush() }
    function count(what, n) {
      if (int(n * 10 / total) > int((n - 1) * 10 / total)) { printf "  %s %d of %d\n", what, n, total; fflush() }
    }'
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
